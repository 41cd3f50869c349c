// proxy_header_reader: the first step of a connection from a balancer the session trusts to send a
// PROXY header (`acceptproxy`). It reads the header, and nothing past it (the TLS handshake that
// follows is the client end's), then hands the handle to a client end that takes the client the
// header names for its peer, so that the log, the caps on pending connections, the partner
// checks and what orvserver passes on to the service all see the client rather than the
// balancer. A header that is invalid, or not whole within the bound, closes the connection with
// a line; so does anything that is not a header at all (a trusted source must send one).
//
// Like the client end's wait for a whole first TLS record, the reader asks the kernel, through
// the socket's low-water mark (SO_RCVLOWAT), to wake it only once the header is all there, so
// that a header arriving in pieces costs the kernel's queue and no buffer of ours; it peeks at
// what has come and takes exactly the header's bytes. A version 2 header says its length in its
// first 16 bytes; a version 1 line is looked at again with each byte more.
//
// A LOCAL header (version 2) or UNKNOWN (version 1) is the balancer's own connection, a health
// check most often: the balancer's address stays the client's. One that ends with nothing after
// the header is a health check that succeeded, and is closed without a line.
//
// Until it has handed the handle over, the reader counts against the balancer's address among
// the acceptor's pending connections (it may be shed when descriptors run short); the client end
// then counts against the client's. The reader owns the handle until then, and the selector owns
// the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metrics/registry.h"
#include "agent/pending_peers.h"
#include "net/proxy_protocol.h"
#include "net/socket.h"

namespace orv {

class connection_data;
struct login_kind;
struct server_context;

class proxy_header_reader : public socket, private pending_peers::member {
public:
    enum class reader_state {
        reading,          // the header has not come whole yet
        awaiting_client,  // a LOCAL or UNKNOWN header came: the balancer's next byte, or its end
        done              // handed over, refused or shed: the selector destroys the reader
    };

    // Over an accepted handle from a balancer at `peer` (its address and port, as lines name
    // it); `source` is the address alone, as pending_peers counts it. The bound is the
    // silent-peer bound, or the session's inactivity timeout when that is shorter.
    proxy_header_reader(const reporter& parent, connection_data& data, int handle, const login_kind& login,
                        std::shared_ptr<server_context> context, std::shared_ptr<pending_peers> peers,
                        const std::string& source, std::string peer);
    ~proxy_header_reader() override;

    int handle_events(int readable, int writable, int error) override;
    int wants_events(int* read, int* write, int* error) override;
    reader_state state() const { return state_; }

private:
    void shed() override;
    // One look at what has come: reading goes on (0), or the reader is done (-1).
    int read_header(bool woken);
    int await_client(bool woken);
    // The header is in: the client end takes the handle over, counted against `client`'s
    // address (null: the balancer's own connection).
    int hand_over(const proxy_protocol::endpoints* client);
    // The kernel wakes the reader once `bytes` are queued (or the peer has ended).
    void wake_at(int bytes);
    // The connection closes after `line` (a full line, its end included), counted as `why`: -1.
    int refuse(const std::string& line, metrics::failure why);

    std::shared_ptr<void> keep_;  // the configuration reading `data_` belongs to
    connection_data& data_;
    const login_kind& login_;
    std::shared_ptr<server_context> context_;
    std::shared_ptr<pending_peers> peers_;
    std::string source_;  // the balancer's address, as pending_peers counts it
    std::string peer_;    // and with its port, as lines name it
    reader_state state_ = reader_state::reading;
    int low_water_ = 1;
    int bound_seconds_;
    int64_t due_ms_;
};

}  // namespace orv
