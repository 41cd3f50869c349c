/*
 * Keeps orvserver's HTTP/2 links: a raw-pointer map from each link to its client identity, a weak
 * reference to the shared context and the selector it runs in, plus a count of links per identity.
 * adopt enforces the per-client cap and registers a new link. link_gone undoes that count. Streams
 * and peer judgements use whichever session serve last installed, so a reload reaches existing
 * links through rejudge and judge.
 */
#include "server/server_links.h"

#include <cstring>
#include <new>

#include "agent/connection_data.h"
#include "agent/login.h"
#include "agent/pair.h"
#include "agent/peer_verdict.h"
#include "net/selector.h"
#include "server/client_end.h"
#include "server/server_context.h"

namespace orv {

server_links::~server_links() {
    // links_ holds raw pointers this object never deletes, so each remaining link is told its host
    // is gone.
    for (auto& [link, held] : links_) link->forget_host();
}

void server_links::serve(connection_data* data, std::shared_ptr<void> hold) {
    data_ = data;
    hold_ = std::move(hold);
}

void server_links::rejudge() {
    for (auto& [link, held] : links_) link->judge_again();
}

bool server_links::adopt(client_end& end, const std::string& identity,
                         const std::shared_ptr<server_context>& context) {
    if (end.selectors().empty()) return false;
    // operator[] makes a 0 entry for a new identity; failures erase it again, so refused first
    // links leave no entry.
    int& held = per_client_[identity];
    int allowed = end.data().links();
    // For example, with allowed 2 and held 2, the third link is refused.
    if (held >= allowed) {
        report(end, "link with %s closed: %s holds %d links already, as many as the session allows\n",
               end.peer_address_text().c_str(), identity.c_str(), held);
        if (held == 0) per_client_.erase(identity);
        return false;
    }
    sockaddr_storage peer{};
    if (const sockaddr* a = end.peer_socket_address())
        std::memcpy(&peer, a, a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    auto* link = new (std::nothrow) link_conn(end, end, link_conn::role::server, this, peer, end.data().keep_alive());
    if (!link || !link->ok()) {
        report(end, "unable to open link with %s\n", end.peer_address_text().c_str());
        delete link;
        if (held == 0) per_client_.erase(identity);
        return false;
    }
    // The count rises only after the link exists, so a failed link never occupies a slot.
    ++held;
    report(end, "INF link from %s open: %s, %s\n", end.peer_address_text().c_str(), identity.c_str(),
           end.carrier_cipher_name().c_str());
    // The context is held weakly: a link does not keep it alive, and open_stream fails once it is
    // gone.
    links_[link] = held_link{identity, context, end.selectors().front()};
    end.selectors().front()->add(link);
    return true;
}

bool server_links::open_stream(link_conn& link, relay_stream* stream) {
    auto it = links_.find(&link);
    std::shared_ptr<server_context> context = it == links_.end() ? nullptr : it->second.context.lock();
    if (!context || !data_) return false;
    // The login comes from the currently served session, so new streams follow the newest reload.
    const login_kind* login = find_login(data_->session().login);
    if (!login) return false;
    auto* end = new (std::nothrow) client_end(link, *data_, stream, *login, context);
    if (!end) return false;
    if (!end->ok()) {
        delete end;
        return false;
    }
    // The log's client side is the stream; the service end takes the server side later.
    open_relayed(*it->second.sel, end, nullptr);
    return true;
}

void server_links::link_gone(link_conn& link) {
    auto it = links_.find(&link);
    if (it == links_.end()) return;
    auto count = per_client_.find(it->second.identity);
    // Erasing at zero keeps per_client_ holding only identities that still have links.
    if (count != per_client_.end() && --count->second <= 0) per_client_.erase(count);
    links_.erase(it);
}

bool server_links::judge(link_conn& link, std::string* reason) {
    // Before any session is served, every link is accepted.
    if (!data_) return true;
    const sockaddr_storage& peer = link.peer();
    peer_verdict v = judge_peer(*data_, link.ssl(), link.peer_name(), reinterpret_cast<const sockaddr*>(&peer),
                                link.peer_text(), true, data_->peer_expiry());
    if (v.accepted()) return true;
    *reason = v.reason;
    return false;
}

}  // namespace orv
