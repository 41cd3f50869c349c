#include "protocols/common/clientfwd.h"

namespace orv {

namespace {

const endpoint* far_agent_of(relaysocket& control) {
    auto* ssl = dynamic_cast<sslrelaysocket*>(control.partner());
    return ssl ? ssl->far_agent() : nullptr;
}

}  // namespace

clientfwd::clientfwd(const reporter& parent, relaysocket& control, const channel_header& header, const char* type)
    : reporter(parent), stdssl(parent, control.data(), header, far_agent_of(control)) {
    set_type(type);
    // Queued before anything can be relayed, so the header precedes every client byte.
    if (ok() && !queue_header()) clear_ok();
}

clientfwd::~clientfwd() { setup_over(); }

int clientfwd::established() {
    // The far agent has accepted the connection: its arrival precedes the control connection's end.
    setup_over();
    return stdssl::established();
}

void clientfwd::setup_over() {
    if (!setup_) return;
    setup_->over = true;
    if (setup_->announcer) setup_->announcer->request_update();
    setup_.reset();
}

}  // namespace orv
