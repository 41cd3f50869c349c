// link_pool: orvclient's links to its far agent, when the session asks for them (`links`).
//
// The pool keeps the session's number of links open: it opens them when the session is put in
// service (at start-up and at each reload), and again when a new connection finds one missing
// (a link that ended, one that could not be opened, after a pause that doubles up to
// `max_retry_seconds` while attempts fail). A link is opened as any connection to the far agents
// is: in their order, with failover, through the HTTPS proxy, its far agent judged by the partner
// list; its TLS handshake offers HTTP/2 (ALPN "h2"). A far agent that does not choose it
// (stunnel, an orvserver without `links`) is asked again only after `no_links_retry_seconds`;
// meanwhile, and whenever no link takes a stream, a new connection gets its own TLS connection
// as without links. Nothing waits for a link.
//
// A new connection goes as a stream on the open link with the fewest streams. Its data
// connections (FTP, Progress, Oracle) follow it to the same far agent. A reload retires the
// pool: its links take no new streams and end once their streams have; the new session's pool
// opens new links.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/relaysocket.h"
#include "faragent/sslrelaysocket.h"
#include "link/link_conn.h"
#include "net/endpoint_list.h"

namespace orv {

class connection_data;
class link_opener;
class selector;

class link_pool : public link_host {
public:
    static constexpr int max_retry_seconds = 30;
    static constexpr int no_links_retry_seconds = 300;

    explicit link_pool(int wanted) : wanted_(wanted) {}
    ~link_pool();

    // The session is in service from `sel`: opens its links (once).
    void start(const reporter& parent, selector& sel, connection_data& data);
    // A stream for a new connection on the open link with the fewest streams (to `pinned` alone
    // when given: a data connection follows its control connection), and the far agent of that
    // link; null when no link takes one now (the connection goes on its own). Opens the links
    // that are missing when it is time.
    relay_stream* open_stream(const endpoint* pinned, endpoint* far_agent);
    // The session has been replaced: no new streams, every link ends once its streams have.
    void retire();

    bool open_stream(link_conn& link, relay_stream* stream) override;
    void link_gone(link_conn& link) override;

    // From a link_opener: its attempt ended with `link` (registered in `sel`), or without one
    // (`refused`: the far agent does not take links).
    void opened(link_opener& opener, link_conn* link, bool refused, const endpoint* far_agent);
    void opener_gone(link_opener& opener);

private:
    void top_up();

    struct open_link {
        link_conn* link;
        endpoint far_agent;
    };
    int wanted_;
    const reporter* parent_ = nullptr;
    selector* sel_ = nullptr;
    connection_data* data_ = nullptr;
    bool retired_ = false;
    std::vector<open_link> links_;
    std::vector<link_opener*> openers_;
    int64_t next_try_ms_ = 0;
    int failures_ = 0;
};

// The TLS connection that becomes a link: connects as a connection to the far agents does and,
// once the handshake has chosen HTTP/2 and the partner list has accepted the far agent, hands
// its connection to a new link_conn and ends without a line.
class link_opener : public sslrelaysocket {
public:
    link_opener(const reporter& parent, connection_data& data, link_pool& pool);
    ~link_opener() override;
    void forget_pool() { pool_ = nullptr; }

    int handle_events(int readable, int writable, int error) override;

protected:
    int established() override;
    // The far agent's verdict shows on the link itself: a link that fails ends as any does.
    verdict await_verdict() override { return verdict::accepted; }
    void prepare_tls(SSL* ssl) override;

private:
    link_pool* pool_;
};

}  // namespace orv
