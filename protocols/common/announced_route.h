// announced_route: the client agent's side of a connection a Progress broker or an Oracle
// listener announced on a control connection. A rendezvous listens for the client program where
// it reached the announcing connection,
// and a TLS end to the far agent carries a data header naming the announced address and port.
// The two are partners and a pair of their own: they outlive the control connection, since the
// client program may close it before it follows the announcement.
//
// The far agent honours an announcement only for a data connection that reached it while the
// announcing control connection was live. So while the route's TLS end sets up, the announcing
// end reads nothing more from the client program (whose end of stream would end the control
// connection): once the handshake is done the far agent has the data connection, whatever the
// client program does next. The route_setup between them says when.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/channel_header.h"

namespace orv {

class clientaccept;
class relaysocket;

// Shared by a route's TLS end and its announcing end; either may go first.
struct route_setup {
    relaysocket* announcer = nullptr;  // told when the set-up is over; cleared when it goes
    bool over = false;                 // handshake done, or the TLS end gone
};

class announced_route {
public:
    // Binds the rendezvous (not registered yet). On failure `ok()` is false and the message has
    // been reported: `failure` when it cannot be allocated, "unable to bind" otherwise.
    announced_route(relaysocket& announcer, const char* rendezvous_type, const char* failure);
    // Drops the rendezvous unless open() has handed it to the selector.
    ~announced_route();
    announced_route(const announced_route&) = delete;
    announced_route& operator=(const announced_route&) = delete;

    bool ok() const { return rendezvous_ != nullptr; }
    // The rendezvous port, host order.
    uint16_t port() const;

    // Creates the TLS end with `header`, registers both ends, pairs them and logs the pair's
    // connect line. False after "system error. unable to create clientfwd socket" (the
    // rendezvous is dropped then). The TLS end's set-up is tracked by the result's `setup`.
    bool open(const channel_header& header);
    // After open(): the set-up of its TLS end, for the announcer to wait on.
    std::shared_ptr<route_setup> setup() const { return setup_; }

private:
    relaysocket& announcer_;
    clientaccept* rendezvous_ = nullptr;
    std::shared_ptr<route_setup> setup_;
};

}  // namespace orv
