#include "parsers/ftp_replies.h"

namespace orv::ftp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code a line opens with and what follows it: ' ' for a reply's last (or only) line, '-' for
// the first line of several; a line of the three digits alone counts as a last line too. -1 for
// a line that opens with no code.
int code_of(std::string_view line, char& separator) {
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") line.remove_suffix(2);
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return -1;
    separator = line.size() == 3 ? ' ' : line[3];
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

void reply_order::command_sent(command_verb verb) {
    bool passive = verb == command_verb::pasv || verb == command_verb::epsv;
    awaiting_.push_back(entry{passive ? kind::passive : kind::other, {}});
}

bool reply_order::answered_here(std::string reply) {
    if (awaiting_.empty()) return true;
    awaiting_.push_back(entry{kind::answered_here, std::move(reply)});
    return false;
}

reply_order::step reply_order::reply_line(std::string_view line) {
    char separator = 0;
    int code = code_of(line, separator);
    if (open_multiline_ >= 0) {
        // Only "CODE " with the opening line's code closes it; the lines between are text.
        if (code != open_multiline_ || separator != ' ') return {};
        open_multiline_ = -1;
        return complete(code, line);
    }
    if (code < 0) return {};  // not a reply: a server should send none, and it answers nothing
    if (separator == '-') {
        open_multiline_ = code;
        return {};
    }
    if (separator != ' ') return {};
    return complete(code, line);
}

reply_order::step reply_order::complete(int code, std::string_view line) {
    // A preliminary reply comes before the final one of the same command, which still awaits it.
    if (code >= 100 && code < 200) return {};
    if (awaiting_.empty() || awaiting_.front().what == kind::answered_here) return {};  // nothing asked
    step s;
    s.final = true;
    if (awaiting_.front().what == kind::passive && (code == 227 || code == 229)) {
        s.answers_passive = true;
        s.passive = parse_reply(line).passive;
    }
    awaiting_.pop_front();
    return s;
}

std::string reply_order::take_due() {
    std::string due;
    while (!awaiting_.empty() && awaiting_.front().what == kind::answered_here) {
        due += awaiting_.front().text;
        awaiting_.pop_front();
    }
    return due;
}

}  // namespace orv::ftp
