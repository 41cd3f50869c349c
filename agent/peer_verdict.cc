/*
 * Judges the peer of a TLS end in a fixed order. An orvserver session without client
 * authentication skips everything. Otherwise the certificate is verified, through a
 * fingerprint-keyed cache when one is given, and then the session's partner list decides. The
 * client address goes to the partner list only on the server side, so partner networks apply there
 * alone. The verdict's reason serves a reload closing open connections, and refusal_line turns a
 * verdict into the log line of a new connection.
 */
#include "agent/peer_verdict.h"

#include <ctime>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "agent/connection_data.h"

namespace orv {

namespace {

// The certificate's SHA-1 fingerprint, which the library keeps with the decoded certificate.
std::string fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A failed digest gives an empty key, which verify_cached takes as the sign to verify without
    // the cache.
    if (X509_digest(cert, EVP_sha1(), md, &n) != 1) return {};
    return std::string(reinterpret_cast<char*>(md), n);
}

int verify_cached(const connection_data& data, X509* cert, bool check_time, verify_cache* cache) {
    if (!cache) return data.verify_certificate(cert, check_time);
    std::string key = fingerprint(cert);
    if (key.empty()) return data.verify_certificate(cert, check_time);
    // try_emplace inserts a placeholder only for an unseen fingerprint, and the real result
    // replaces it at once, so every later end with the same certificate in this reload reuses one
    // verification.
    auto [it, fresh] = cache->try_emplace(key, X509_V_OK);
    if (fresh) it->second = data.verify_certificate(cert, check_time);
    return it->second;
}

}  // namespace

peer_verdict judge_peer(const connection_data& data, SSL* ssl, const std::string& subject, const sockaddr* client,
                        const std::string& client_text, bool verify, bool check_time, verify_cache* cache) {
    peer_verdict v;
    const session_record& s = data.session();
    bool server = data.role() == connection_role::server;
    // orvserver without client authentication asks for no certificate: nothing to judge.
    if (server && s.noclientauth) return v;
    // SSL_get0_peer_certificate takes no reference: cert is borrowed from ssl and is not freed
    // here.
    X509* cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
    // orvclient without client authentication verifies nothing either; its partner list still
    // judges the subject the far agent names.
    if (verify && !s.noclientauth) {
        if (!cert) {
            v.refusal = peer_refusal::no_certificate;
            v.reason = "no client certificate, which the configuration now requires";
            return v;
        }
        v.verify_error = verify_cached(data, cert, check_time, cache);
        if (v.verify_error != X509_V_OK) {
            v.refusal = peer_refusal::unverified;
            v.reason = std::string("certificate verification failed: ") + X509_verify_cert_error_string(v.verify_error);
            // Only a revocation error is looked up in the revocation data, at the current time; an
            // empty answer adds nothing to the reason.
            std::string what = v.verify_error == X509_V_ERR_CERT_REVOKED
                                   ? data.revocations().revocation_of(cert, std::time(nullptr))
                                   : std::string();
            if (!what.empty()) v.reason += " (" + what + ")";
            return v;
        }
    }
    const partner_list& partners = data.partner_rules();
    // An empty partner list accepts everybody, so no identity is built and only verification could
    // have refused.
    if (partners.empty()) return v;
    peer_identity who = identity_of(cert, subject, partners.has_alt_name_patterns());
    v.partner = partners.judge(who, server ? client : nullptr);
    switch (v.partner.outcome) {
        case partner_outcome::accepted: return v;
        case partner_outcome::outside_network: {
            v.refusal = peer_refusal::partner_network;
            v.entry = partners.name(v.partner.chosen);
            const std::optional<partner_network>& net = partners.network(v.partner.chosen);
            // When the chosen entry holds no network, the text says so instead of reading the
            // empty optional.
            v.network = net ? net->text() : "an unreadable network";
            break;
        }
        // Both refused and not_named count as a partner list refusal; the decision keeps which one
        // it was, for refusal_text.
        default: v.refusal = peer_refusal::partner_list; break;
    }
    v.reason = partners.refusal_text(v.partner, who, client_text);
    return v;
}

std::string refusal_line(const peer_verdict& v, const std::string& subject, const std::string& client_text) {
    switch (v.refusal) {
        case peer_refusal::none: return {};
        case peer_refusal::partner_list: return "access denied to " + subject + " by partner list\n";
        case peer_refusal::partner_network:
            return "access denied to " + subject + " from " + client_text + " by partner entry " + v.entry +
                   ": outside " + v.network + "\n";
        case peer_refusal::unverified:
            return std::string("SSL handshake failed: ") + X509_verify_cert_error_string(v.verify_error) + "\n";
        case peer_refusal::no_certificate: return "SSL handshake failed: peer did not return a certificate\n";
    }
    return {};
}

}  // namespace orv
