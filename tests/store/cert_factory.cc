/*
 * Builds RSA keys, X.509 certificates and revocation lists in memory for the store tests, using
 * the OpenSSL API. make_certificate gives each certificate the next serial from one counter for
 * the whole process, so make_crl can revoke certificates by serial. add_extension changes a
 * certificate after it is made and then signs it again.
 */
#include "cert_factory.h"

#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace orv::test {

evp_pkey_ptr make_rsa_key(int bits) { return evp_pkey_ptr(EVP_RSA_gen(static_cast<unsigned>(bits))); }

x509_ptr make_certificate(const std::string& common_name, EVP_PKEY* key, long not_before_days, long not_after_days,
                          X509* issuer, EVP_PKEY* issuer_key) {
    // Serials start at 1 and go up by one on each call, so no two certificates made in one process
    // share a serial.
    static long serial = 1;
    x509_ptr cert(X509_new());
    // Version value 2 is X.509 v3; extensions need v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Days are turned into seconds. For example, not_before_days -1 gives -86400, so the
    // certificate is valid from one day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_days * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // With no issuer, the certificate names itself as issuer and is signed with its own key below,
    // so it is self-signed.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return cert;
}

void add_extension(X509* cert, int nid, const char* value, EVP_PKEY* signing_key) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    // Adding the extension changes the signed content, so the old signature no longer holds and
    // the certificate has to be signed again.
    X509_sign(cert, signing_key, EVP_sha256());
}

x509_crl_ptr make_crl(X509* issuer, EVP_PKEY* key, const std::vector<X509*>& revoked, long last_update_days,
                      long next_update_days) {
    x509_crl_ptr crl(X509_CRL_new());
    // Version value 1 is a v2 CRL.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer));
    time_t now = time(nullptr);
    ASN1_TIME* last = ASN1_TIME_adj(nullptr, now, static_cast<int>(last_update_days), 0);
    X509_CRL_set1_lastUpdate(crl.get(), last);
    // LONG_MIN means no next update, so the field is left unset.
    if (next_update_days != LONG_MIN) {
        ASN1_TIME* next = ASN1_TIME_adj(nullptr, now, static_cast<int>(next_update_days), 0);
        X509_CRL_set1_nextUpdate(crl.get(), next);
        ASN1_TIME_free(next);
    }
    for (X509* cert : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(cert));
        X509_REVOKED_set_revocationDate(entry, last);
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    // last is freed only after the loop, because each entry's revocation date is set from it.
    ASN1_TIME_free(last);
    // Sorting is done before signing, so the signature covers the final order of the entries.
    X509_CRL_sort(crl.get());
    X509_CRL_sign(crl.get(), key, EVP_sha256());
    return crl;
}

}  // namespace orv::test
