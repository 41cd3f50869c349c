// The order of FTP replies: which command each reply answers, and when the agent's own answers
// go out. Each row is a script of a control connection and the trace it must give.
#include "parsers/ftp_replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::ftp {
namespace {

// Script lines: "> TEXT" a command sent on, "! TEXT" an answer made here, "< TEXT" a line from the
// server. The trace has one word per "!" (now, or held) and per "<": "-" for a line that completes
// no final reply, "F" for a final reply, "P" for a final 227/229 answering PASV/EPSV with its
// address (P? when the address does not decode); then, in brackets, the answers that became due.
std::string run(const std::vector<std::string>& script, std::vector<host_port>* passives = nullptr) {
    reply_order order;
    std::string trace;
    for (const std::string& step : script) {
        std::string text = step.substr(2) + "\r\n";
        if (!trace.empty()) trace += ' ';
        if (step[0] == '>') {
            order.command_sent(parse_command(text).verb);
            trace.pop_back();
        } else if (step[0] == '!') {
            trace += order.answered_here(text) ? "now" : "held";
        } else {
            reply_order::step s = order.reply_line(text);
            trace += !s.final ? "-" : !s.answers_passive ? "F" : s.passive ? "P" : "P?";
            if (s.passive && passives) passives->push_back(*s.passive);
            std::string due = order.take_due();
            EXPECT_TRUE(s.final || due.empty()) << "answers became due after a line that answered nothing";
            for (size_t at; (at = due.find("\r\n")) != std::string::npos;) due.replace(at, 2, "|");
            if (!due.empty()) trace += "[" + due + "]";
        }
    }
    return trace;
}

TEST(reply_order, matches_replies_to_commands_in_order) {
    const std::string pasv_227 = "< 227 Entering Passive Mode (127,0,0,1,4,1).";
    struct row {
        const char* what;
        std::vector<std::string> script;
        const char* trace;
    };
    const row table[] = {
        {"greeting, then one command", {"< 220 hi", "> NOOP", "< 200 ok"}, "F F"},
        {"a 120 before the greeting", {"< 120 soon", "< 220 hi"}, "- F"},
        // The fault this order mends: the 200 to TYPE was taken as the answer to PASV.
        {"TYPE and PASV sent together", {"< 220 hi", "> TYPE I", "> PASV", "< 200 Type set", pasv_227}, "F F P"},
        {"preliminary replies answer nothing",
         {"< 220 hi", "> RETR f", "> PASV", "< 150 opening", "< 226 done", pasv_227},
         "F - F P"},
        {"a multi-line reply counts once, and a 227 line inside it is text",
         {"< 220 hi", "> PASV", "< 211-status", "< 227 Entering Passive Mode (10,0,0,1,1,1).", "< 211 end", pasv_227},
         "F - - F -"},
        {"a multi-line 227 announces from its closing line",
         {"< 220 hi", "> PASV", "< 227-here it is", pasv_227},
         "F - P"},
        {"a closing line with another code is text", {"< 220", "> NOOP", "< 200-a", "< 201 b", "< 200 c"}, "F - - F"},
        {"the code alone closes a reply", {"< 220", "> NOOP", "< 200"}, "F F"},
        {"a line without a code is ignored", {"< 220", "> NOOP", "< hello", "< 200 ok"}, "F - F"},
        {"a 421 nobody asked for answers nothing", {"< 220 hi", "< 421 timeout"}, "F -"},
        {"a 227 answering another command announces nothing", {"< 220 hi", "> NOOP", pasv_227}, "F F"},
        {"a refused PASV, then EPSV",
         {"< 220 hi", "> PASV", "< 500 no", "> EPSV", "< 229 Entering Extended Passive Mode (|||2000|)"},
         "F F P"},
        {"an undecodable 227 still answers", {"< 220 hi", "> PASV", "< 227 garbage"}, "F P?"},
        {"answers made here wait their turn",
         {"< 220 hi", "> NOOP", "! 501 bad", "> PASV", "! 501 worse", "< 200 ok", pasv_227},
         "F held held F[501 bad|] P[501 worse|]"},
        {"two answers in a row go together",
         {"< 220 hi", "> NOOP", "! 501 a", "! 522 b", "< 200 ok"},
         "F held held F[501 a|522 b|]"},
        {"with nothing awaited an answer goes at once", {"< 220 hi", "! 501 bad"}, "F now"},
        {"before the greeting an answer waits for it", {"! 501 bad", "< 220 hi"}, "held F[501 bad|]"},
        {"a reply after the answers made here is unasked",
         {"< 220", "> NOOP", "! 501 x", "< 200 a", "< 200 b"},
         "F held F[501 x|] -"},
    };
    for (const row& r : table) EXPECT_EQ(run(r.script), r.trace) << r.what;
}

TEST(reply_order, passive_addresses_come_from_the_reply_that_answers) {
    std::vector<host_port> got;
    run({"< 220", "> PASV", "> EPSV", "< 227 Entering Passive Mode (10,1,2,3,4,1).",
         "< 229 Entering Extended Passive Mode (|||2000|)"},
        &got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (host_port{0x0A010203, 1025}));
    EXPECT_EQ(got[1], (host_port{0, 2000}));
}

TEST(reply_order, bounded) {
    reply_order order;  // awaits the greeting: one
    for (size_t i = 1; i < reply_order::max_awaiting; ++i) {
        EXPECT_FALSE(order.full()) << i;
        order.command_sent(command_verb::other);
    }
    EXPECT_TRUE(order.full());
    EXPECT_EQ(order.awaiting(), reply_order::max_awaiting);
    EXPECT_TRUE(order.reply_line("220 hi\r\n").final);
    EXPECT_FALSE(order.full());
}

}  // namespace
}  // namespace orv::ftp
