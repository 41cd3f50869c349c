// The order of an FTP control connection's replies as both agents keep it (ftp::reply_order), on
// a script of what passes: commands sent on, answers the agent makes itself, and reply lines from
// the server, any bytes. Every answer made here reaches the client exactly once, in the order
// the answers were made; a reply completes at most one awaited command, and a passive
// announcement comes only from a final 227 or 229.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "parsers/ftp_replies.h"

namespace {

using namespace orv::ftp;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orv::fuzz::input_reader in(data, size);
    reply_order order;
    std::string answered;   // every answer made here, in order
    std::string delivered;  // what went to the client of them: at once, or when due
    size_t commands = 0;
    size_t finals = 0;
    while (!in.empty()) {
        uint8_t op = in.byte();
        std::string text = in.until('\n');
        switch (op % 3) {
            case 0: {
                if (order.full()) break;  // an agent reads no command then
                size_t before = order.awaiting();
                order.command_sent(parse_command(text).verb);
                FUZZ_CHECK(order.awaiting() == before + 1);
                ++commands;
                break;
            }
            case 1: {
                std::string reply = text + "\r\n";
                answered += reply;
                if (order.answered_here(reply)) delivered += reply;
                break;
            }
            case 2: {
                size_t before = order.awaiting();
                reply_order::step s = order.reply_line(text);
                FUZZ_CHECK(order.awaiting() == before - (s.final ? 1 : 0));
                FUZZ_CHECK(!s.answers_passive || s.final);
                FUZZ_CHECK(!s.passive || s.answers_passive);
                if (s.answers_passive) FUZZ_CHECK(text.starts_with("227") || text.starts_with("229"));
                std::string due = order.take_due();
                FUZZ_CHECK(s.final || due.empty());
                delivered += due;
                finals += s.final ? 1 : 0;
                break;
            }
        }
        // What went out is the answers' own order, with nothing skipped or doubled.
        FUZZ_CHECK(answered.compare(0, delivered.size(), delivered) == 0);
        FUZZ_CHECK(finals <= commands + 1);
        FUZZ_CHECK(order.awaiting() <= reply_order::max_awaiting + answered.size());
    }
    return 0;
}
