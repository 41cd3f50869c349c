/*
 * Opens a one-shot TCP listener on a port the system picks, then pairs the single connection it
 * accepts from the FTP server's address with a client end. Construction registers it in the shared
 * context under a fresh token and sets a deadline at the announcement's lifetime; the destructor
 * removes that entry. The state moves from listening to holding or done as the connection and the
 * client end arrive in either order. Running out of descriptors pauses accepting until a resume
 * time.
 */
#include "server/port_listener.h"

#include <cerrno>

#include <unistd.h>

#include "agent/main_acceptor.h"
#include "metrics/registry.h"
#include "net/inetaddr.h"
#include "server/client_end.h"
#include "server/server_context.h"

namespace orv {

port_listener::port_listener(const reporter& parent, std::shared_ptr<server_context> context, uint32_t local_net,
                             uint32_t service_net)
    : reporter(parent), socket(parent, AF_INET, SOCK_STREAM, 0), context_(std::move(context)),
      service_net_(service_net) {
    // When the base socket failed, token_ stays 0, so the destructor touches neither the listeners
    // map nor the registry.
    if (!ok()) return;
    inetaddr at(*this, local_net, 0);
    // Port 0 lets the system choose; a backlog of 1 is enough because only one connection is ever
    // taken.
    if (set_nonblocking(1) != 0 || bind(&at) != 0 || listen(1) != 0) {
        report(*this, "unable to listen for the FTP server's data connection\n");
        clear_ok();
        return;
    }
    std::unique_ptr<inetaddr> bound = local_address();
    if (!bound) {
        clear_ok();
        return;
    }
    // port_net is in network order; ntohs gives the host-order value port() returns.
    port_ = ntohs(bound->port_net());
    // Tokens start at 1, so a token of 0 always means the listener never registered.
    token_ = context_->next_token++;
    context_->listeners[token_] = this;
    // With the default lifetime of 30000 ms, a listener made at 1000 expires at 31000.
    expires_ms_ = now_ms() + context_->lifetime_ms;
    set_deadline(expires_ms_);
}

port_listener::~port_listener() {
    if (token_) {
        context_->listeners.erase(token_);
        context_->registry.withdraw(token_);
    }
    // The waiting end must stop pointing at this listener once it is destroyed.
    if (waiter_) waiter_->listener_gone();
    if (held_ >= 0) ::close(held_);
}

void port_listener::finish() {
    state_ = listener_state::done;
    set_deadline(now_ms());  // the selector calls once more, and the listener ends
}

void port_listener::shut(const char* why) {
    // Shutting again changes nothing, so the registry is withdrawn only once.
    if (state_ == listener_state::done) return;
    context_->registry.withdraw(token_);
    if (waiter_) {
        // waiter_ is cleared before abandon, so the destructor will not also call listener_gone on
        // an end already abandoned.
        client_end* end = waiter_;
        waiter_ = nullptr;
        end->abandon(why);
    }
    finish();
}

void port_listener::arm() {
    // For example, paused with resume_ms_ 5000 and expires_ms_ 9000, it wakes at 5000; if expiry
    // came first, it would wake at expiry.
    set_deadline(state_ == listener_state::paused && resume_ms_ < expires_ms_ ? resume_ms_ : expires_ms_);
}

void port_listener::offer(client_end* end) {
    if (state_ == listener_state::holding) {
        // Clearing held_ moves ownership of the handle to join, so the destructor will not close
        // it.
        int handle = held_;
        held_ = -1;
        finish();
        end->join(handle);
        return;
    }
    waiter_ = end;
}

void port_listener::forget(client_end* end) {
    if (waiter_ == end) waiter_ = nullptr;
}

int port_listener::wants_events(int* read, int* write, int* error) {
    *read = state_ == listener_state::listening ? 1 : 0;
    *write = 0;
    *error = 0;
    return handle_ >= 0 ? 1 : 0;
}

int port_listener::handle_events(int readable, int, int) {
    if (state_ == listener_state::done) return -1;
    if (now_ms() >= expires_ms_) {
        if (waiter_) {
            client_end* end = waiter_;
            waiter_ = nullptr;
            end->abandon("the FTP server did not open its data connection in time");
        }
        return -1;
    }
    if (state_ == listener_state::paused) {
        // A wake-up before the pause ends does nothing more.
        if (now_ms() < resume_ms_) return 0;
        // The pause is over: try again at once (a failure now stays quiet until one succeeds).
        state_ = listener_state::listening;
        quiet_failures_ = true;
        // Forced so that the accept is tried now, without waiting for a read event.
        readable = 1;
        arm();
    }
    if (!readable || state_ != listener_state::listening) return 0;
    int handle = accept(false);
    if (handle < 0) return accept_failed(errno);
    quiet_failures_ = false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Only the IPv4 address is compared, in network order; any source port is accepted.
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_addr.s_addr != service_net_) {
        // Somebody else found the port: only the FTP server may use it.
        inetaddr who(*this, reinterpret_cast<const sockaddr*>(&peer));
        report(*this, "refused data connection to the FTP listener from %s\n", who.text().c_str());
        ::close(handle);
        return 0;
    }
    if (!waiter_) {
        // The connection waits here until offer brings a client end.
        held_ = handle;
        state_ = listener_state::holding;
        return 0;
    }
    client_end* end = waiter_;
    waiter_ = nullptr;
    // Done with -1 ends the listener; join now owns the handle.
    state_ = listener_state::done;
    end->join(handle);
    return -1;
}

int port_listener::accept_failed(int error) {
    // Other errors, such as a connection that went away before it was taken, leave the listener
    // listening.
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return 0;
    if (!quiet_failures_) {
        report_sockerr(*this, "accept failed", error);
        metrics::process().count(metrics::failure::out_of_descriptors);
    }
    quiet_failures_ = true;
    // The FTP server's connection stays in the backlog until a descriptor is free.
    state_ = listener_state::paused;
    // The pause length is the same one the main acceptor uses.
    resume_ms_ = now_ms() + main_acceptor::pause_ms;
    arm();
    return 0;
}

}  // namespace orv
