// The loaded session of one pass: its record, SSL context, partner list and live pairs.
//
// The role says which side of the tunnel the program is: the client role (orvclient) connects
// to a far agent and verifies it; the server role (orvserver) accepts TLS, requires and verifies
// client certificates against the root (unless `noclientauth`), names the root to clients as the
// acceptable CA and, with `cache`, resumes sessions from its own cache and tickets.
//
// Created once per pass from the open store; every socket of the pass reads it and it outlives
// them all. It owns the SSL context and the certificates and key installed in it; it does not
// own the store, the pairs or the sockets.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/partner_check.h"
#include "agent/revocation.h"
#include "net/endpoint_list.h"
#include "net/network_list.h"
#include "net/proxy_protocol.h"
#include "net/reporter.h"
#include "store/config_store.h"
#include "base/openssl_ptr.h"

namespace orv {

class pair;
class resolver;
namespace metrics {
struct live_view;
}

enum class connection_role { client, server };

// What one program keeps with a session beyond what both agents read (orvclient: its far agents
// and the order connections try them in), so that the other program links none of it. The
// session owns it without knowing its type; the program's own code looks it up again.
class session_extension {
public:
    virtual ~session_extension() = default;
    // Adds the program's own figures to the metrics' view of the session at `now_ms`.
    virtual void describe(metrics::live_view& v, int64_t now_ms) const = 0;
};

class connection_data : public virtual reporter, public virtual ok_flag {
public:
    // Reports the cause and clears the ok flag on failure.
    connection_data(const reporter& parent, config_store& store, const char* session_name, const char* password,
                    const char* key_cipher, connection_role role = connection_role::client);
    virtual ~connection_data();

    connection_data(const connection_data&) = delete;
    connection_data& operator=(const connection_data&) = delete;

    // A new SSL object for one connection (the caller owns it); in the client role offered the
    // newest resumable session when `cache` is set; null without a context.
    SSL* new_ssl();
    // Takes the reference to a session the far agent has just given.
    void remember_session(SSL_SESSION* session);

    const session_record& session() const { return *record_; }
    bool has_session() const { return record_.has_value(); }
    const std::string& session_name() const { return session_name_; }
    const std::vector<std::string>& partners() const { return partners_; }
    // orvserver: the PROXY header every connection to the service opens with (`sendproxy`; none
    // without it), and the balancers trusted to open their connections with one (`acceptproxy`).
    std::optional<proxy_protocol::send_mode> send_proxy() const { return send_proxy_; }
    const std::vector<network>& proxy_sources() const { return proxy_sources_; }
    // The partner entries as the matching reads them.
    const partner_list& partner_rules() const { return partner_rules_; }
    // Whether an open connection ends when its peer's certificate expires (`peerexpiry`; by
    // default on for orvserver, off for orvclient).
    bool peer_expiry() const { return peer_expiry_; }
    // How many links the session asks for (`links`; store/links.h): 0 for none.
    int links() const { return links_; }
    // The ALPN protocol list of a link: HTTP/2 ("h2"), in the wire format.
    static constexpr unsigned char link_alpn[] = {2, 'h', '2'};
    // Verifies a peer's certificate as a handshake with this session's context would (its
    // store, parameters and security level), without the validity period unless `check_time`:
    // X509_V_OK, or the error.
    int verify_certificate(X509* cert, bool check_time) const;
    // A digest of all that decides a peer certificate's verification: the store's certificates
    // and revocation lists, the verification flags, depth and security level. Two sessions with
    // the same digest verify every certificate alike (at the same time), so a reload whose store
    // is unchanged need not verify the open connections' certificates again.
    using trust_digest = std::array<unsigned char, 32>;
    const trust_digest& trust() const { return trust_; }
    SSL_CTX* ssl_context() const { return ctx_.get(); }
    connection_role role() const { return role_; }
    // Where the listening socket binds: the session's `bindaddr` (127.0.0.1 when empty) as the
    // reading resolved it, a text the socket layer converts without a lookup.
    const std::string& listen_host() const { return listen_host_; }
    // Where the metrics endpoint listens, its host resolved likewise; none without `metrics`.
    const std::optional<endpoint>& metrics_endpoint() const { return metrics_at_; }
    // The session's certificates as installed (null when the session has none).
    X509* user_certificate() const { return user_cert_.get(); }
    X509* root_certificate() const { return root_cert_.get(); }
    // When the root expires (seconds since the epoch), read once; none when it cannot be read.
    std::optional<time_t> root_expiry() const { return root_expiry_; }
    // The revocation lists the session's root signed, as its verification applies them (none
    // without client authentication).
    const revocation_lists& revocations() const { return crls_; }

    // What keeps this session, and the reading of the file it came from, alive while a
    // connection made from it is open: a reload puts a new connection_data in service for new
    // connections, and open ones keep theirs through this. Set by the pass that made it; empty
    // (nothing kept) when the maker owns it outright, as tests do.
    void set_keeper(std::weak_ptr<void> keeper) { keeper_ = std::move(keeper); }
    std::shared_ptr<void> keep_alive() const { return keeper_.lock(); }

    // The pass's resolver, through which the connections look names up (null: names cannot be
    // looked up, only dotted addresses connect). It outlives every connection of the pass.
    void set_resolver(orv::resolver* r) { resolver_ = r; }
    orv::resolver* name_resolver() const { return resolver_; }

    // The program's own part of the session (null when it keeps none): set by the pass that puts
    // the session in service, or by the program's code at its first use.
    session_extension* extension() const { return extension_.get(); }
    void set_extension(std::unique_ptr<session_extension> e) { extension_ = std::move(e); }

    // Live pairs by number (numbers grow, so this is also creation order).
    void add_pair(pair* p, int number) { pairs_[number] = p; }
    void remove_pair(int number) { pairs_.erase(number); }
    pair* find_pair(int number) const;

private:
    // The server's ALPN choice: "h2" when the client offers it.
    static int select_link_protocol(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                                    const unsigned char* in, unsigned int inlen, void* arg);
    config_store& store_;
    connection_role role_;
    std::string session_name_;
    std::optional<session_record> record_;
    std::unique_ptr<session_extension> extension_;
    evp_pkey_ptr user_key_;
    x509_ptr user_cert_;
    x509_ptr root_cert_;
    revocation_lists crls_;  // the context's verification points at it: made before, freed after
    ssl_ctx_ptr ctx_;
    // The far agent's newest sessions, oldest first: enough tickets for connections that start
    // together to resume each with its own.
    static constexpr size_t max_sessions = 64;
    std::deque<ssl_session_ptr> sessions_;
    std::vector<std::string> partners_;
    std::optional<proxy_protocol::send_mode> send_proxy_;
    std::vector<network> proxy_sources_;
    partner_list partner_rules_;
    bool peer_expiry_ = false;
    int links_ = 0;
    trust_digest trust_{};
    std::optional<time_t> root_expiry_;
    std::string listen_host_;
    std::optional<endpoint> metrics_at_;
    std::map<int, pair*> pairs_;
    std::weak_ptr<void> keeper_;
    orv::resolver* resolver_ = nullptr;

    bool load(const char* password, const char* key_cipher);
    bool check_endpoints();
    bool read_partners();
    void digest_trust();
    bool build_context(const char* password, const char* key_cipher);
    bool install_user_credentials(const char* password, const char* key_cipher);
    bool install_root();
    void configure_client_cache();
    bool configure_server_side();
};

}  // namespace orv
