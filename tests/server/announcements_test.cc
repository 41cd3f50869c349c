// The announcement registry and the header decisions built on it: what a data header may open.
#include <gtest/gtest.h>

#include "server/announcements.h"
#include "server/header_decision.h"

using namespace orv;

namespace {

// Both identities come from subjects, so alice and bob differ though they share one host.
const std::string alice = client_identity("/O=T/CN=alice", "10.0.0.1:1000");
const std::string bob = client_identity("/O=T/CN=bob", "10.0.0.1:1001");
constexpr uint32_t addr_s = 0x7F000001;  // 127.0.0.1
// Every announcement here is made at time 0 with this lifetime, so a claim at lifetime + 1 is
// expired while one at 100 is not.
constexpr int64_t lifetime = 30000;

// The first flag of make_channel_header is false for every data header here; passive picks the
// kind, and a false one meets active announcements.
channel_header data_header(bool passive, uint32_t address, uint16_t port) {
    return make_channel_header(false, passive, address, port);
}

}  // namespace

// A subject wins when present; without one the identity is "address:" plus the host with the port
// cut, so connections from one host share it.
TEST(client_identity, subject_first_then_address_without_port) {
    EXPECT_EQ(client_identity("/CN=x", "1.2.3.4:5"), "subject:/CN=x");
    EXPECT_EQ(client_identity("", "1.2.3.4:5"), "address:1.2.3.4");
    EXPECT_EQ(client_identity("", "1.2.3.4:6"), client_identity("", "1.2.3.4:7"));
}

// One table: what is announced (and by whom, and what happened since) against what is claimed.
TEST(announcement_registry, claims) {
    // Connections arrive numbered; the control connection ends after `arrivals` of them.
    constexpr uint64_t arrivals = 7;
    // arrival is compared with the count given to close_control: with arrivals 7, connection 7 was
    // under way and may still claim, while connection 8 gets control_gone. An arrival under way
    // can still be expired.
    struct row {
        const char* name;
        bool announce;
        const std::string* announcer;
        bool close_control;
        int64_t claim_at;
        uint64_t arrival;  // the claiming data connection's number
        const std::string* claimer;
        data_mode claim_mode;
        uint16_t claim_port;
        claim_result expected;
    };
    const row table[] = {
        {"announced", true, &alice, false, 100, 9, &alice, data_mode::passive, 2121, claim_result::granted},
        {"unannounced", false, &alice, false, 100, 9, &alice, data_mode::passive, 2121, claim_result::not_announced},
        {"other port", true, &alice, false, 100, 9, &alice, data_mode::passive, 2122, claim_result::not_announced},
        {"other mode", true, &alice, false, 100, 9, &alice, data_mode::active, 2121, claim_result::not_announced},
        {"wrong client", true, &alice, false, 100, 9, &bob, data_mode::passive, 2121, claim_result::other_client},
        {"expired", true, &alice, false, lifetime + 1, 9, &alice, data_mode::passive, 2121, claim_result::expired},
        {"control gone before the data connection came", true, &alice, true, 100, arrivals + 1, &alice,
         data_mode::passive, 2121, claim_result::control_gone},
        {"data connection under way when the control connection ended", true, &alice, true, 100, arrivals, &alice,
         data_mode::passive, 2121, claim_result::granted},
        {"under way, but expired", true, &alice, true, lifetime + 1, arrivals, &alice, data_mode::passive, 2121,
         claim_result::expired},
    };
    for (const row& r : table) {
        announcement_registry reg;
        uint64_t control = reg.open_control(*r.announcer);
        if (r.announce) {
            ASSERT_TRUE(reg.announce(control, data_mode::passive, addr_s, 2121, 0, lifetime)) << r.name;
        }
        if (r.close_control) reg.close_control(control, arrivals);
        announcement got;
        EXPECT_EQ(reg.claim(*r.claimer, r.claim_mode, addr_s, r.claim_port, r.claim_at, r.arrival, &got), r.expected)
            << r.name;
        // A granted claim fills got, whose control is the id open_control returned.
        if (r.expected == claim_result::granted) {
            EXPECT_EQ(got.control, control) << r.name;
        }
    }
}

// A granted claim uses the announcement up, so the same claim again finds nothing. The last
// argument of announce comes back as the token, and a null output pointer is accepted.
TEST(announcement_registry, one_announcement_serves_one_connection) {
    announcement_registry reg;
    uint64_t c = reg.open_control(alice);
    ASSERT_TRUE(reg.announce(c, data_mode::active, addr_s, 40000, 0, lifetime, 7));
    announcement got;
    EXPECT_EQ(reg.claim(alice, data_mode::active, addr_s, 40000, 10, 1, &got), claim_result::granted);
    EXPECT_EQ(got.token, 7u);
    EXPECT_EQ(reg.claim(alice, data_mode::active, addr_s, 40000, 20, 1, &got), claim_result::not_announced);
    // Two announcements of the same target serve two connections.
    reg.announce(c, data_mode::passive, 0, 21000, 0, lifetime);
    // Identical announcements stay separate entries, one per connection.
    reg.announce(c, data_mode::passive, 0, 21000, 0, lifetime);
    EXPECT_EQ(reg.claim(alice, data_mode::passive, 0, 21000, 5, 1, nullptr), claim_result::granted);
    EXPECT_EQ(reg.claim(alice, data_mode::passive, 0, 21000, 5, 1, nullptr), claim_result::granted);
    EXPECT_EQ(reg.claim(alice, data_mode::passive, 0, 21000, 5, 1, nullptr), claim_result::not_announced);
}

// A claim by another identity reports other_client without using the entry, so the owner's later
// claim is still granted.
TEST(announcement_registry, another_clients_probe_leaves_the_announcement_for_its_owner) {
    announcement_registry reg;
    uint64_t c = reg.open_control(alice);
    reg.announce(c, data_mode::passive, addr_s, 2121, 0, lifetime);
    EXPECT_EQ(reg.claim(bob, data_mode::passive, addr_s, 2121, 1, 1, nullptr), claim_result::other_client);
    EXPECT_EQ(reg.claim(alice, data_mode::passive, addr_s, 2121, 2, 1, nullptr), claim_result::granted);
}

// announce fails for an id open_control never gave and for a closed one; withdraw removes the
// entry by the token given at announce time.
TEST(announcement_registry, unknown_or_closed_control_cannot_announce_and_withdraw_removes) {
    announcement_registry reg;
    EXPECT_FALSE(reg.announce(99, data_mode::passive, addr_s, 1, 0, lifetime));
    uint64_t c = reg.open_control(alice);
    reg.close_control(c, 0);
    EXPECT_FALSE(reg.announce(c, data_mode::passive, addr_s, 1, 0, lifetime));
    uint64_t d = reg.open_control(alice);
    reg.announce(d, data_mode::active, addr_s, 5, 0, lifetime, 3);
    reg.withdraw(3);
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_EQ(reg.claim(alice, data_mode::active, addr_s, 5, 1, 1, nullptr), claim_result::not_announced);
}

// The hundred entries of lifetime 1000 from time 0 are long expired when the next arrives at
// 120000, and only the new one remains.
TEST(announcement_registry, old_entries_are_dropped_as_new_ones_come) {
    announcement_registry reg;
    uint64_t c = reg.open_control(alice);
    for (int i = 0; i < 100; ++i) reg.announce(c, data_mode::passive, addr_s, static_cast<uint16_t>(i + 1), 0, 1000);
    reg.announce(c, data_mode::passive, addr_s, 999, 120000, 1000);
    EXPECT_EQ(reg.size(), 1u);
}

// The header decisions: control headers, data headers with and without announcements, address 0.
TEST(header_decision, table) {
    // announce, mode and address describe an announcement on port 2121 with token 11; host is
    // checked for connect_to and reason_part must appear in a refusal.
    struct row {
        const char* name;
        channel_header header;
        bool announce;
        data_mode mode;
        uint32_t address;
        header_action expected;
        const char* host;
        const char* reason_part;
    };
    // Passive address 0 is sent to the service host given to decide_header; an active header joins
    // the listener of a matching active announcement and does not use a passive one.
    const row table[] = {
        {"control", control_channel_header(), false, data_mode::passive, 0, header_action::open_control, "", ""},
        {"passive announced", data_header(true, addr_s, 2121), true, data_mode::passive, addr_s,
         header_action::connect_to, "127.0.0.1", ""},
        {"passive address 0 is the service host", data_header(true, 0, 2121), true, data_mode::passive, 0,
         header_action::connect_to, "ftp.example", ""},
        {"passive unannounced", data_header(true, addr_s, 5432), false, data_mode::passive, 0, header_action::refuse,
         "", "refused data connection from /O=T/CN=alice: 127.0.0.1:5432 was not announced"},
        {"active announced", data_header(false, 0x0A000001, 2121), true, data_mode::active, 0x0A000001,
         header_action::join_listener, "", ""},
        {"active header does not use a passive announcement", data_header(false, addr_s, 2121), true,
         data_mode::passive, addr_s, header_action::refuse, "", "was not announced"},
        {"active, nothing announced", make_channel_header(false, false, 0, 0), false, data_mode::passive, 0,
         header_action::refuse, "", "was not announced"},
    };
    for (const row& r : table) {
        announcement_registry reg;
        uint64_t c = reg.open_control(alice);
        if (r.announce) reg.announce(c, r.mode, r.address, 2121, 0, lifetime, 11);
        // Arguments after the header: identity, subject, service host, registry, time 100 and
        // arrival 1. A refusal names the subject and the address and port.
        header_decision d = decide_header(r.header, alice, "/O=T/CN=alice", "ftp.example", reg, 100, 1);
        EXPECT_EQ(d.action, r.expected) << r.name;
        if (r.expected == header_action::connect_to) {
            EXPECT_EQ(d.host, r.host) << r.name;
            EXPECT_EQ(d.port, 2121) << r.name;
        }
        if (r.expected == header_action::join_listener) {
            EXPECT_EQ(d.token, 11u) << r.name;
        }
        if (r.expected == header_action::refuse) {
            EXPECT_NE(d.reason.find(r.reason_part), std::string::npos) << d.reason;
        }
    }
    // A control header with its first byte set to 2, and a data header with its second byte set to
    // 7, are refused; the latter's reason names an invalid channel header.
    channel_header odd = control_channel_header();
    odd[0] = 2;
    announcement_registry reg;
    EXPECT_EQ(decide_header(odd, alice, "", "h", reg, 0, 1).action, header_action::refuse);
    channel_header odd_passive = data_header(false, 0, 1);
    odd_passive[1] = 7;
    header_decision d = decide_header(odd_passive, alice, "", "h", reg, 0, 1);
    EXPECT_EQ(d.action, header_action::refuse);
    EXPECT_NE(d.reason.find("invalid channel header"), std::string::npos);
}

// A Progress port message or an Oracle redirect ends with its control connection like any other
// announcement: the client's agent opens the data connection before the client program can close
// the control connection, so only a data connection that arrived before the end may claim it. A
// redirect to a host name is reached by that name.
TEST(announcement_registry, passive_announcements_end_with_their_control_connection) {
    // Closing c after four arrivals makes connection 5 late for both announce_passive entries and
    // the plain announce alike.
    announcement_registry reg;
    uint64_t c = reg.open_control(alice);
    ASSERT_TRUE(reg.announce_passive(c, 0, 1234, "", 0, lifetime));
    ASSERT_TRUE(reg.announce_passive(c, 0xFFFFFFFF, 1522, "db.example", 0, lifetime));
    reg.announce(c, data_mode::passive, addr_s, 2121, 0, lifetime);
    reg.close_control(c, 4);  // connections 1 to 4 had arrived
    EXPECT_EQ(reg.claim(alice, data_mode::passive, addr_s, 2121, 1, 5, nullptr), claim_result::control_gone);
    EXPECT_EQ(reg.claim(alice, data_mode::passive, 0, 1234, 1, 5, nullptr), claim_result::control_gone);
    // bob arrives in time yet still gets other_client.
    EXPECT_EQ(reg.claim(bob, data_mode::passive, 0xFFFFFFFF, 1522, 1, 4, nullptr), claim_result::other_client);
    // A later announcement of the ended control connection is not taken.
    EXPECT_FALSE(reg.announce_passive(c, 0, 1235, "", 1, lifetime));

    // The claim past the end of c becomes a refusal whose reason says so.
    header_decision late = decide_header(data_header(true, 0xFFFFFFFF, 1522), alice, "", "svc.example", reg, 1, 5);
    EXPECT_EQ(late.action, header_action::refuse);
    EXPECT_NE(late.reason.find("was announced on a control connection that has ended"), std::string::npos);

    // d announces the same target with a host name and closes after nine arrivals; connection 9 is
    // sent to db.example rather than the service host, while c's entry for that target stays past
    // its end.
    uint64_t d = reg.open_control(alice);
    ASSERT_TRUE(reg.announce_passive(d, 0xFFFFFFFF, 1522, "db.example", 0, lifetime));
    reg.close_control(d, 9);
    header_decision under_way = decide_header(data_header(true, 0xFFFFFFFF, 1522), alice, "", "svc.example", reg, 1, 9);
    EXPECT_EQ(under_way.action, header_action::connect_to);
    EXPECT_EQ(under_way.host, "db.example");
    EXPECT_EQ(under_way.port, 1522);
    // d's entry has served connection 9 and c's ended with c, so another claim is refused.
    EXPECT_EQ(decide_header(data_header(true, 0xFFFFFFFF, 1522), alice, "", "svc.example", reg, 2, 9).action,
              header_action::refuse);
}
