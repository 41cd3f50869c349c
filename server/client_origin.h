// client_origin: who a control connection's client is, as orvserver passes it on to the service:
// its address and the address it reached (a trusted balancer's PROXY header replaces the
// connection's own), what its TLS connection tells of it, and the source address its partner
// entry gives our connections to the service. Made once by the client end after the partner
// check; shared by the ends of the control connection and by the announcements it makes, so that
// its data connections carry the same client (they may come after the control connection ended).
#pragma once

#include <optional>
#include <string>

#include <sys/socket.h>

#include "net/proxy_protocol.h"

namespace orv {

struct client_origin {
    proxy_protocol::endpoints ends;
    // Filled when the service gets version 2 headers; empty otherwise.
    proxy_protocol::identity identity;
    // The partner entry's source address, and how a line names it ("the source address of
    // partner /O=Acme/CN=alice"); none: the system chooses.
    std::optional<sockaddr_storage> source;
    std::string source_what;
};

}  // namespace orv
