// Makes RSA keys and X.509 certificates at test time, with chosen validity windows.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "base/openssl_ptr.h"

namespace orv::test {

evp_pkey_ptr make_rsa_key(int bits = 2048);

// Validity from now + not_before_days to now + not_after_days. A null issuer makes it self-signed.
x509_ptr make_certificate(const std::string& common_name, EVP_PKEY* key, long not_before_days, long not_after_days,
                          X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr);

// Adds an extension (NID_key_usage with "critical,keyCertSign,cRLSign", say) and signs `cert`
// again.
void add_extension(X509* cert, int nid, const char* value, EVP_PKEY* signing_key);

// A revocation list of `issuer` revoking `revoked`, its last update last_update_days from now and
// its next update next_update_days from now (none for LONG_MIN), signed with `key`.
x509_crl_ptr make_crl(X509* issuer, EVP_PKEY* key, const std::vector<X509*>& revoked, long last_update_days = -1,
                      long next_update_days = 7);

}  // namespace orv::test
