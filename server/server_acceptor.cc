#include "server/server_acceptor.h"

#include <new>

#include <sys/socket.h>
#include <unistd.h>

#include "agent/connection_data.h"
#include "agent/pair.h"
#include "net/inetaddr.h"
#include "net/selector.h"
#include "server/client_end.h"
#include "server/proxy_header_reader.h"
#include "server/server_context.h"

namespace orv {

server_acceptor::server_acceptor(const reporter& parent, connection_data* data)
    : reporter(parent), main_acceptor(parent, data) {
    if (!ok()) return;
    context_ = std::make_shared<server_context>(data->session().accept_timeout);
    context_->links.serve(data, data->keep_alive());
}

server_acceptor::~server_acceptor() = default;

void server_acceptor::adopt(connection_data* data) {
    main_acceptor::adopt(data);
    context_->set_lifetime(data->session().accept_timeout);
    context_->links.serve(data, data->keep_alive());
    context_->links.rejudge();
}

void server_acceptor::take_over(main_acceptor& old) {
    main_acceptor::take_over(old);
    auto* before = dynamic_cast<server_acceptor*>(&old);
    if (!before || !before->context_) return;
    int accept_timeout = data()->session().accept_timeout;
    context_ = before->context_;
    context_->set_lifetime(accept_timeout);
    context_->links.serve(data(), data()->keep_alive());
    context_->links.rejudge();
}

namespace {

enum class peer_trust { client, balancer, gone };

// Whether the peer of `handle` (set in `peer`) is among the balancers trusted to send a PROXY
// header; gone when it has already gone (reset) and cannot be named.
peer_trust judge_peer(int handle, const std::vector<network>& trusted, sockaddr_storage& peer) {
    if (trusted.empty()) return peer_trust::client;
    socklen_t len = sizeof peer;
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return peer_trust::gone;
    return any_contains(trusted, reinterpret_cast<const sockaddr*>(&peer)) ? peer_trust::balancer : peer_trust::client;
}

}  // namespace

bool server_acceptor::speaks_for_others(int handle) {
    sockaddr_storage peer{};
    return judge_peer(handle, data()->proxy_sources(), peer) == peer_trust::balancer;
}

void server_acceptor::dispatch(int handle, const login_kind& login, const std::string& source) {
    if (selectors().empty()) {
        ::close(handle);
        return;
    }
    sockaddr_storage peer{};
    switch (judge_peer(handle, data()->proxy_sources(), peer)) {
        case peer_trust::client:
            open_client(*this, *selectors().front(), *data(), handle, login, context_, pending(), source, nullptr);
            return;
        case peer_trust::gone:
            // Reset before it could be named: nothing to serve, nobody to name in a line. A
            // balancer's health checks often end so.
            ::close(handle);
            return;
        case peer_trust::balancer: break;
    }
    auto* reader =
        new (std::nothrow) proxy_header_reader(*this, *data(), handle, login, context_, shared_pending(), source,
                                               inetaddr(*this, reinterpret_cast<const sockaddr*>(&peer)).text());
    if (!reader) {
        report(*this, "out of memory\n");
        ::close(handle);
        return;
    }
    if (!reader->ok()) {
        delete reader;
        return;
    }
    selectors().front()->add(reader);
}

void open_client(const reporter& parent, selector& sel, connection_data& data, int handle, const login_kind& login,
                 std::shared_ptr<server_context> context, pending_peers& peers, const std::string& source,
                 const proxy_protocol::endpoints* stated) {
    client_end* end = new (std::nothrow) client_end(parent, data, handle, login, std::move(context), stated);
    if (!end) {
        report(parent, "out of memory\n");
        ::close(handle);
        return;
    }
    if (!end->ok()) {
        report(parent, "unable to create SSL socket\n");
        delete end;
        return;
    }
    // Until the client has proved itself it counts against its address, and may be quiet.
    end->hold_pending(peers, source, true);
    // The log's client side is the TLS peer; the service end takes the server side later.
    open_relayed(sel, end, nullptr);
}

}  // namespace orv
