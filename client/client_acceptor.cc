/*
 * Builds the client's acceptor. Each connection handed to dispatch gets two ends: a plain end
 * chosen by the login's protocol, and a stdssl end toward the far agent. Both ends go to
 * open_relayed on the first selector. On a reload, adopt and take_over retire the link pool of the
 * session being replaced, and serving starts the link pool of the current session. client_program
 * bundles the usage printer, the client role, the acceptor factory and the far-agent-set factory
 * for the shared start-up.
 */
#include "client/client_acceptor.h"

#include <cstdio>
#include <new>

#include <unistd.h>

#include "agent/connection_data.h"
#include "agent/forwarder.h"
#include "agent/login.h"
#include "agent/pair.h"
#include "agent/program.h"
#include "agent/simpledata.h"
#include "faragent/far_agents.h"
#include "faragent/link_pool.h"
#include "faragent/stdssl.h"
#include "net/selector.h"
#include "protocols/ftp/ftp_c_proto.h"
#include "protocols/oracle/oracle_c_proto.h"
#include "protocols/progress/progress_c_proto.h"

namespace orv {

namespace {

// The plain end over an accepted handle, by the login's protocol; null when out of memory.
relaysocket* new_plain_end(const reporter& parent, connection_data& data, int handle, const channel_header& header,
                           login_protocol protocol) {
    // Nothrow new yields null on allocation failure, which the caller reports and treats as a
    // failed end.
    switch (protocol) {
        case login_protocol::plain: return new (std::nothrow) simpledata(parent, data, handle, header);
        case login_protocol::ftp: return new (std::nothrow) ftp_c_proto(parent, data, handle, header);
        case login_protocol::progress: return new (std::nothrow) progress_c_proto(parent, data, handle, header);
        case login_protocol::oracle: return new (std::nothrow) oracle_c_proto(parent, data, handle, header);
    }
    // Reached only for a protocol value outside the four listed cases.
    return nullptr;
}

void client_usage() {
    std::fprintf(stderr, "Orvane client forwarder version %s\n", agent_version_text);
    std::fputs(
        "===============================================\n"
        "orvclient [-p <password>] [-d] -f <conffile> <session name>\n"
        "-d -- daemon mode\n"
        "\n"
        "In order to use HTTPS proxy set the environment variables:\n"
        "ORV_PROXY -- name or IP address of the proxy\n"
        "ORV_PROXYPORT -- TCP port of the HTTPS proxy\n"
        "ORV_DIRECT -- list of the directly accessible servers\n"
        "              (seprator is ;)\n",
        stderr);
}

// Stored in the program description as the acceptor factory; null when allocation fails.
main_acceptor* make_client_acceptor(const reporter& parent, connection_data* data) {
    return new (std::nothrow) client_acceptor(parent, data);
}

}  // namespace

client_acceptor::client_acceptor(const reporter& parent, connection_data* data)
    : reporter(parent), main_acceptor(parent, data) {}

// The pool is retired before the base adopt runs, because afterwards data() already returns next.
// Adopting the same data again leaves its links running.
void client_acceptor::adopt(connection_data* next) {
    connection_data* before = data();
    if (before != next)
        if (link_pool* links = far_agents_of(*before).links()) links->retire();
    main_acceptor::adopt(next);
}

// The base takes over first. The dynamic_cast is null when old is another kind of acceptor, and
// then no pool is retired.
void client_acceptor::take_over(main_acceptor& old) {
    main_acceptor::take_over(old);
    auto* before = dynamic_cast<client_acceptor*>(&old);
    if (before && before->data() != data())
        if (link_pool* links = far_agents_of(*before->data()).links()) links->retire();
}

void client_acceptor::serving() {
    // Links start on the front selector, the same one dispatch relays through; with no selector
    // nothing starts.
    if (selectors().empty()) return;
    if (link_pool* links = far_agents_of(*data()).links()) links->start(*this, *selectors().front(), *data());
}

void client_acceptor::dispatch(int handle, const login_kind& login, const std::string& source) {
    // One header is shared by both ends of the pair.
    channel_header header = control_channel_header();
    relaysocket* plain = new_plain_end(*this, *data(), handle, header, login.protocol);
    if (!plain) {
        report(*this, "out of memory\n");
        ::close(handle);
    }
    stdssl* ssl = new (std::nothrow) stdssl(*this, *data(), header);
    if (!ssl) report(*this, "out of memory\n");
    // When the login sends a header first, failing to queue it marks the ssl end not ok, so the
    // check below discards both ends.
    if (ssl && login.sends_header && !ssl->queue_header()) ssl->clear_ok();

    // Any missing or failed end, or no selector at all, discards both; deleting a null end does
    // nothing.
    if (!plain || !ssl || !plain->ok() || !ssl->ok() || selectors().empty()) {
        report(*this, "%s", login.pair_failure);
        delete plain;
        delete ssl;
        return;
    }
    // Until its tunnel is up the local connection counts against its address (every local user
    // is 127.0.0.1, but a wider bindaddr lets others in); its lines are never held back, since
    // they are about the far agent.
    plain->hold_pending(pending(), source, false);
    open_relayed(*selectors().front(), plain, ssl);
}

const agent_program& client_program() {
    // A function-local static, built once on the first call and shared afterwards.
    static const agent_program program{client_usage, connection_role::client, true, make_client_acceptor,
                                       make_far_agent_set};
    return program;
}

}  // namespace orv
