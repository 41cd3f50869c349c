// How both agents judge a peer's certificate: against the session's root alone, and against the
// revocation lists (CRLs) that root signed.
//
// A session's lists are the CRLs of the file whose issuer is its root; CRLs of other issuers are
// left to the sessions of their roots. Every one of them must be signed by the root (its key
// verifies the CRL, and it may sign CRLs) and every CRL of the file must be readable: otherwise the
// reading (a start, a reload) is refused with a line naming it, since going on without it would
// let its revoked certificates in. A session without client authentication checks no
// certificate and takes no list.
//
// The verification store of the session's TLS context holds the root and the lists, with the
// library's CRL check on when there is at least one list; without any, no certificate is asked
// about (as before CRLs existed: a file without them behaves as it always did). The check covers
// the peer's certificate, the only one below the root.
//
// A list past its next update keeps applying, as does one whose last update is still to come
// (a clock behind the CA's): the store's callback lets those two complaints of the library pass
// and no other, so a serial such a list revokes stays refused. Refusing every peer instead would
// turn a CA that is late with its next list into an outage of every service behind the tunnel,
// for no gain: the stale list still holds every revocation it had. The agents say so in a WAR line
// (agent/expiry) and in a metric, for the operator to fetch a new one.
//
// Among several lists of the root the library goes by one: the newest (latest last update) of
// those within their update times, else the newest; in_force() names the same one.
//
// A handshake and a later judgement of an open connection's certificate (a reload re-judging
// its connections, say) verify alike: judge_peer_certificate with the session's context gives the
// verdict a handshake would reach.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/reporter.h"
#include "store/config_store.h"
#include "base/openssl_ptr.h"

namespace orv {

struct session_crl {
    std::string name;  // as the file names it
    x509_crl_ptr crl;
};

class revocation_lists {
public:
    // Takes the CRLs of `store` whose issuer is `root` (stored as `root_name`). False, after a
    // line through `r`, for a CRL that cannot be read or that the root did not sign.
    bool load(const reporter& r, const config_store& store, X509* root, const char* root_name);
    const std::vector<session_crl>& lists() const { return lists_; }
    // The list the verification goes by at `now`; null without lists.
    const session_crl* in_force(time_t now) const;
    // What revoked `cert` ("serial 0x1003, revoked on DATE by CRL NAME"); empty when no list
    // names it.
    std::string revocation_of(X509* cert, time_t now) const;

private:
    std::vector<session_crl> lists_;
};

// The verdict on a peer's certificate: X509_V_OK, or the library's verification error with the
// text its line gives ("certificate revoked (serial 0x1003, revoked on DATE by CRL NAME)").
struct certificate_verdict {
    int error = X509_V_OK;
    std::string text;

    bool accepted() const { return error == X509_V_OK; }
    bool revoked() const { return error == X509_V_ERR_CERT_REVOKED; }
};

// Makes `ctx`, whose store holds the session's root, verify peers as described above: the lists
// go into its store (`lists` must outlive `ctx`: a refused peer's line names what revoked it).
// False when the library fails.
bool verify_peers_with(SSL_CTX* ctx, const revocation_lists& lists);

// Judges `cert` (the peer's certificate; what the peer sent after it is not used) now, as a
// handshake of `ctx` would: `ctx` was set up by verify_peers_with with `lists`, `server` says
// whether it judges clients (orvserver) or far agents (orvclient). Without `check_time` the
// validity dates (the certificate's and the lists') do not count.
certificate_verdict judge_peer_certificate(SSL_CTX* ctx, bool server, const revocation_lists& lists, X509* cert,
                                           bool check_time = true);

// After a handshake of `ssl` refused a revoked certificate: " (serial 0x1003, revoked on DATE by
// CRL NAME)", for its "SSL handshake failed: certificate revoked" line; empty otherwise.
std::string revocation_note(const SSL* ssl);

}  // namespace orv
