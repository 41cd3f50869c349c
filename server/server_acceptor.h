// server_acceptor: orvserver's listening socket on the session's bindaddr and port. Every
// accepted connection becomes a client_end (TLS in the server role) in a pair of its own; the
// client_end opens the service end once it knows what the connection is for. A connection from a
// balancer the session trusts to send a PROXY header (`acceptproxy`) first goes through a
// proxy_header_reader, which makes the client_end once the header has named the client.
// Listening, the backlog, the pause when descriptors run out and `multicall` are main_acceptor's.
#pragma once

#include <memory>
#include <string>

#include "agent/main_acceptor.h"
#include "net/proxy_protocol.h"

namespace orv {

class selector;
struct server_context;

// Makes the client end of an accepted connection (owning `handle` from then on, closing it when
// that fails, after the message), registered with `sel` in a pair of its own; until it proves
// itself it counts against `source` (its address as pending_peers counts it) in `peers`.
// `stated`: the ends a trusted balancer's PROXY header named (null: the connection's own).
void open_client(const reporter& parent, selector& sel, connection_data& data, int handle, const login_kind& login,
                 std::shared_ptr<server_context> context, pending_peers& peers, const std::string& source,
                 const proxy_protocol::endpoints* stated);

class server_acceptor : public main_acceptor {
public:
    server_acceptor(const reporter& parent, connection_data* data);
    ~server_acceptor() override;

    // The announcements made before a reload are honoured after it.
    void adopt(connection_data* data) override;
    void take_over(main_acceptor& old) override;

protected:
    void dispatch(int handle, const login_kind& login, const std::string& source) override;
    bool speaks_for_others(int handle) override;

private:
    std::shared_ptr<server_context> context_;
};

}  // namespace orv
