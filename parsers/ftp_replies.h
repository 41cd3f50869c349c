// reply_order: which command each FTP reply answers, on one control connection. No sockets; both
// agents keep one per control connection.
//
// A client may send several commands before the first reply comes (pipelining: lftp with
// ftp:sync-mode off sends "TYPE I" and "PASV" in one write). The server answers them in the
// order sent: any number of preliminary replies (1xx) and then one final reply (2xx to 5xx) per
// command. A reply of several lines ("227-text" ... "227 text") counts once, when its closing
// line has come; the lines between are text, whatever they look like. The greeting is the
// connection's first reply and answers no command (a 120 may precede its 220). A final reply that
// nothing awaits (a 421 the server sends before it closes, say) answers nothing.
//
// An agent that answers a command itself (a refused PORT) does not send that answer at once when
// earlier commands still await their replies: it waits in the order, behind them, so that the
// client reads its replies in the order of its commands.
//
//   awaiting:  [greeting] [TYPE] [PASV] [answered here: "501 ..."] [RETR]
//               front ------------------------------------------> newest
//   a final reply pops the front; answers made here leave as soon as they are at the front.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "parsers/ftp_text.h"

namespace orv::ftp {

class reply_order {
public:
    // The most commands that may await replies at once; an agent reads no further command from
    // the client while this many do (a client that never reads its replies cannot make the
    // agent's memory grow).
    static constexpr std::size_t max_awaiting = 256;

    // What a reply line turned out to be.
    struct step {
        bool final = false;                // it completed a final reply that answered a command
        bool answers_passive = false;      // that reply is a 227 or 229 answering PASV or EPSV
        std::optional<host_port> passive;  // its address, when answers_passive and it decodes
    };

    reply_order() { awaiting_.push_back(entry{kind::greeting, {}}); }

    // A command line went on to the server.
    void command_sent(command_verb verb);
    // The agent answers a command itself with `reply` (whole lines, CR LF included). True: it may
    // go to the client now, nothing awaits a reply before it. False: it is kept, and take_due()
    // gives it back in its turn.
    bool answered_here(std::string reply);
    // One line from the server, with or without its CR LF (a line too long to keep may be given
    // by its first bytes: only its code counts then).
    step reply_line(std::string_view line);
    // The answers made here whose turn has come, in order, as one text (empty when none).
    std::string take_due();

    // Commands (and the greeting) still awaiting a reply, answers made here not yet due included.
    std::size_t awaiting() const { return awaiting_.size(); }
    bool full() const { return awaiting_.size() >= max_awaiting; }

private:
    enum class kind {
        greeting,      // the server's first reply
        passive,       // PASV or EPSV: its 227 or 229 announces a data connection
        other,         // any other command sent on
        answered_here  // answered by the agent: `text` goes to the client in its turn
    };
    struct entry {
        kind what;
        std::string text;
    };

    // The reply whose closing line is `line` (with code `code`) is complete.
    step complete(int code, std::string_view line);

    std::deque<entry> awaiting_;
    int open_multiline_ = -1;  // the code of a multi-line reply whose closing line has not come
};

}  // namespace orv::ftp
