#include "agent/connection_data.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include <openssl/err.h>

#include "agent/connection_log.h"
#include "net/inetaddr.h"
#include "net/network_list.h"
#include "store/cert_time.h"
#include "store/failover_mode.h"
#include "store/links.h"
#include "store/peer_expiry.h"
#include "store/pending_caps.h"

namespace orv {

namespace {

// Hands every session the far agent gives us to the session's small pool. The library's own
// client cache would grow by every ticket (two per TLS 1.3 connection) and have to be searched on
// every connection.
int remember_session(SSL* ssl, SSL_SESSION* session) {
    auto* data = static_cast<connection_data*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!data) return 0;
    data->remember_session(session);
    return 1;  // the reference is ours now
}

}  // namespace

connection_data::connection_data(const reporter& parent, config_store& store, const char* session_name,
                                 const char* password, const char* key_cipher, connection_role role)
    : reporter(parent), store_(store), role_(role), session_name_(session_name ? session_name : "") {
    if (!load(password, key_cipher)) clear_ok();
}

connection_data::~connection_data() {
    // Release order: user certificate, key, root, partners, context, record.
    user_cert_.reset();
    user_key_.reset();
    root_cert_.reset();
    partners_.clear();
    sessions_.clear();
    ctx_.reset();
    record_.reset();
}

bool connection_data::load(const char* password, const char* key_cipher) {
    if (session_name_.empty()) {
        report(*this, "unspecified session name\n");
        return false;
    }
    int status = store_.validate_session(session_name_.c_str(), password, key_cipher);
    if (status >= 1 && status <= 8) {
        report(*this, "invalid session: %s\n", session_status_text(status));
        return false;
    }
    if (status != 0) {
        report(*this, "invalid session or unable to access session data\n");
        return false;
    }
    record_ = store_.session(session_name_.c_str());
    if (!record_) {
        report(*this, "unable to access session data\n");
        return false;
    }
    if (!check_endpoints()) return false;
    send_proxy_ = proxy_protocol::parse_send_mode(record_->sendproxy);
    proxy_sources_ = parse_network_list(record_->acceptproxy, nullptr).value_or(std::vector<network>{});
    if (!read_partners() || !build_context(password, key_cipher)) return false;
    digest_trust();
    root_expiry_ = certificate_time(root_cert_ ? X509_get0_notAfter(root_cert_.get()) : nullptr);
    return true;
}

void connection_data::digest_trust() {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return;  // all zero: never equal
    auto add_number = [&md](long value) { EVP_DigestUpdate(md.get(), &value, sizeof value); };
    auto add_der = [&md, &add_number](const auto* object, auto encode) {
        unsigned char* der = nullptr;
        int n = encode(object, &der);
        add_number(n);
        if (n > 0) EVP_DigestUpdate(md.get(), der, static_cast<size_t>(n));
        OPENSSL_free(der);
    };
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_.get());
    const X509_VERIFY_PARAM* params[] = {X509_STORE_get0_param(store), SSL_CTX_get0_param(ctx_.get())};
    add_number(static_cast<long>(role_));
    add_number(SSL_CTX_get_verify_mode(ctx_.get()));
    add_number(SSL_CTX_get_security_level(ctx_.get()));
    for (const X509_VERIFY_PARAM* p : params) {
        add_number(static_cast<long>(X509_VERIFY_PARAM_get_flags(p)));
        add_number(X509_VERIFY_PARAM_get_depth(p));
    }
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* o = sk_X509_OBJECT_value(objects, i);
        add_number(X509_OBJECT_get_type(o));
        if (X509* cert = X509_OBJECT_get0_X509(o)) add_der(cert, i2d_X509);
        else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o)) add_der(crl, i2d_X509_CRL);
    }
    unsigned int n = 0;
    EVP_DigestFinal_ex(md.get(), trust_.data(), &n);
}

// orvserver judges clients by the partner networks: one that does not read would leave its
// entry open to every address, or to none, silently.
bool connection_data::read_partners() {
    partners_ = store_.partner_list(session_name_.c_str());
    partner_rules_ = partner_list(partners_);
    std::string why;
    int bad = role_ == connection_role::server ? partner_rules_.bad_network(&why) : -1;
    if (bad >= 0) {
        report(*this, "configuration error. invalid network in partner entry %s: %s\n",
               partner_rules_.name(bad).c_str(), why.c_str());
        return false;
    }
    return true;
}

// Port and address texts that could only listen or connect on a wrong address are refused
// before anything listens. The server's host name is not looked up here: it may resolve later,
// and each connection reports it when it does not. The listening addresses are looked up here,
// with the reading of the file (a reload reads on a thread of its own), so that the listeners
// bind them without a lookup in the event loop, and a name that does not resolve is refused
// rather than bound as 255.255.255.255.
bool connection_data::check_endpoints() {
    const session_record& s = *record_;
    if (!inetaddr::port_number(s.port)) {
        report(*this, "configuration error. invalid port: %s\n", s.port);
        return false;
    }
    if (!inetaddr::port_number(s.serverport)) {
        report(*this, "configuration error. invalid server port: %s\n", s.serverport);
        return false;
    }
    std::optional<std::string> host = inetaddr::numeric_host(s.bindaddr && *s.bindaddr ? s.bindaddr : "127.0.0.1");
    if (!host) {
        report(*this, "configuration error. invalid bind address: %s\n", s.bindaddr);
        return false;
    }
    listen_host_ = *host;
    std::string bad;
    std::optional<std::vector<endpoint>> further = parse_endpoint_list(s.faragents, &bad);
    if (!further) {
        report(*this, "configuration error. invalid far agent: %s\n", bad.c_str());
        return false;
    }
    if (further->size() > max_further_far_agents) {
        report(*this, "configuration error. too many far agents: %zu (at most %zu)\n", further->size(),
               max_further_far_agents);
        return false;
    }
    if (!parse_failover_mode(s.failover)) {
        report(*this, "configuration error. invalid failover mode: %s\n", s.failover);
        return false;
    }
    if (s.metrics && *s.metrics) {
        std::optional<endpoint> at = parse_endpoint(s.metrics);
        std::optional<std::string> metrics_host = at ? inetaddr::numeric_host(at->host.c_str()) : std::nullopt;
        if (!metrics_host) {
            report(*this, "configuration error. invalid metrics endpoint: %s\n", s.metrics);
            return false;
        }
        at->host = *metrics_host;
        metrics_at_ = at;
    }
    if (!parse_pending_caps(s.pending, nullptr)) {
        report(*this, "configuration error. invalid pending handshake caps: %s\n", s.pending);
        return false;
    }
    if (s.sendproxy && *s.sendproxy && !proxy_protocol::parse_send_mode(s.sendproxy)) {
        report(*this, "configuration error. invalid PROXY protocol version: %s\n", s.sendproxy);
        return false;
    }
    if (!parse_network_list(s.acceptproxy, &bad)) {
        report(*this, "configuration error. invalid PROXY source network: %s\n", bad.c_str());
        return false;
    }
    // A client's access ends with its certificate; a far agent's expiry is its operator's to
    // mend, and new connections are refused anyway, so open ones of orvclient go on by default.
    std::optional<bool> expiry = parse_peer_expiry(s.peerexpiry, role_ == connection_role::server);
    if (!expiry) {
        report(*this, "configuration error. invalid peerexpiry: %s\n", s.peerexpiry);
        return false;
    }
    peer_expiry_ = *expiry;
    std::optional<int> links = parse_links(s.links);
    if (!links) {
        report(*this, "configuration error. invalid links: %s\n", s.links);
        return false;
    }
    links_ = *links;
    return true;
}

bool connection_data::build_context(const char* password, const char* key_cipher) {
    const session_record& s = *record_;
    // No SSL 2 or 3 any more: every mode negotiates TLS; the old versions are only named.
    if (s.sslmode < 0 || s.sslmode > 2) {
        // Named as the file gives it: the record holds a number too large for it saturated.
        const char* given = store_.tree().get_text(session_name_.c_str(), "sslmode");
        report(*this, "configuration file specifies unknown SSL method %s\n",
               given ? given : std::to_string(s.sslmode).c_str());
        return false;
    }
    // Said once per process: a one-connection session builds this again for every connection.
    // (A reload builds it on a thread of its own, hence the atomic.)
    static std::atomic<bool> sslmode_warned{false};
    if (s.sslmode != 1 && !sslmode_warned.exchange(true)) {
        report(*this, "WAR configuration file specifies SSL version %d; TLS is negotiated instead\n",
               s.sslmode == 0 ? 2 : 3);
    }
    bool server = role_ == connection_role::server;
    ctx_.reset(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx_) {
        report(*this, "unable to create SSL context\n");
        return false;
    }
    ERR_clear_error();
    // The relay retries a blocked SSL_write from a buffer that may have grown (and moved) since.
    // Our own certificate goes alone: the library would otherwise complete its chain from the
    // verification store and send the root, which the peer must hold anyway (and a peer that
    // trusts another CA would then see a chain too long rather than an issuer it does not know).
    SSL_CTX_set_mode(ctx_.get(),
                     SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
    if (server) {
        // A server always shows its own certificate; noclientauth only stops asking for the
        // client's.
        if (!install_user_credentials(password, key_cipher)) return false;
    } else {
        configure_client_cache();
        if (!s.noclientauth && !install_user_credentials(password, key_cipher)) return false;
    }
    int verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx_.get(), s.noclientauth ? SSL_VERIFY_NONE : verify, nullptr);
    // Links are offered to clients that ask for them (ALPN "h2") only when the session has them.
    if (server && links_ > 0) SSL_CTX_set_alpn_select_cb(ctx_.get(), select_link_protocol, nullptr);
    if (!install_root()) return false;
    if (server && !configure_server_side()) return false;
    if (s.cipherlist && *s.cipherlist) {
        // A list the library rejects leaves its defaults in place.
        SSL_CTX_set_cipher_list(ctx_.get(), s.cipherlist);
        ERR_clear_error();
    }
    // Without client authentication no certificate is checked, and no list is taken.
    if (!s.noclientauth && !crls_.load(*this, store_, root_cert_.get(), s.root)) return false;
    if (!verify_peers_with(ctx_.get(), crls_)) {
        report(*this, "unable to set revocation lists\n");
        return false;
    }
    return true;
}

void connection_data::configure_client_cache() {
    const session_record& s = *record_;
    SSL_CTX_set_session_cache_mode(
        ctx_.get(), s.cache ? SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE : SSL_SESS_CACHE_OFF);
    if (s.cache) {
        SSL_CTX_set_app_data(ctx_.get(), this);
        SSL_CTX_sess_set_new_cb(ctx_.get(), orv::remember_session);
    }
}

bool connection_data::configure_server_side() {
    const session_record& s = *record_;
    if (!s.noclientauth) {
        // Clients pick the certificate to present from the CA names the server sends.
        X509_NAME* name = X509_NAME_dup(X509_get_subject_name(root_cert_.get()));
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        if (!name || !names || !sk_X509_NAME_push(names, name)) {
            X509_NAME_free(name);
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            report(*this, "unable to set client CA list\n");
            return false;
        }
        SSL_CTX_set_client_CA_list(ctx_.get(), names);  // takes the stack
    }
    if (s.cache) {
        // Resumed sessions must belong to this session's context; the library refuses to resume
        // a verified client's session without an id context.
        const auto* id = reinterpret_cast<const unsigned char*>(session_name_.data());
        unsigned int length = static_cast<unsigned int>(std::min<size_t>(session_name_.size(), SSL_MAX_SID_CTX_LENGTH));
        SSL_CTX_set_session_id_context(ctx_.get(), id, length);
        SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_SERVER);
    } else {
        SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx_.get(), 0);
    }
    return true;
}

bool connection_data::install_user_credentials(const char* password, const char* key_cipher) {
    const session_record& s = *record_;
    if (s.cert) user_cert_ = store_.certificate(s.cert);
    if (!user_cert_ || SSL_CTX_use_certificate(ctx_.get(), user_cert_.get()) <= 0) {
        report(*this, "unable to set user certificate\n");
        return false;
    }
    const char* hex = s.key ? store_.key_text(s.key) : nullptr;
    if (hex) user_key_ = config_store::decrypt_key(hex, password, key_cipher);
    if (!user_key_ || SSL_CTX_use_PrivateKey(ctx_.get(), user_key_.get()) <= 0) {
        report(*this, "unable to set user key\n");
        return false;
    }
    if (!SSL_CTX_check_private_key(ctx_.get())) {
        report(*this, "unable to verify user cert with user key\n");
        return false;
    }
    return true;
}

bool connection_data::install_root() {
    const session_record& s = *record_;
    if (s.root) root_cert_ = store_.root(s.root);
    if (!root_cert_ || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), root_cert_.get()) <= 0) {
        report(*this, "unable to set root certificate\n");
        return false;
    }
    return true;
}

int connection_data::select_link_protocol(SSL*, const unsigned char** out, unsigned char* outlen,
                                          const unsigned char* in, unsigned int inlen, void*) {
    // Other protocols are none of ours: the connection goes on without one, as before links.
    if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, link_alpn, sizeof link_alpn, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    return SSL_TLSEXT_ERR_OK;
}

SSL* connection_data::new_ssl() {
    if (!ctx_) return nullptr;
    SSL* ssl = SSL_new(ctx_.get());
    if (!ssl || role_ == connection_role::server || !record_->cache) return ssl;
    // Newest first; sessions that have expired or cannot resume are dropped on the way.
    long now = static_cast<long>(std::time(nullptr));
    while (!sessions_.empty()) {
        ssl_session_ptr& s = sessions_.back();
        long start = static_cast<long>(SSL_SESSION_get_time(s.get()));
        bool valid = start + static_cast<long>(SSL_SESSION_get_timeout(s.get())) > now;
        if (!valid || !SSL_SESSION_is_resumable(s.get())) {
            sessions_.pop_back();
            continue;
        }
        SSL_set_session(ssl, s.get());
        // A TLS 1.3 ticket serves one resumption (far agents refuse a second use and the
        // connection falls back to a full handshake); each connection brings fresh ones. Older
        // sessions may be resumed again and again.
        if (SSL_SESSION_get_protocol_version(s.get()) >= TLS1_3_VERSION) sessions_.pop_back();
        break;
    }
    return ssl;
}

void connection_data::remember_session(SSL_SESSION* session) {
    sessions_.emplace_back(session);
    if (sessions_.size() > max_sessions) sessions_.pop_front();
}

int connection_data::verify_certificate(X509* cert, bool check_time) const {
    if (!ctx_) return X509_V_ERR_UNSPECIFIED;
    int error = judge_peer_certificate(ctx_.get(), role_ == connection_role::server, crls_, cert, check_time).error;
    ERR_clear_error();
    return error;
}

pair* connection_data::find_pair(int number) const {
    auto it = pairs_.find(number);
    return it == pairs_.end() ? nullptr : it->second;
}

}  // namespace orv
