/*
 * Produces orvconf's listings and views. list_objects fills rec.list_result with names. list_all,
 * view_object and view_all write into a fresh memory BIO in rec.view, created by new_view, which
 * the caller later prints. Certificates print through X509_print followed by MD5 and SHA1
 * fingerprints. Session views are laid out by the session_fields table in view_line order, and
 * CRLs show their issuer, update dates, revoked count and signer check. A strong-format file gets
 * a format heading, and CRL sections appear only when CRLs exist.
 */
#include "editor/listing.h"

#include <ctime>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "store/cert_time.h"
#include "store/revocation_list.h"
#include "store/strong_keys.h"

namespace orv {

namespace {

// The separator under each session and CRL name.
const char* const rule = "====================================\n";

// The heading prints even for an empty list, followed by one name per line and a closing blank
// line.
void print_name_list(BIO* out, const char* title, const char* underline, const std::vector<std::string>& names) {
    BIO_printf(out, "%s%s", title, underline);
    for (const std::string& n : names) BIO_printf(out, "%s\n", n.c_str());
    BIO_printf(out, "\n");
}

// On failure nothing is printed, not even the label.
bool print_digest(BIO* out, X509* cert, const EVP_MD* md, const char* label) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, md, digest, &len) != 1) return false;
    BIO_printf(out, "%s Fingerprint=", label);
    for (unsigned int i = 0; i < len; ++i) {
        // Each byte is two hex digits joined by colons, with a newline after the last: bytes AB CD
        // EF print as "AB:CD:EF".
        BIO_printf(out, "%02X%c", digest[i], i + 1 == len ? '\n' : ':');
    }
    return true;
}

bool print_certificate(BIO* out, X509* cert) {
    // The print result is held so that the fingerprints still print when X509_print fails; both
    // must succeed for true.
    bool printed = X509_print(out, cert) == 1;
    return print_fingerprints(out, cert) && printed;
}

// Tabs inside partner values are shown as ", ".
std::string shown_entry(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\t') out += ", ";
        else out += c;
    }
    return out;
}

// Any non-zero number reads as yes.
const char* yes_no(int v) { return v != 0 ? "yes" : "no"; }

// Any mode other than 0, 1 and 2 shows as unknown.
const char* ssl_version_text(int mode) {
    switch (mode) {
        case 0: return "SSL2";
        case 1: return "SSL2+SSL3";
        case 2: return "SSL3";
        default: return "unknown";
    }
}

// Zero means no limit: 0 shows "infinity" and 300 shows "300".
std::string seconds_text(int seconds) { return seconds == 0 ? std::string("infinity") : std::to_string(seconds); }

// The row's text and number are member pointers chosen by the table. no_yes inverts, so 0 shows
// "yes"; a null text shows the row's absent text.
std::string shown_value(const session_field& f, const session_record& r) {
    switch (f.shown) {
        case shown_as::text:
        case shown_as::text_when_set: return r.*f.text != nullptr ? r.*f.text : f.absent;
        case shown_as::yes_no: return yes_no(r.*f.number);
        case shown_as::no_yes: return yes_no(r.*f.number == 0);
        case shown_as::ssl_version: return ssl_version_text(r.*f.number);
        case shown_as::seconds: return seconds_text(r.*f.number);
    }
    // Reached only for a shown_as value outside the listed cases.
    return "";
}

// A certificate that fails to load still prints its name and a blank line.
void print_certificates(BIO* out, config_store& store, object_kind kind, const char* title) {
    BIO_printf(out, "%s------------------\n", title);
    for (const std::string& name : store.tree().section_names(object_section(kind))) {
        BIO_printf(out, "%s\n==================\n", name.c_str());
        x509_ptr cert = kind == object_kind::root ? store.root(name.c_str()) : store.certificate(name.c_str());
        if (cert) print_certificate(out, cert.get());
        BIO_printf(out, "\n");
    }
    BIO_printf(out, "\n");
}

// A strong file names its format first; a classic file's listing is as it always was, for the
// scripts that read it.
void print_file_format(BIO* out, const config_tree& tree) {
    // A null protection means the classic format, which gets no heading.
    const strong_keys* keys = tree.protection().get();
    if (keys == nullptr) return;
    const kdf_params& p = keys->params();
    // N is stored as its base-2 logarithm: log2_n 15 prints N=32768.
    BIO_printf(out, "File format:\n------------\nstrong (scrypt N=%llu r=%u p=%u, AES-256-GCM)\n\n", 1ULL << p.log2_n,
               static_cast<unsigned>(p.r), static_cast<unsigned>(p.p));
}

bool new_view(command_record& rec) {
    rec.list_result.clear();
    // Any earlier view is replaced; false when the memory BIO cannot be created.
    rec.view.reset(BIO_new(BIO_s_mem()));
    return rec.view != nullptr;
}

void print_expiry(BIO* out, const char* label, X509* cert) {
    if (!cert) return;
    const ASN1_TIME* end = X509_get0_notAfter(cert);
    // When the time cannot be read, no line is printed.
    std::optional<days_left> left = days_until(end, std::time(nullptr));
    if (!left) return;
    std::string date = certificate_time_text(end);
    if (left->passed) BIO_printf(out, "%-22s%s, expired\n", label, date.c_str());
    else BIO_printf(out, "%-22s%s, in %d days\n", label, date.c_str(), left->days);
}

std::string update_text(const ASN1_TIME* t, time_t now) {
    // A CRL without a next update shows "none".
    if (!t) return "none";
    std::optional<days_left> left = days_until(t, now);
    std::string date = certificate_time_text(t);
    // When the time cannot be compared, the date shows alone.
    if (!left) return date;
    // For a past date days is negated for display, so days -5 shows "passed 5 days ago".
    if (left->passed) return date + ", passed " + std::to_string(-left->days) + " days ago";
    return date + ", in " + std::to_string(left->days) + " days";
}

// Files without CRLs list and show as they always did: the heading comes with the first one.
void print_crl_names(BIO* out, const config_store& store) {
    std::vector<std::string> names = store.crl_names();
    if (!names.empty()) print_name_list(out, "CRLs:\n", "-----\n", names);
}

void print_crl_views(BIO* out, const config_store& store) {
    std::vector<std::string> names = store.crl_names();
    if (names.empty()) return;
    BIO_printf(out, "CRLs:\n-----\n");
    for (const std::string& name : names) {
        // A CRL that fails to load prints nothing, not even its blank line.
        if (print_crl_view(out, store, name.c_str())) BIO_printf(out, "\n");
    }
    BIO_printf(out, "\n");
}

}  // namespace

// Sessions and partners have no section here and come through the store's own lists instead.
const char* object_section(object_kind kind) {
    switch (kind) {
        case object_kind::key: return "keys";
        case object_kind::certificate: return "certs";
        case object_kind::root: return "roots";
        case object_kind::crl: return config_store::crls_section;
        default: return nullptr;
    }
}

bool print_crl_view(BIO* out, const config_store& store, const char* name) {
    x509_crl_ptr crl = store.crl(name);
    if (!crl) return false;
    time_t now = std::time(nullptr);
    crl_signer signer = find_crl_signer(store, crl.get());
    // A verified signer is named by its root certificate; otherwise the problem text says why the
    // check failed.
    std::string signature = signer.check == crl_signer_check::verified
                                ? "verified with root certificate " + signer.root_name
                                : "not verified: " + crl_signer_problem(signer, crl.get());
    BIO_printf(out, "CRL name:             %s\n%s", name, rule);
    BIO_printf(out, "%-22s%s\n", "Issuer:", crl_issuer_text(crl.get()).c_str());
    BIO_printf(out, "%-22s%s\n", "Last update:", certificate_time_text(X509_CRL_get0_lastUpdate(crl.get())).c_str());
    BIO_printf(out, "%-22s%s\n", "Next update:", update_text(X509_CRL_get0_nextUpdate(crl.get()), now).c_str());
    BIO_printf(out, "%-22s%d\n", "Revoked serials:", revoked_count(crl.get()));
    BIO_printf(out, "%-22s%s\n", "Signature:", signature.c_str());
    return true;
}

bool print_fingerprints(BIO* out, X509* cert) {
    // Both digests are attempted, and the fingerprints count as printed when either one succeeded.
    bool md5_ok = print_digest(out, cert, EVP_md5(), "MD5");
    bool sha1_ok = print_digest(out, cert, EVP_sha1(), "SHA1");
    return sha1_ok || md5_ok;
}

bool print_session_view(BIO* out, const config_store& store, const char* name, const char* password,
                        const char* key_cipher) {
    std::optional<session_record> r = store.session(name);
    if (!r) return false;
    BIO_printf(out, "Session name:         %s\n%s", r->name, rule);
    // Slots are indexed by view_line - 1, so lines print in view_line order whatever the table
    // order. If two rows share a line, the later row wins, and empty slots are skipped.
    const session_field* by_line[max_view_line] = {};
    for (const session_field& f : session_fields) by_line[f.view_line - 1] = &f;
    for (const session_field* f : by_line) {
        if (!f) continue;
        if (f->shown == shown_as::text_when_set && (*r).*f->text == nullptr) continue;
        BIO_printf(out, "%-22s%s\n", f->label, shown_value(*f, *r).c_str());
    }
    BIO_printf(out, "\n");
    // Only statuses 0 through 8 have text; any other value skips the status and both expiry lines.
    int status = store.validate_session(name, password, key_cipher);
    if (status >= 0 && status <= 8) {
        BIO_printf(out, "Session status:       %s\n", session_status_text(status));
        // The expiry dates as they stand today: the agents warn 30 days ahead.
        print_expiry(out, "User cert expires:", r->cert ? store.certificate(r->cert).get() : nullptr);
        print_expiry(out, "Root cert expires:", r->root ? store.root(r->root).get() : nullptr);
        BIO_printf(out, "%s\n", rule);
    }
    BIO_printf(out, "Session partners:\n%s", rule);
    for (const std::string& p : store.partner_list(name)) {
        BIO_printf(out, "%s\n", shown_entry(p).c_str());
    }
    BIO_printf(out, "\n");
    return true;
}

// Both earlier results are cleared, so no output left from a previous call is printed.
bool list_objects(command_record& rec) {
    rec.list_result.clear();
    rec.view.reset();
    switch (rec.object) {
        case object_kind::key:
        case object_kind::certificate:
        case object_kind::root:
        case object_kind::crl:
            // object_section supplies the section for exactly these four kinds.
            rec.list_result = rec.store->tree().section_names(object_section(rec.object));
            return true;
        case object_kind::session: rec.list_result = rec.store->session_list(); return true;
        case object_kind::partner:
            // object_name is also null for an empty -N "", which cannot name a stored object.
            if (rec.object_name() == nullptr) {
                BIO_printf(rec.sink, "partner list sub-command requires session name (-N)\n");
                return false;
            }
            rec.list_result = rec.store->partner_list(rec.object_name());
            return true;
        default: return false;
    }
}

bool list_all(command_record& rec) {
    if (!new_view(rec)) return false;
    BIO* out = rec.view.get();
    const config_tree& tree = rec.store->tree();
    print_file_format(out, tree);
    print_name_list(out, "Keys:\n", "-----\n", tree.section_names("keys"));
    print_name_list(out, "User Certificates:\n", "------------------\n", tree.section_names("certs"));
    print_name_list(out, "Root Certificates:\n", "------------------\n", tree.section_names("roots"));
    print_name_list(out, "Sessions:\n", "---------\n", rec.store->session_list());
    print_crl_names(out, *rec.store);
    return true;
}

bool view_object(command_record& rec) {
    rec.list_result.clear();
    rec.view.reset();
    const char* name = rec.object_name();
    if (name == nullptr) {
        BIO_printf(rec.sink, "view sub-command requires object name (-N)\n");
        return false;
    }
    if (!new_view(rec)) return false;
    if (rec.object == object_kind::session) {
        return print_session_view(rec.view.get(), *rec.store, name, rec.password.c_str(), rec.cipher_name);
    }
    if (rec.object == object_kind::crl) return print_crl_view(rec.view.get(), *rec.store, name);
    // Reached for certificates and roots; -view on other object kinds is refused while parsing.
    x509_ptr cert = rec.object == object_kind::root ? rec.store->root(name) : rec.store->certificate(name);
    return cert && print_certificate(rec.view.get(), cert.get());
}

// Unlike list_all, this prints whole certificates and full session views, but skips a CRL-less
// file's CRL heading in the same way.
bool view_all(command_record& rec) {
    if (!new_view(rec)) return false;
    BIO* out = rec.view.get();
    config_store& store = *rec.store;
    print_file_format(out, store.tree());
    print_name_list(out, "Keys:\n", "-----\n", store.tree().section_names("keys"));
    print_certificates(out, store, object_kind::certificate, "User Certificates:\n");
    print_certificates(out, store, object_kind::root, "Root Certificates:\n");
    BIO_printf(out, "Sessions:\n---------\n");
    for (const std::string& name : store.session_list()) {
        // A session that fails to load prints nothing, yet it is still followed by a blank line.
        print_session_view(out, store, name.c_str(), rec.password.c_str(), rec.cipher_name);
        BIO_printf(out, "\n");
    }
    BIO_printf(out, "\n");
    print_crl_views(out, store);
    return true;
}

}  // namespace orv
