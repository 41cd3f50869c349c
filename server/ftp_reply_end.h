// ftp_reply_end: orvserver's end toward the FTP server on a control connection. It relays the
// server's replies unchanged (the client's agent rewrites them), line by line, and matches them
// to the client's commands in order (ftp::reply_order, shared with the client end): a 227 or 229
// reply that answers a PASV or EPSV of the client is recorded as an announcement of the passive
// data connection it names, (S, Q) for 227, (0, Q) for 229; any other reply announces nothing,
// whatever it looks like. Behind each final reply go the client end's own answers whose turn has
// come.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/relaysocket.h"
#include "net/rwbuf.h"

namespace orv {

struct control_link;
struct server_context;

class ftp_reply_end : public relaysocket {
public:
    // Connects when its creator starts it (start_connect_to).
    ftp_reply_end(const reporter& parent, connection_data& data, std::shared_ptr<server_context> context,
                  std::shared_ptr<control_link> control);

    int handle_events(int readable, int writable, int error) override;

protected:
    rwbuf* read_target() override;
    int on_input() override;

private:
    // Matches one reply line (or the first bytes of a long one) and announces what it answers;
    // true when it completed a final reply.
    bool watch_reply(std::string_view line);

    std::shared_ptr<server_context> context_;
    std::shared_ptr<control_link> control_;
    rwbuf lines_;
    bool rest_of_long_line_ = false;
};

}  // namespace orv
