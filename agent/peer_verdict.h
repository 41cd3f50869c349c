// How a session judges the peer of a TLS end: its certificate against the session's root (and
// whatever else the session's X509_STORE holds), then the partner list (subject and
// subjectAltName patterns), then, for orvserver, the chosen entry's partner network. A new
// connection is judged once its handshake has verified the certificate; a reload judges every
// open connection the same way with the new session, verifying the certificate kept by the
// connection's SSL object against the new store, so that what the new configuration would refuse
// is refused whether it is new or open.
#pragma once

#include <string>
#include <unordered_map>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include "agent/partner_check.h"

namespace orv {

class connection_data;

enum class peer_refusal {
    none,
    unverified,      // the certificate does not verify against the session's store
    no_certificate,  // the session requires one (orvserver without noclientauth)
    partner_list,    // refused, or named by no entry
    partner_network  // its entry accepts it, but not from its address
};

struct peer_verdict {
    peer_refusal refusal = peer_refusal::none;
    partner_decision partner;  // the chosen entry and its mapped name
    int verify_error = 0;      // X509_V_ERR_... when unverified
    std::string entry;         // partner_network: the entry's name, and its network as text
    std::string network;
    // Why, for the line of an open connection that a reload closes: "no partner entry names
    // /O=Example/CN=x", "certificate verification failed: certificate revoked", ...
    std::string reason;
    bool accepted() const { return refusal == peer_refusal::none; }
};

// Verification results of one reload's judgement by certificate (SHA-1 fingerprint): the many
// connections of one client verify once.
using verify_cache = std::unordered_map<std::string, int>;

// What `data` makes of the peer of `ssl` (its certificate subject `subject`, from `client`, an
// address that orvserver judges partner networks by, and its text for the lines). With `verify`
// the certificate is verified against `data`'s store first, and with `check_time` its validity
// period counts (a reload whose session does not end connections at their peer's expiry leaves
// it out). `cache` (may be null) keeps verification results across the ends of one reload.
peer_verdict judge_peer(const connection_data& data, SSL* ssl, const std::string& subject, const sockaddr* client,
                        const std::string& client_text, bool verify, bool check_time, verify_cache* cache = nullptr);

// The line of a new connection that `v` refuses (its handshake verified it, by this or an older
// session): "access denied to SUBJECT by partner list", ... with its end of line.
std::string refusal_line(const peer_verdict& v, const std::string& subject, const std::string& client_text);

}  // namespace orv
