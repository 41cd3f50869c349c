// announcing_service_end: orvserver's end toward a Progress broker or an Oracle listener on a
// control connection. It relays the service's bytes unchanged and at once (the client's agent
// rewrites them), and reads a copy of the first response (first_response_reader, which judges it
// exactly as the client's agent does): a broker's port message or a listener's redirect is
// recorded as an announcement for the client that receives it, so that the data connection the
// client's agent then opens is honoured. Nothing after the first response is examined: later
// bytes may be the service's answers to the client, which could carry any text the client chose.
#pragma once

#include <memory>
#include <string>

#include "agent/login.h"
#include "agent/relaysocket.h"
#include "net/rwbuf.h"
#include "parsers/first_response.h"

namespace orv {

struct control_link;
struct server_context;

class announcing_service_end : public relaysocket {
public:
    // Connects when its creator starts it (start_connect_to). `protocol` is progress or oracle.
    announcing_service_end(const reporter& parent, connection_data& data, login_protocol protocol,
                           std::shared_ptr<server_context> context, std::shared_ptr<control_link> control);

    int handle_events(int readable, int writable, int error) override;

protected:
    rwbuf* read_target() override;
    int on_input() override;

private:
    // Records the announcement the first response made, if any.
    void announce();

    login_protocol protocol_;
    std::shared_ptr<server_context> context_;
    std::shared_ptr<control_link> control_;
    first_response_reader reader_;  // its verdict is wait until the first response is judged
    rwbuf fresh_;                   // while waiting: the bytes just read, before they go to the partner
};

}  // namespace orv
