#include "agent/revocation.h"

#include <new>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "store/cert_time.h"
#include "store/revocation_list.h"

namespace orv {

namespace {

// The library's two complaints about a list's update times pass, and nothing else: a stale list
// still refuses what it revokes.
int let_stale_lists_apply(int ok, X509_STORE_CTX* ctx) {
    if (ok) return ok;
    int error = X509_STORE_CTX_get_error(ctx);
    if (error != X509_V_ERR_CRL_HAS_EXPIRED && error != X509_V_ERR_CRL_NOT_YET_VALID) return 0;
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
}

void free_note(void*, void* note, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(note); }

// Where a refused handshake keeps what revoked its peer, until its line is written.
int note_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_note);
    return index;
}

void keep_note(SSL* ssl, const std::string& what) {
    if (ssl == nullptr || what.empty() || note_index() < 0) return;
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, note_index()));
    auto* note = new (std::nothrow) std::string(" (" + what + ")");
    if (!SSL_set_ex_data(ssl, note_index(), note)) delete note;
}

// Verifies the peer's certificate against the root alone. Since the root must have signed it
// itself, the certificates the peer sends after its own can never complete a chain; left in,
// they would be followed to a foreign root and reported as a chain too long, where the real
// fault is an issuer the session does not trust ("unable to get local issuer certificate").
int verify_peer_certificate_alone(X509_STORE_CTX* ctx, void* lists) {
    X509_STORE_CTX_set0_untrusted(ctx, nullptr);
    int ok = X509_verify_cert(ctx);
    if (ok <= 0 && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_CERT_REVOKED) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        keep_note(ssl, static_cast<const revocation_lists*>(lists)->revocation_of(X509_STORE_CTX_get0_cert(ctx),
                                                                                  std::time(nullptr)));
    }
    return ok;
}

bool newer(X509_CRL* a, X509_CRL* b) {
    return ASN1_TIME_compare(X509_CRL_get0_lastUpdate(a), X509_CRL_get0_lastUpdate(b)) > 0;
}

std::string serial_text(const ASN1_INTEGER* serial) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(ASN1_INTEGER_to_BN(serial, nullptr), &BN_free);
    char* hex = n ? BN_bn2hex(n.get()) : nullptr;
    if (hex == nullptr) return "unknown";
    std::string text = std::string("0x") + hex;
    OPENSSL_free(hex);
    return text;
}

}  // namespace

bool revocation_lists::load(const reporter& r, const config_store& store, X509* root, const char* root_name) {
    lists_.clear();
    for (const std::string& name : store.crl_names()) {
        x509_crl_ptr crl = store.crl(name.c_str());
        if (!crl) {
            report(r, "configuration error. CRL %s cannot be read\n", name.c_str());
            return false;
        }
        crl_signer_check check = check_crl_signer(root, crl.get());
        if (check == crl_signer_check::not_issuer) continue;  // another root's
        if (check != crl_signer_check::verified) {
            std::string problem = crl_signer_problem({check, root_name ? root_name : ""}, crl.get());
            report(r, "configuration error. CRL %s: %s\n", name.c_str(), problem.c_str());
            return false;
        }
        lists_.push_back({name, std::move(crl)});
    }
    return true;
}

const session_crl* revocation_lists::in_force(time_t now) const {
    // As the library chooses: lists within their update times first, then the latest last update
    // (the first among equals).
    const session_crl* best = nullptr;
    bool best_current = false;
    for (const session_crl& l : lists_) {
        bool current = crl_time_status(l.crl.get(), now) == crl_time::current;
        bool better =
            !best || (current && !best_current) || (current == best_current && newer(l.crl.get(), best->crl.get()));
        if (!better) continue;
        best = &l;
        best_current = current;
    }
    return best;
}

std::string revocation_lists::revocation_of(X509* cert, time_t now) const {
    const session_crl* l = in_force(now);
    X509_REVOKED* entry = nullptr;
    if (!l || !cert || X509_CRL_get0_by_cert(l->crl.get(), &entry, cert) != 1 || !entry) return {};
    return "serial " + serial_text(X509_get0_serialNumber(cert)) + ", revoked on " +
           certificate_time_text(X509_REVOKED_get0_revocationDate(entry)) + " by CRL " + l->name;
}

bool verify_peers_with(SSL_CTX* ctx, const revocation_lists& lists) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_STORE_set_verify_cb(store, let_stale_lists_apply);
    for (const session_crl& l : lists.lists()) {
        if (X509_STORE_add_crl(store, l.crl.get()) != 1) return false;
    }
    if (!lists.lists().empty() && X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK) != 1) return false;
    // The root must sign the peer's certificate itself. The library counts the depth without the
    // trust anchor, so 0 admits no intermediate CA (1 would admit any sub-CA).
    X509_VERIFY_PARAM_set_depth(X509_STORE_get0_param(store), 0);
    SSL_CTX_set_verify_depth(ctx, 0);
    SSL_CTX_set_cert_verify_callback(ctx, verify_peer_certificate_alone, const_cast<revocation_lists*>(&lists));
    return true;
}

certificate_verdict judge_peer_certificate(SSL_CTX* ctx, bool server, const revocation_lists& lists, X509* cert,
                                           bool check_time) {
    certificate_verdict verdict;
    x509_store_ctx_ptr judging(X509_STORE_CTX_new());
    if (!judging || !X509_STORE_CTX_init(judging.get(), SSL_CTX_get_cert_store(ctx), cert, nullptr)) {
        verdict.error = X509_V_ERR_OUT_OF_MEM;
    } else {
        // What a handshake sets: the purpose of the peer's role, then the context's parameters.
        X509_STORE_CTX_set_default(judging.get(), server ? "ssl_client" : "ssl_server");
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(judging.get());
        X509_VERIFY_PARAM_set1(param, SSL_CTX_get0_param(ctx));
        X509_VERIFY_PARAM_set_auth_level(param, SSL_CTX_get_security_level(ctx));
        if (!check_time) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
        if (X509_verify_cert(judging.get()) > 0) return verdict;
        verdict.error = X509_STORE_CTX_get_error(judging.get());
        if (verdict.error == X509_V_OK) verdict.error = X509_V_ERR_UNSPECIFIED;
    }
    verdict.text = X509_verify_cert_error_string(verdict.error);
    std::string what = verdict.revoked() ? lists.revocation_of(cert, std::time(nullptr)) : std::string();
    if (!what.empty()) verdict.text += " (" + what + ")";
    return verdict;
}

std::string revocation_note(const SSL* ssl) {
    auto* note =
        ssl != nullptr && note_index() >= 0 ? static_cast<std::string*>(SSL_get_ex_data(ssl, note_index())) : nullptr;
    return note ? *note : std::string();
}

}  // namespace orv
