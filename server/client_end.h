// client_end: orvserver's end of a relayed connection that faces the client: TLS in the server
// role over an accepted handle. After the handshake it checks the client certificate's subject
// against the partner list, reads the channel header when the session's login sends one,
// decides what the connection is (header_decision) and opens the service end: a connection to
// the service, to an announced passive data address, or the FTP server's connection to one of
// our listeners (joined). On Progress and Oracle control connections the service end watches the
// first response for an announcement. On an FTP control connection it also watches the client's
// command lines: PORT and EPRT are rewritten to name a listener of ours (one per control
// connection), and every command sent on is noted in the connection's reply order, so that a 227
// or 229 announces its data connection only when it answers a PASV or EPSV, and so that the
// answers the end makes itself reach the client in the order of its commands.
//
// What the service learns of the client: with the session's `sendproxy`, every connection to the
// service opens with a PROXY header naming the client (client_origin); a data connection names
// its control connection's client. A partner entry's source address is where every connection
// to the service for that partner comes from, data connections included.
//
// The connection log names the end as the client's agent names its side: "data connection" in a
// session without channel headers; in one with them "SSL connection" until the header says
// what it is, then "FTP control connection", "FTP data connection", "Progress client", "Oracle
// client" or, for Progress and Oracle, "data connection".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/login.h"
#include "agent/relaysocket.h"
#include "net/proxy_protocol.h"
#include "net/rwbuf.h"
#include "parsers/ftp_text.h"

namespace orv {

struct client_origin;
struct control_link;
struct server_context;

class client_end : public relaysocket {
public:
    // What the end does with the client's bytes once the TLS handshake (the base's set-up) has
    // completed; established() enters the first stage.
    enum class client_stage {
        reading_header,  // waiting for the 8-byte channel header
        awaiting_join,   // an active data connection waits for the FTP server's connection
        relaying,        // bytes pass unchanged to and from the service end
        ftp_control      // relaying, with the client's command lines watched and rewritten
    };

    // Over an accepted handle of a session whose login is `login` (which outlives the end).
    // `stated`: the ends a trusted balancer's PROXY header named (null: the connection's own).
    client_end(const reporter& parent, connection_data& data, int handle, const login_kind& login,
               std::shared_ptr<server_context> context, const proxy_protocol::endpoints* stated = nullptr);
    // Over a CONNECT stream of a client's link (server_links): the link's peer is the client.
    client_end(const reporter& parent, connection_data& data, relay_stream* stream, const login_kind& login,
               std::shared_ptr<server_context> context);
    ~client_end() override;

    int handle_events(int readable, int writable, int error) override;

    // Called by the listener this end waits for: relays between the client and `handle` (the FTP
    // server's data connection, owned from now on).
    void join(int handle);
    // Called by that listener when it gives up: the end closes with `why` in its message.
    void abandon(const char* why);
    // That listener is being destroyed.
    void listener_gone() { waiting_token_ = 0; }
    // Called by the service end of an FTP control connection when replies have answered
    // commands: command lines held back while too many awaited replies go on.
    void replies_answered();

    client_stage stage() const { return stage_; }

protected:
    int established() override;
    void setup_bound_passed() override;
    rwbuf* read_target() override;
    int on_input() override;

private:
    // -1 when the connection is to end (after its message).
    int take_header();
    // The handshake chose HTTP/2: the connection becomes a link (server_links) and this end
    // closes without a line of its own. -1 either way.
    int become_link();
    // Connects to the service for the client `origin`. `watch` says what the service end reads
    // in the service's bytes: plain for nothing (a data connection, or a session without
    // announcements), else the replies, port message or redirect that announce data connections.
    bool open_service(const std::string& host, uint16_t port_host, login_protocol watch,
                      const std::shared_ptr<const client_origin>& origin);
    // The service end for `watch`, not connecting yet.
    relaysocket* make_service_end(login_protocol watch);
    // Who the client is, once the partner check has chosen its entry.
    std::shared_ptr<const client_origin> make_origin(const std::string& partner_source);
    void attach_service(relaysocket* service);
    int pass_held_bytes();
    // The type label for a connection that opened with `h`.
    const char* type_for(const channel_header& h) const;
    int ftp_commands();
    // What becomes of one command line: `text` goes on to the server, or to the client as the
    // end's own answer (`to_client`).
    struct command_outcome {
        std::string text;
        bool to_client = false;
        ftp::command_verb verb = ftp::command_verb::other;
    };
    command_outcome ftp_command(std::string_view line);
    std::string rewrite_active(uint32_t address, uint16_t port, bool eprt);
    // Shuts the listener of this control connection's last PORT or EPRT, if any.
    void shut_listener(const char* why);

    const login_kind& login_;
    std::shared_ptr<server_context> context_;
    std::shared_ptr<control_link> control_;
    std::shared_ptr<const client_origin> origin_;
    // The address the client reached, as a trusted balancer's header named it (none: ours).
    std::optional<sockaddr_storage> stated_destination_;
    client_stage stage_ = client_stage::reading_header;
    rwbuf held_;  // the header, bytes that came before the service end, FTP command lines
    std::string identity_;
    uint64_t waiting_token_ = 0;
    const char* abandoned_ = nullptr;
    bool failed_ = false;  // ends at the next cycle; its message has been written
    uint64_t arrival_;     // its number among the connections accepted (server_context::arrivals)
};

}  // namespace orv
