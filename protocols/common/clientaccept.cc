/*
 * Implements the rendezvous. The constructor binds a listener on the address the control
 * connection arrived on, at a port the system picks, and enters the listening state. handle_events
 * accepts while the socket is readable and gives up once the deadline passes. accept_one closes
 * any connection not from the control peer. For the first connection from the peer it builds a
 * clientdata, hands over the partner, buffered far-agent bytes, pair slot and control membership,
 * and registers the new end. Refusal lines are capped, and the rest are summed up when it ends.
 */
#include "protocols/common/clientaccept.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <netinet/in.h>
#include <unistd.h>

#include "agent/connection_data.h"
#include "agent/pair.h"
#include "net/inetaddr.h"
#include "net/selector.h"
#include "protocols/common/clientdata.h"

namespace orv {

clientaccept::clientaccept(const reporter& parent, connection_data& data, const channel_header& header,
                           const inetaddr& at, const inetaddr& peer, const char* type)
    : reporter(parent), relaysocket(parent, data, header, nullptr, "clientaccept"), peer_host_(peer.dotted()) {
    set_type(type);
    if (!ok()) return;
    // Any free port on that address.
    sockaddr_storage any{};
    std::memcpy(&any, at.sockaddr_ptr(), static_cast<size_t>(at.length()));
    // The port is set to zero so that bind picks a free one; the family decides which sockaddr
    // layout holds it.
    if (any.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&any)->sin6_port = 0;
    else reinterpret_cast<sockaddr_in*>(&any)->sin_port = 0;
    inetaddr here(*this, reinterpret_cast<const sockaddr*>(&any));
    // An IPv6 address needs the handle reopened in that family before bind; if that fails, ok is
    // cleared without a message.
    if (here.family() == AF_INET6 && reopen(AF_INET6) != 0) {
        clear_ok();
        return;
    }
    std::unique_ptr<inetaddr> local;
    if (bind(&here) != 0 || listen(listen_backlog) != 0 || !(local = local_address())) {
        report(*this, "unable to bind\n");
        clear_ok();
        return;
    }
    // port_net is in network order; ntohs gives the host-order port that the 227 or 229 reply and
    // port() report.
    port_ = ntohs(local->port_net());
    // Replaces the connect bound of the base: the rendezvous waits for the client program
    // instead, for the session's accept_timeout (seconds, when above 0).
    enter(relay_state::listening);
}

int clientaccept::wants_events(int* read, int* write, int* error) {
    *write = 0;
    *read = state() == relay_state::listening ? 1 : 0;
    *error = *read;
    // It is interested only in reading and errors, and only while listening; once closed it asks
    // for nothing.
    return *read;
}

int clientaccept::handle_events(int readable, int, int error) {
    if (state() == relay_state::closed) return -1;
    if (readable || error) return accept_one();
    if (deadline_passed()) {
        report(*this, "client accept timeout\n");
        sum_up_refusals();
        return -1;
    }
    return 1;
}

clientdata* clientaccept::accepted_end(int handle) {
    auto* end = new (std::nothrow)
        clientdata(*this, data(), handle, header(), control() ? type_names::ftp_data : type_names::data_connection);
    if (!end) ::close(handle);
    return end;
}

bool clientaccept::from_control_peer(int handle) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    bool known = getpeername(handle, reinterpret_cast<sockaddr*>(&from), &length) == 0;
    inetaddr who(*this, known ? reinterpret_cast<const sockaddr*>(&from) : nullptr);
    // Hosts are compared as dotted text, so any source port from the peer's address passes.
    if (known && who.dotted() == peer_host_) return true;
    // With refusals_logged at 3, the fourth and fifth refusals write no line, and sum_up_refusals
    // later reports 2 more.
    if (++refused_ <= refusals_logged)
        report(*this, "%s refused a connection from %s: only %s, the control connection's peer, may connect\n", type(),
               known ? who.text().c_str() : "an unknown address", peer_host_.c_str());
    ::close(handle);
    return false;
}

void clientaccept::sum_up_refusals() {
    if (refused_ > refusals_logged)
        report(*this, "%s refused %d more connections from other addresses\n", type(), refused_ - refusals_logged);
    refused_ = 0;
}

int clientaccept::accept_one() {
    int handle = accept(false);
    if (handle < 0) {
        int error = errno;
        // The connection went away before it was taken: wait on for the next.
        if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR) return 1;
        report_sockerr(*this, "accept failed", error);
        report(*this, "error during accept\n");
        enter(relay_state::closed);
        sum_up_refusals();
        return -1;
    }
    // A refused handle is already closed; returning 1 keeps the rendezvous listening.
    if (!from_control_peer(handle)) return 1;
    // It closes before the handover, since it takes one connection only, even if building the end
    // fails below.
    enter(relay_state::closed);
    sum_up_refusals();
    clientdata* end = accepted_end(handle);
    if (!end || !end->ok() || selectors().empty()) {
        report(*this, "system error. unable to create clientdata socket\n");
        delete end;
        return -1;
    }
    relaysocket* fwd = partner();
    if (fwd) make_partners(end, fwd);
    // What the far agent sent before the FTP client came.
    if (!partner_input().empty()) {
        // Bytes the far agent sent early move to the new end, so none are lost when the rendezvous
        // goes.
        end->partner_input() += partner_input();
        partner_input().consume(partner_input().length());
    }
    if (class pair* p = get_pair()) {
        p->attach_client_side(end);
        p->log_connected();
    }
    if (data_connection_owner* owner = control()) {
        owner->member_replaced(this, end);
        end->set_control(owner);
        set_control(nullptr);
    }
    selectors().front()->add(end);
    if (fwd) {
        fwd->request_update();  // it may read again into the new end's buffer
        end->push();
    } else {
        end->drain_check();  // the far agent's side has gone already: deliver and end
    }
    // It returns -1 on success as well: the selector destroys the rendezvous, whose place the
    // accepted end now holds.
    return -1;
}

}  // namespace orv
