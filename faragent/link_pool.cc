/*
 * Keeps a session's pool of links to its far agents: up to wanted_ open links plus openers still
 * connecting. start() records the reporter, selector and data once; top_up() then adds openers
 * until links and openers reach wanted_, unless a retry time is pending. Each opener connects over
 * TLS, offers ALPN and calls opened() with a new link_conn, a refusal or a plain failure. opened()
 * sets that retry time. open_stream() picks the least busy link, and retire() stops new links.
 */
#include "faragent/link_pool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "agent/connection_data.h"
#include "agent/pair.h"
#include "net/selector.h"

namespace orv {

// ---- the pool ------------------------------------------------------------------------------------

link_pool::~link_pool() {
    // Tells each link and opener the pool is going, so they stop calling back into it.
    for (open_link& l : links_) l.link->forget_host();
    for (link_opener* o : openers_) o->forget_pool();
}

void link_pool::start(const reporter& parent, selector& sel, connection_data& data) {
    // A non-null sel_ marks the pool as started; later calls change nothing.
    if (sel_) return;
    parent_ = &parent;
    sel_ = &sel;
    data_ = &data;
    top_up();
}

void link_pool::top_up() {
    if (!sel_ || retired_) return;
    int64_t now = iodesc::now_ms();
    if (now < next_try_ms_) return;
    // Openers still in flight count too: with wanted_ 2, one link and one opener, no new opener is
    // made.
    while (static_cast<int>(links_.size() + openers_.size()) < wanted_) {
        // Without memory this call simply stops; a later call tries again.
        auto* opener = new (std::nothrow) link_opener(*parent_, *data_, *this);
        if (!opener) return;
        if (!opener->ok()) {
            // Waits one second before the next attempt.
            delete opener;  // its line is written; later connections try again
            next_try_ms_ = now + 1000;
            return;
        }
        openers_.push_back(opener);
        sel_->add(opener);
    }
}

relay_stream* link_pool::open_stream(const endpoint* pinned, endpoint* far_agent) {
    if (retired_) return nullptr;
    // Openers made here are not links yet, so this call can use only links already open.
    top_up();
    open_link* best = nullptr;
    for (open_link& l : links_) {
        // A pinned endpoint limits the choice to links to that host and port.
        if (pinned && (l.far_agent.host != pinned->host || l.far_agent.port != pinned->port)) continue;
        // Ties keep the earlier link.
        if (l.link->takes_streams() && (!best || l.link->open_streams() < best->link->open_streams())) best = &l;
    }
    if (!best) return nullptr;
    relay_stream* s = best->link->open_stream();
    if (s) *far_agent = best->far_agent;
    return s;
}

void link_pool::retire() {
    retired_ = true;
    // A link that arrives later is retired in opened().
    for (open_link& l : links_) l.link->retire();
}

bool link_pool::open_stream(link_conn&, relay_stream*) { return false; }  // the far agent opens none

void link_pool::link_gone(link_conn& link) {
    links_.erase(std::remove_if(links_.begin(), links_.end(), [&](const open_link& l) { return l.link == &link; }),
                 links_.end());
    // The next connection opens it again (the loop may be ending now: nothing is started here).
}

void link_pool::opened(link_opener& opener, link_conn* link, bool refused, const endpoint* far_agent) {
    // Removed first in every case, so top_up() no longer counts it.
    opener_gone(opener);
    int64_t now = iodesc::now_ms();
    if (link) {
        failures_ = 0;
        // The far agent is kept for pinned matching in open_stream(); an empty endpoint when none
        // is given.
        links_.push_back(open_link{link, far_agent ? *far_agent : endpoint{}});
        if (retired_) link->retire();
        return;
    }
    if (refused) {
        // Said once for the attempts that were under way together.
        if (now >= next_try_ms_)
            report(opener, "INF far agent %s does not take links: each connection has a TLS connection of its own\n",
                   far_agent ? far_agent->text().c_str() : "");
        next_try_ms_ = now + static_cast<int64_t>(no_links_retry_seconds) * 1000;
        return;
    }
    // Capped at 6, so the pause doubles from 1 s: 1, 2, 4, 8, 16, 32 s, limited by
    // max_retry_seconds; a link that opens resets it.
    failures_ = std::min(failures_ + 1, 6);
    int64_t pause = std::min<int64_t>(int64_t{1} << (failures_ - 1), max_retry_seconds) * 1000;
    next_try_ms_ = now + pause;
}

void link_pool::opener_gone(link_opener& opener) {
    openers_.erase(std::remove(openers_.begin(), openers_.end(), &opener), openers_.end());
}

// ---- opening a link --------------------------------------------------------------------------------

link_opener::link_opener(const reporter& parent, connection_data& data, link_pool& pool)
    : reporter(parent), sslrelaysocket(parent, data, control_channel_header(), "link"), pool_(&pool) {
    set_type("link");
    connect_to_server();
}

link_opener::~link_opener() {
    // An opener that ends before handing over reports a plain failure; established() clears pool_
    // first, so a handed-over opener is not reported twice.
    if (pool_) pool_->opened(*this, nullptr, false, nullptr);
}

int link_opener::handle_events(int readable, int writable, int error) {
    // Set up, it has handed its connection over (or ended): nothing is relayed.
    int result = relaysocket::handle_events(readable, writable, error);
    return result == 0 ? -1 : result;
}

void link_opener::prepare_tls(SSL* ssl) {
    SSL_set_alpn_protos(ssl, connection_data::link_alpn, sizeof connection_data::link_alpn);
}

int link_opener::established() {
    if (sslrelaysocket::established() == -1 || !pool_) return -1;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl(), &protocol, &length);
    // Cleared before every opened() call below, so the destructor reports nothing more.
    link_pool* pool = pool_;
    pool_ = nullptr;
    // A far agent that agrees on no protocol (length 0) or on another one counts as refusing
    // links, which pauses for no_links_retry_seconds.
    if (length != 2 || std::memcmp(protocol, "h2", 2) != 0) {
        pool->opened(*this, nullptr, true, far_agent());
        return -1;
    }
    sockaddr_storage peer{};
    if (const sockaddr* a = peer_socket_address())
        std::memcpy(&peer, a, a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    auto* link = new (std::nothrow) link_conn(*this, *this, link_conn::role::client, pool, peer, data().keep_alive());
    if (!link || !link->ok() || selectors().empty()) {
        report(*this, "unable to open link with %s\n", peer_address_text().c_str());
        delete link;
        // A plain failure, so the backoff grows.
        pool->opened(*this, nullptr, false, nullptr);
        return -1;
    }
    selectors().front()->add(link);
    report(*this, "INF link to %s open: %s, %s\n", far_agent() ? far_agent()->text().c_str() : "",
           peer_name_text_.c_str(), cipher_text_.c_str());
    pool->opened(*this, link, false, far_agent());
    // The opener ends in every case; the link now holds the connection.
    return -1;
}

}  // namespace orv
