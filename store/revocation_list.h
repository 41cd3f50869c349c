// What orvconf and the agents know of a certificate revocation list: which root certificate of
// the file signed it, how many serials it revokes, and where its update times stand.
//
// A CRL counts as signed by a root when its issuer is the root's subject, the root's key
// verifies its signature and the root may sign CRLs (a key usage without cRLSign would make the
// library refuse every peer that the CRL covers).
#pragma once

#include <ctime>
#include <string>

#include <openssl/x509.h>

#include "store/config_store.h"

namespace orv {

enum class crl_signer_check {
    verified,
    not_issuer,     // the root's subject is not the CRL's issuer
    bad_signature,  // it is, but the root's key does not verify the CRL
    no_crl_sign,    // the root's key usage leaves out CRL signing
};

crl_signer_check check_crl_signer(X509* root, X509_CRL* crl);

// The root of `store` that signed `crl` (the first that verifies it), or, when none does, the
// first of the CRL's issuer with what stands against it (not_issuer and no name: no root of the
// file has that subject).
struct crl_signer {
    crl_signer_check check = crl_signer_check::not_issuer;
    std::string root_name;
};
crl_signer find_crl_signer(const config_store& store, X509_CRL* crl);

// Why `signer` did not sign `crl`, as messages put it: "its signature does not verify with the
// key of root certificate r1", "no root certificate of the file has its issuer (/CN=...) as
// subject"; empty when it did.
std::string crl_signer_problem(const crl_signer& signer, X509_CRL* crl);

// The issuer as the agents show subjects ("/O=Example/CN=Example CA").
std::string crl_issuer_text(X509_CRL* crl);
int revoked_count(X509_CRL* crl);

// Where a CRL's update times stand at `now`. The agents apply a CRL past its next update, or
// one whose last update is still to come, all the same (agent/revocation.h says why).
enum class crl_time { current, not_yet_valid, past_next_update };
crl_time crl_time_status(X509_CRL* crl, time_t now);

}  // namespace orv
