// The store's reading of a loaded configuration: the session list, session records and their
// validation (hex certificates, encrypted hex keys, numbers), partner entries, keys, certificates
// and revocation lists (with the lists each session's root takes, as the agents take them), then the edits orvconf
// makes (a partner with any name, a session deleted), after which the written text must still load as the same tree.
// The input is a partner name (up to a NUL byte) followed by the configuration text; stored keys are read with the
// password "fuzz".
#include <algorithm>

#include <openssl/err.h>

#include "agent/partner_check.h"
#include "agent/revocation.h"
#include "editor/object_name.h"
#include "fuzz/config_support.h"
#include "fuzz/fuzz_support.h"
#include "store/config_store.h"
#include "store/config_text.h"
#include "store/revocation_list.h"

namespace {

using namespace orv;

// Parses the input into one configuration tree, wraps it in a config_store, and runs the section
// checks and then edit() against that same store. Each loop stops after `most` entries. Because
// the store works on the tree it was given, the edits are part of what is finally written and
// parsed again. That round trip must therefore come after every check and edit. OpenSSL's error
// queue is cleared after a failed parse and after the store work, so errors from rejected keys or
// certificates do not carry over into the next input.
constexpr const char* password = "fuzz";
constexpr const char* key_cipher = "des3";
constexpr size_t most = 8;  // entries looked at per section, to bound the time of one input

// For each listed session, requires a section of that name under 256 bytes, a record that loads
// under the same name with no negative number in it, a validation status inside the
// session_ok..session_user_expired range, and a partner verdict of only 0 or -1.
void check_sessions(config_store& store, const std::string& partner) {
    std::vector<std::string> names = store.session_list();
    for (size_t i = 0; i < names.size() && i < most; ++i) {
        const char* name = names[i].c_str();
        FUZZ_CHECK(names[i].size() < 256 && store.tree().find_section(names[i]) != nullptr);
        std::optional<session_record> r = store.session(name);
        FUZZ_CHECK(r && names[i] == r->name);
        for (int n : {r->multicall, r->minres, r->autoclose, r->cache, r->timeout, r->accept_timeout, r->nodelay,
                      r->sslmode, r->noclientauth})
            FUZZ_CHECK(n >= 0);
        int status = store.validate_session(name, password, key_cipher);
        FUZZ_CHECK(status >= session_ok && status <= session_user_expired);
        std::string mapped;
        int verdict = check_partner(store.partner_list(name), partner, mapped);
        FUZZ_CHECK(verdict == 0 || verdict == -1);
    }
}

void check_keys(config_store& store) {
    std::vector<std::string> names = store.tree().section_names("keys");
    for (size_t i = 0; i < names.size() && i < most; ++i) {
        // A key that does not decrypt with the fuzz password is skipped; one that does must
        // survive encrypt_key and decrypt_key again as an equal key.
        evp_pkey_ptr key = config_store::decrypt_key(store.key_text(names[i].c_str()), password, key_cipher);
        if (!key) continue;
        std::optional<std::string> hex = config_store::encrypt_key(key.get(), password, key_cipher);
        FUZZ_CHECK(hex);
        evp_pkey_ptr again = config_store::decrypt_key(hex->c_str(), password, key_cipher);
        FUZZ_CHECK(again && EVP_PKEY_eq(key.get(), again.get()) == 1);
    }
}

void check_certificates(config_store& store) {
    for (const char* section : {"certs", "roots"}) {
        std::vector<std::string> names = store.tree().section_names(section);
        for (size_t i = 0; i < names.size() && i < most; ++i) {
            const char* name = names[i].c_str();
            // The first letter tells the two sections apart: 'c' is "certs" and takes the
            // certificate accessors, and "roots" takes the root ones.
            x509_ptr cert = section[0] == 'c' ? store.certificate(name) : store.root(name);
            if (!cert) continue;
            FUZZ_CHECK(section[0] == 'c' ? store.put_certificate(name, cert.get()) : store.put_root(name, cert.get()));
            x509_ptr again = section[0] == 'c' ? store.certificate(name) : store.root(name);
            FUZZ_CHECK(again && X509_cmp(cert.get(), again.get()) == 0);
        }
    }
}

// Returns the DER encoding of a CRL, or an empty string when encoding fails; i2d allocates the
// buffer itself, and OPENSSL_free releases it, a null pointer included.
std::string der_of(X509_CRL* crl) {
    unsigned char* der = nullptr;
    int len = i2d_X509_CRL(crl, &der);
    std::string out = len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : std::string();
    OPENSSL_free(der);
    return out;
}

void check_crls(config_store& store) {
    std::vector<std::string> names = store.crl_names();
    for (size_t i = 0; i < names.size() && i < most; ++i) {
        const char* name = names[i].c_str();
        x509_crl_ptr crl = store.crl(name);
        if (!crl) continue;
        FUZZ_CHECK(revoked_count(crl.get()) >= 0);
        crl_signer signer = find_crl_signer(store, crl.get());
        // Verified must hold exactly when crl_signer_problem has no text to report, so the two
        // readings of a signer agree.
        FUZZ_CHECK((signer.check == crl_signer_check::verified) == crl_signer_problem(signer, crl.get()).empty());
        // The result is dropped; the call only exercises the date handling on whatever times the
        // list carries.
        crl_time_status(crl.get(), std::time(nullptr));
        std::string der = der_of(crl.get());
        FUZZ_CHECK(!der.empty() && store.put_crl(name, crl.get()));
        x509_crl_ptr again = store.crl(name);
        FUZZ_CHECK(again && der_of(again.get()) == der);
    }
    // The lists each session's root takes, and what they say of its own certificate.
    std::vector<std::string> sessions = store.session_list();
    reporter silent;
    for (size_t i = 0; i < sessions.size() && i < most; ++i) {
        std::optional<session_record> r = store.session(sessions[i].c_str());
        x509_ptr root = r ? store.root(r->root) : nullptr;
        if (!root) continue;
        revocation_lists lists;
        // A session whose record or root does not load, or whose lists fail to load, is skipped.
        if (!lists.load(silent, store, root.get(), r->root)) continue;
        for (const session_crl& l : lists.lists())
            FUZZ_CHECK(check_crl_signer(root.get(), l.crl.get()) == crl_signer_check::verified);
        const session_crl* in_force = lists.in_force(std::time(nullptr));
        // Once any list is loaded, in_force must pick one at any time, and only an empty set gives
        // null.
        FUZZ_CHECK((in_force == nullptr) == lists.lists().empty());
        lists.revocation_of(root.get(), std::time(nullptr));
    }
}

void edit(config_store& store, const std::string& partner) {
    std::vector<std::string> names = store.session_list();
    if (names.empty()) return;
    const char* session = names.front().c_str();
    partner_fields fields{std::string("mapped"), std::nullopt, std::string("255.255.255.0"), std::nullopt};
    FUZZ_CHECK(store.insert_partner(session, partner, fields));
    std::vector<std::string> partners = store.partner_list(session);
    FUZZ_CHECK(std::find(partners.begin(), partners.end(), partner + "\tmapped\t\t255.255.255.0") != partners.end());
    // orvconf refuses to name the store's own sections ("default", "keys", ...) as sessions.
    if (names.size() > 1 && valid_object_name(names.back())) {
        std::string gone = names.back();
        FUZZ_CHECK(store.delete_session(gone.c_str()));
        std::vector<std::string> left = store.session_list();
        FUZZ_CHECK(std::find(left.begin(), left.end(), gone) == left.end());
        FUZZ_CHECK(store.tree().find_section(gone) == nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input_reader in(data, size);
    std::string partner = in.until('\0');
    std::string text = in.rest();
    // Inputs that would make the loader read other files are dropped before parsing.
    if (fuzz::reads_other_files(text)) return 0;
    std::unique_ptr<config_tree> tree = parse_config_text(text);
    if (!tree) {
        ERR_clear_error();
        return 0;
    }
    config_store store(*tree);
    check_sessions(store, partner);
    check_keys(store);
    check_certificates(store);
    check_crls(store);
    edit(store, partner);
    ERR_clear_error();
    // A tree holding a foreign name is not written out, so the round trip is skipped for it.
    if (fuzz::has_foreign_name(*tree)) return 0;
    std::string written = write_config_text(*tree);
    std::unique_ptr<config_tree> again = parse_config_text(written);
    ERR_clear_error();
    // The written text and both trees are printed before the check, so a failing input shows what
    // differed.
    if (!again || !fuzz::same_tree(*tree, *again)) {
        std::fprintf(stderr, "the written text does not load as written:\n%s\n", written.c_str());
        if (again) fuzz::print_trees(*tree, *again);
    }
    FUZZ_CHECK(again && fuzz::same_tree(*tree, *again));
    return 0;
}
