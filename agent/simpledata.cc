/*
 * Each constructor hands the parent reporter, the connection data and the channel header to
 * relaysocket under the label "simpledata"; the two that connect start only once the base reports
 * ok(), and the bare one leaves connecting to its creator. An event goes first to
 * relaysocket::handle_events, and relay moves bytes only when that returned 0.
 */
#include "agent/simpledata.h"

#include "net/inetaddr.h"

namespace orv {

simpledata::simpledata(const reporter& parent, connection_data& data, int handle, const channel_header& header)
    : reporter(parent), relaysocket(parent, data, handle, header, "simpledata") {}

simpledata::simpledata(const reporter& parent, connection_data& data, uint32_t addr_net, uint16_t port_net,
                       const channel_header& header)
    : reporter(parent), relaysocket(parent, data, header, nullptr, "simpledata") {
    if (ok()) start_connect(inetaddr(*this, addr_net, port_net), false);
}

simpledata::simpledata(const reporter& parent, connection_data& data, const char* host, uint16_t port_net,
                       const channel_header& header)
    : reporter(parent), relaysocket(parent, data, header, nullptr, "simpledata") {
    // A null host becomes empty text, and the port is turned to host order here (a port_net that
    // reads 80 in network order becomes 80), whereas the IPv4 constructor hands both values to
    // inetaddr still in network order.
    if (ok()) start_connect_to(host ? host : "", ntohs(port_net), false);
}

simpledata::simpledata(const reporter& parent, connection_data& data, const channel_header& header)
    : reporter(parent), relaysocket(parent, data, header, nullptr, "simpledata") {}

int simpledata::handle_events(int readable, int writable, int error) {
    int result = relaysocket::handle_events(readable, writable, error);
    // Any nonzero result from the base is passed back unchanged, and no bytes are relayed on that
    // event.
    if (result != 0) return result;
    return relay(readable, writable, error);
}

}  // namespace orv
