/*
 * Builds the end toward the far agent that passes bytes unchanged: a link stream is chosen first,
 * and only without one does it connect and handshake on its own.
 */
#include "faragent/stdssl.h"

namespace orv {

// The link is chosen before the base is built, because sslrelaysocket takes the choice in its
// constructor.
stdssl::stdssl(const reporter& parent, connection_data& data, const channel_header& header, const endpoint* far_agent)
    : stdssl(parent, data, header, far_agent, choose_link(data, far_agent)) {}

stdssl::stdssl(const reporter& parent, connection_data& data, const channel_header& header, const endpoint* far_agent,
               const link_choice& choice)
    : reporter(parent), sslrelaysocket(parent, data, header, "stdssl", choice) {
    if (!choice.stream) connect_to_server(far_agent);
}

int stdssl::handle_events(int readable, int writable, int error) {
    int result = sslrelaysocket::handle_events(readable, writable, error);
    // A nonzero result from the base's handling ends this call before any relaying.
    if (result != 0) return result;
    return relay(readable, writable, error);
}

}  // namespace orv
