#include "server/proxy_header_reader.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

#include "agent/connection_data.h"
#include "agent/relaysocket.h"
#include "net/inetaddr.h"
#include "net/selector.h"
#include "server/server_acceptor.h"

namespace orv {

namespace {

// The address alone, as pending_peers counts sources ("127.0.0.2", "::1").
std::string address_text(const reporter& r, const sockaddr_storage& a) {
    return inetaddr(r, reinterpret_cast<const sockaddr*>(&a)).dotted();
}

}  // namespace

proxy_header_reader::proxy_header_reader(const reporter& parent, connection_data& data, int handle,
                                         const login_kind& login, std::shared_ptr<server_context> context,
                                         std::shared_ptr<pending_peers> peers, const std::string& source,
                                         std::string peer)
    : reporter(parent), socket(parent, handle), keep_(data.keep_alive()), data_(data), login_(login),
      context_(std::move(context)), peers_(std::move(peers)), source_(source), peer_(std::move(peer)) {
    // The balancer sends its header as soon as it has connected: a header that takes longer is
    // held to the bound of a peer that sends nothing.
    int idle = data_.session().timeout;
    bound_seconds_ = idle > 0 ? std::min(idle, silent_peer_seconds) : silent_peer_seconds;
    due_ms_ = now_ms() + static_cast<int64_t>(bound_seconds_) * 1000;
    set_deadline(due_ms_);
    peers_->enter(this, source_, false);
    if (set_nonblocking(1) != 0) clear_ok();
}

proxy_header_reader::~proxy_header_reader() = default;

void proxy_header_reader::shed() {
    socket::close();
    state_ = reader_state::done;
    set_deadline(now_ms());
}

int proxy_header_reader::wants_events(int* read, int* write, int* error) {
    *write = 0;
    if (state_ == reader_state::done || is_closed()) {
        *read = *error = 0;
        return 0;
    }
    *read = *error = 1;
    return 1;
}

int proxy_header_reader::handle_events(int readable, int /*writable*/, int error) {
    if (state_ == reader_state::done || is_closed()) return -1;
    bool woken = readable || error;
    int rc = state_ == reader_state::reading ? read_header(woken) : await_client(woken);
    if (rc == -1) return -1;
    if (now_ms() < due_ms_) return 0;
    if (state_ == reader_state::reading)
        return refuse("connection from " + peer_ + " closed before its PROXY header: timed out\n",
                      metrics::failure::setup_timeout);
    return refuse("connection from " + peer_ + " closed: nothing after its PROXY header in " +
                      std::to_string(bound_seconds_) + " seconds\n",
                  metrics::failure::setup_timeout);
}

void proxy_header_reader::wake_at(int bytes) {
    if (bytes == low_water_) return;
    // Past what the mark can be set to, the reader is woken by every arrival and looks again.
    if (setsockopt(handle_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) bytes = 1;
    low_water_ = bytes;
}

int proxy_header_reader::read_header(bool woken) {
    int queued = queued_input();
    // Woken with less than the mark asks for: the balancer has ended or reset the connection.
    if (woken && queued < low_water_)
        return refuse("connection from " + peer_ + " closed before its PROXY header\n", metrics::failure::handshake);
    // The first look takes enough for a whole version 1 line and a version 2 header's length.
    size_t want = std::max(static_cast<size_t>(low_water_), proxy_protocol::v1_max);
    std::string bytes(std::min(static_cast<size_t>(queued), want), '\0');
    ssize_t n = bytes.empty() ? 0 : recv(handle_, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) n = 0;
    bytes.resize(static_cast<size_t>(n));
    proxy_protocol::header h = proxy_protocol::read(bytes);
    switch (h.state) {
        case proxy_protocol::status::invalid:
            return refuse("connection from " + peer_ + " refused: invalid PROXY header: " + h.error + "\n",
                          metrics::failure::handshake);
        case proxy_protocol::status::incomplete:
            wake_at(h.length ? static_cast<int>(h.length) : static_cast<int>(n) + 1);
            return 0;
        case proxy_protocol::status::complete: break;
    }
    // Exactly the header's bytes: what follows is the client's TLS handshake.
    std::string taken(h.length, '\0');
    if (recv(handle_, taken.data(), taken.size(), MSG_DONTWAIT) != static_cast<ssize_t>(h.length))
        return refuse("connection from " + peer_ + " closed before its PROXY header\n", metrics::failure::handshake);
    wake_at(1);
    if (!h.local) return hand_over(&h.ends);
    state_ = reader_state::awaiting_client;
    return await_client(false);
}

int proxy_header_reader::await_client(bool woken) {
    if (queued_input() > 0) return hand_over(nullptr);
    if (!woken) return 0;
    char probe;
    if (recv(handle_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // The balancer's own connection ended with nothing after its header: a health check, and a
    // good one. Not a failure, and not worth a line.
    settle();
    state_ = reader_state::done;
    return -1;
}

int proxy_header_reader::hand_over(const proxy_protocol::endpoints* client) {
    state_ = reader_state::done;
    settle();  // the balancer's part is done; the client counts from now on
    std::string source = client ? address_text(*this, client->source) : source_;
    if (peers_->admit(source) != pending_peers::verdict::admitted || selectors().empty()) return -1;
    int handle = release_handle();
    open_client(*this, *selectors().front(), data_, handle, login_, context_, *peers_, source, client);
    return -1;
}

int proxy_header_reader::refuse(const std::string& line, metrics::failure why) {
    report(*this, "%s", line.c_str());
    metrics::process().count(why);
    state_ = reader_state::done;
    return -1;
}

}  // namespace orv
