/*
 * Relays the FTP server's replies to the client end unchanged, matching each line against the
 * reply order shared through control_. on_input splits the input into lines and forwards each one.
 * After each final reply it appends the client end's own answers that are now due. watch_reply
 * registers the passive address of any reply that answers a PASV or EPSV.
 */
#include "server/ftp_reply_end.h"

#include "net/inetaddr.h"
#include "parsers/ftp_replies.h"
#include "parsers/ftp_text.h"
#include "server/client_end.h"
#include "server/server_context.h"

namespace orv {

ftp_reply_end::ftp_reply_end(const reporter& parent, connection_data& data, std::shared_ptr<server_context> context,
                             std::shared_ptr<control_link> control)
    : reporter(parent), relaysocket(parent, data, control_channel_header(), nullptr, "ftp server"),
      context_(std::move(context)), control_(std::move(control)), lines_(parent) {}

int ftp_reply_end::handle_events(int readable, int writable, int error) {
    // The base's own handling runs first, and a nonzero result ends the cycle before any relaying.
    int result = relaysocket::handle_events(readable, writable, error);
    if (result != 0) return result;
    return relay(readable, writable, error);
}

// Replies gather in lines_ only while a partner exists to pass them to.
rwbuf* ftp_reply_end::read_target() { return partner() ? &lines_ : nullptr; }

bool ftp_reply_end::watch_reply(std::string_view line) {
    ftp::reply_order::step answer = control_->replies.reply_line(line);
    // An announcement is made only when the reply answers a passive command and its address
    // parsed, and it is counted only if the registry accepts it.
    if (answer.answers_passive && answer.passive &&
        context_->registry.announce(control_->control, data_mode::passive, answer.passive->address,
                                    answer.passive->port, now_ms(), context_->lifetime_ms))
        count_announcement(login_protocol::ftp, metrics::announcement_outcome::made);
    return answer.final;
}

int ftp_reply_end::on_input() {
    relaysocket* to = partner();
    bool answered = false;
    while (to && !lines_.empty()) {
        std::string_view held(lines_.bytes(), static_cast<size_t>(lines_.length()));
        ftp::line_take t = ftp::next_line(held, input_done());
        // An unfinished line waits here for more bytes.
        if (t.status == ftp::line_status::need_more) break;
        std::string_view bytes = held.substr(0, t.length);
        bool final = false;
        if (t.status == ftp::line_status::line) {
            if (!rest_of_long_line_) final = watch_reply(bytes);
            rest_of_long_line_ = false;
        } else if (t.status == ftp::line_status::too_long) {
            // An overlong reply line is passed on unread but for its code, which still answers
            // a command. The rest of a long line that has not ended yet is not read either.
            if (!rest_of_long_line_) final = watch_reply(bytes.substr(0, 4));
            // This stays set while the overlong line's end is still to come, so its later pieces
            // are forwarded without being matched again.
            rest_of_long_line_ = ftp::complete_line_length(bytes) != bytes.size();
        }  // the last bytes of the stream, unfinished: passed on, not read
        to->partner_input().append(bytes.data(), static_cast<int>(bytes.size()));
        lines_.consume(static_cast<int>(t.length));
        if (!final) continue;
        answered = true;
        std::string due = control_->replies.take_due();
        to->partner_input().append(due.data(), static_cast<int>(due.size()));
    }
    if (!to) return 0;
    to->push();
    if (answered) {
        // A client end partner is told once per pass that held command lines may go on.
        if (auto* client = dynamic_cast<client_end*>(to)) client->replies_answered();
    }
    return 0;
}

}  // namespace orv
