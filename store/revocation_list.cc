/*
 * Decides which root certificate of the configuration signed a CRL and explains why none did, and
 * also gives the CRL's issuer text, revoked count and update-time standing. find_crl_signer runs
 * check_crl_signer over each root of the "roots" section. crl_signer_problem turns the result into
 * a message, using crl_issuer_text when no root has the issuer as subject.
 */
#include "store/revocation_list.h"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

namespace orv {

crl_signer_check check_crl_signer(X509* root, X509_CRL* crl) {
    // The checks run in order (issuer name, then signature, then key usage), and the first one
    // that fails is the result. A null root or CRL counts as not_issuer.
    if (root == nullptr || crl == nullptr || X509_NAME_cmp(X509_get_subject_name(root), X509_CRL_get_issuer(crl)) != 0)
        return crl_signer_check::not_issuer;
    EVP_PKEY* key = X509_get0_pubkey(root);
    if (key == nullptr || X509_CRL_verify(crl, key) <= 0) return crl_signer_check::bad_signature;
    // Without the extension the key may sign anything (the library's reading too).
    if ((X509_get_extension_flags(root) & EXFLAG_KUSAGE) && !(X509_get_key_usage(root) & KU_CRL_SIGN))
        return crl_signer_check::no_crl_sign;
    return crl_signer_check::verified;
}

crl_signer find_crl_signer(const config_store& store, X509_CRL* crl) {
    crl_signer first;
    for (const std::string& name : store.tree().section_names("roots")) {
        x509_ptr root = store.root(name.c_str());
        crl_signer_check check = check_crl_signer(root.get(), crl);
        if (check == crl_signer_check::verified) return {check, name};
        // Only the first issuer-matching root that fails is kept. For example, with roots r1
        // (other subject) and r2 (bad signature), the result is bad_signature with r2; with no
        // match at all it stays not_issuer, unnamed.
        if (check != crl_signer_check::not_issuer && first.root_name.empty()) first = {check, name};
    }
    return first;
}

std::string crl_signer_problem(const crl_signer& signer, X509_CRL* crl) {
    switch (signer.check) {
        case crl_signer_check::verified: return {};
        case crl_signer_check::not_issuer:
            return "no root certificate of the file has its issuer (" + crl_issuer_text(crl) + ") as subject";
        case crl_signer_check::bad_signature:
            return "its signature does not verify with the key of root certificate " + signer.root_name;
        case crl_signer_check::no_crl_sign:
            return "root certificate " + signer.root_name + " may not sign CRLs (its key usage leaves out cRLSign)";
    }
    return {};
}

std::string crl_issuer_text(X509_CRL* crl) {
    // With a null buffer, X509_NAME_oneline allocates the text itself, which is why OPENSSL_free
    // follows.
    char* text = crl ? X509_NAME_oneline(X509_CRL_get_issuer(crl), nullptr, 0) : nullptr;
    if (text == nullptr) return "";
    std::string out = text;
    OPENSSL_free(text);
    return out;
}

int revoked_count(X509_CRL* crl) {
    STACK_OF(X509_REVOKED)* revoked = crl ? X509_CRL_get_REVOKED(crl) : nullptr;
    // A CRL without revoked entries may have a null stack, counted as 0.
    return revoked ? sk_X509_REVOKED_num(revoked) : 0;
}

crl_time crl_time_status(X509_CRL* crl, time_t now) {
    const ASN1_TIME* last = X509_CRL_get0_lastUpdate(crl);
    // A missing lastUpdate or nextUpdate never makes a CRL out of date.
    if (last && X509_cmp_time(last, &now) > 0) return crl_time::not_yet_valid;
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    if (next && X509_cmp_time(next, &now) < 0) return crl_time::past_next_update;
    return crl_time::current;
}

}  // namespace orv
