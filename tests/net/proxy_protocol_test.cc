// The PROXY protocol's header writer and reader: the exact bytes written for each version and
// family, a table of valid and invalid headers, every truncation of a valid header, oversized
// headers and TLVs, and what the writer writes read back by the reader. Also the network lists
// of `acceptproxy`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "net/network_list.h"
#include "net/proxy_protocol.h"

namespace orv {
namespace {

namespace pp = proxy_protocol;

// Tests the PROXY protocol writer and reader through small builders: address and ends make socket
// addresses from text, text renders what the reader returns, and v2 and tlv assemble version 2
// headers and their entries by hand. The writer's output is compared byte for byte with those
// builders and then read back. Reader tests run a table of valid and invalid headers, every prefix
// of some valid headers, and round trips with trailing bytes. Closing tests parse send modes and
// acceptproxy network lists and check list membership.
sockaddr_storage address(const char* host, uint16_t port) {
    sockaddr_storage a{};
    if (std::strchr(host, ':')) {
        auto& six = reinterpret_cast<sockaddr_in6&>(a);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, host, &six.sin6_addr), 1) << host;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(a);
        four.sin_family = AF_INET;
        four.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, host, &four.sin_addr), 1) << host;
    }
    return a;
}

pp::endpoints ends(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
    return pp::endpoints{address(src, sport), address(dst, dport)};
}

// "a.b.c.d:port" or "[addr]:port".
std::string text(const sockaddr_storage& a) {
    // INET6_ADDRSTRLEN also fits any IPv4 text.
    char buf[INET6_ADDRSTRLEN];
    if (a.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &six.sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(six.sin6_port));
    }
    // A family that is neither IPv6 nor IPv4 reads as "none"; the table below uses this text for
    // the ends of local headers.
    if (a.ss_family != AF_INET) return "none";
    const auto& four = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &four.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(four.sin_port));
}

// The length is given because the text holds a NUL byte, at which a plain C string would stop.
const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header from its command, family byte and tail (addresses and TLVs).
std::string v2(uint8_t command, uint8_t family, const std::string& tail) {
    // Sixteen fixed bytes: the 12-byte signature, the command byte, the family byte and a two-byte
    // big-endian length of the tail.
    std::string h = signature;
    h += static_cast<char>(command);
    h += static_cast<char>(family);
    h += static_cast<char>(tail.size() >> 8);
    h += static_cast<char>(tail.size() & 0xFF);
    return h + tail;
}

// One type byte, a two-byte big-endian length, then the value.
std::string tlv(uint8_t type, const std::string& value) {
    std::string t(1, static_cast<char>(type));
    t += static_cast<char>(value.size() >> 8);
    t += static_cast<char>(value.size() & 0xFF);
    return t + value;
}

// 10.1.2.3:1234 -> 192.0.2.7:443
const std::string ipv4_block("\x0a\x01\x02\x03\xc0\x00\x02\x07\x04\xd2\x01\xbb", 12);

std::string ipv6_block() {
    // Sixteen bytes of source address, sixteen of destination, then the two ports, two bytes each.
    std::string b(36, '\0');
    b[15] = 1;                   // ::1
    b[16] = 0x20, b[17] = 0x01;  // 2001:db8::7
    b[18] = 0x0d, b[19] = static_cast<char>(0xb8);
    b[31] = 7;
    b[32] = static_cast<char>(0xea), b[33] = 0x60;  // 60000
    b[34] = 0x01, b[35] = static_cast<char>(0xbb);  // 443
    return b;
}

TEST(proxy_protocol, writes_version_1) {
    struct {
        const char* what;
        pp::endpoints e;
        std::string line;
    } cases[] = {
        {"IPv4", ends("10.1.2.3", 1234, "192.0.2.7", 443), "PROXY TCP4 10.1.2.3 192.0.2.7 1234 443\r\n"},
        {"IPv6", ends("::1", 60000, "2001:db8::7", 443), "PROXY TCP6 ::1 2001:db8::7 60000 443\r\n"},
        {"IPv4-mapped counts as IPv4", ends("::ffff:127.0.0.2", 5, "::ffff:127.0.0.1", 6),
         "PROXY TCP4 127.0.0.2 127.0.0.1 5 6\r\n"},
        {"families that differ", ends("::1", 5, "127.0.0.1", 6), "PROXY UNKNOWN\r\n"},
        // Found by the fuzz target: one mapped end alone left the pair of two families.
        {"one end IPv4-mapped stays IPv6", ends("::ffff:127.0.0.2", 5, "::1", 6),
         "PROXY TCP6 ::ffff:127.0.0.2 ::1 5 6\r\n"},
    };
    for (const auto& c : cases) {
        // Starting from "kept" shows that write appends to out rather than replacing it.
        std::string out = "kept";
        pp::write(out, pp::version::v1, &c.e, nullptr);
        EXPECT_EQ(out, "kept" + c.line) << c.what;
        EXPECT_LE(c.line.size(), pp::v1_max) << c.what;
    }
    std::string none;
    pp::write(none, pp::version::v1, nullptr, nullptr);
    EXPECT_EQ(none, "PROXY UNKNOWN\r\n");
    // The longest line we write fits the bound, and so does the longest the text allows (UNKNOWN
    // with addresses behind it).
    pp::endpoints longest =
        ends("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535);
    std::string line;
    pp::write(line, pp::version::v1, &longest, nullptr);
    // 104 = 11 for "PROXY TCP6 " + 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2 for CR LF.
    EXPECT_EQ(line.size(), 104u);
    EXPECT_EQ(pp::read(line).state, pp::status::complete);
    // Swapping the 11-byte "PROXY TCP6 " for the 14-byte "PROXY UNKNOWN " gives 104 - 11 + 14 =
    // 107 bytes.
    std::string widest = "PROXY UNKNOWN " + line.substr(11);
    EXPECT_EQ(widest.size(), pp::v1_max);
    EXPECT_EQ(pp::read(widest).state, pp::status::complete);
}

TEST(proxy_protocol, writes_version_2_addresses) {
    pp::endpoints four = ends("10.1.2.3", 1234, "192.0.2.7", 443);
    std::string out;
    pp::write(out, pp::version::v2, &four, nullptr);
    // The command byte's high nibble is the version and its low nibble the command, 1 for PROXY;
    // the table below shows 0x20 as LOCAL.
    EXPECT_EQ(out, v2(0x21, 0x11, ipv4_block));
    pp::endpoints six = ends("::1", 60000, "2001:db8::7", 443);
    out.clear();
    pp::write(out, pp::version::v2, &six, nullptr);
    EXPECT_EQ(out, v2(0x21, 0x21, ipv6_block()));
    out.clear();
    pp::write(out, pp::version::v2, nullptr, nullptr);
    EXPECT_EQ(out, v2(0x21, 0x00, "")) << "no addresses: the unspecified family";
}

TEST(proxy_protocol, writes_the_identity_in_its_tlvs) {
    pp::identity who;
    who.certificate = true;
    who.this_connection = true;
    who.tls_version = "TLSv1.3";
    who.cipher = "TLS_AES_256_GCM_SHA384";
    who.common_name = "user1 \xc3\xa9";
    who.certificate_der = std::string("\x30\x82\x00\x00\x01\x00\xff", 7);
    who.mapped_name = "alice";
    pp::endpoints e = ends("127.0.0.2", 40000, "127.0.0.1", 9000);
    std::string out;
    pp::write(out, pp::version::v2, &e, &who);
    pp::header h = pp::read(out);
    ASSERT_EQ(h.state, pp::status::complete) << h.error;
    EXPECT_EQ(h.length, out.size());
    EXPECT_EQ(text(h.ends.source), "127.0.0.2:40000");
    EXPECT_EQ(text(h.ends.destination), "127.0.0.1:9000");
    // The writer's order: the SSL entry, then the mapped name, then the client certificate's DER.
    ASSERT_EQ(h.tlvs.size(), 3u);
    EXPECT_EQ(h.tlvs[0].type, pp::type_ssl);
    EXPECT_EQ(h.tlvs[1].type, pp::type_mapped_name);
    EXPECT_EQ(h.tlvs[1].value, "alice");
    EXPECT_EQ(h.tlvs[2].type, pp::type_client_certificate);
    EXPECT_EQ(h.tlvs[2].value, who.certificate_der) << "the certificate byte for byte";
    std::string_view ssl = h.tlvs[0].value;
    ASSERT_GE(ssl.size(), 5u);
    // The first byte of the SSL value holds the flags; the next four are the verify result.
    EXPECT_EQ(static_cast<uint8_t>(ssl[0]), pp::client_ssl | pp::client_cert_conn | pp::client_cert_sess);
    EXPECT_EQ(ssl.substr(1, 4), std::string(4, '\0')) << "verify 0: presented and verified";
    // The SSL entry's subentries follow its 5 bytes of flags and verify, in the same
    // type-length-value layout.
    auto subs = pp::read_tlvs(ssl.substr(5));
    ASSERT_TRUE(subs);
    ASSERT_EQ(subs->size(), 3u);
    EXPECT_EQ((*subs)[0].type, pp::subtype_ssl_version);
    EXPECT_EQ((*subs)[0].value, "TLSv1.3");
    EXPECT_EQ((*subs)[1].type, pp::subtype_ssl_cipher);
    EXPECT_EQ((*subs)[1].value, "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ((*subs)[2].type, pp::subtype_ssl_cn);
    EXPECT_EQ((*subs)[2].value, "user1 \xc3\xa9");

    // A resumed session's connection: the certificate was presented in the session, not here.
    who.this_connection = false;
    out.clear();
    pp::write(out, pp::version::v2, &e, &who);
    // Without this_connection, only the session flag stays beside client_ssl.
    EXPECT_EQ(static_cast<uint8_t>(pp::read(out).tlvs[0].value[0]), pp::client_ssl | pp::client_cert_sess);
    // No certificate (no client authentication): TLS alone, verify not 0, no CN, no DER.
    pp::identity anonymous;
    anonymous.tls_version = "TLSv1.2";
    out.clear();
    pp::write(out, pp::version::v2, &e, &anonymous);
    h = pp::read(out);
    ASSERT_EQ(h.tlvs.size(), 1u);
    // The anonymous identity gives only the SSL entry: its flag and verify bytes, then the version
    // subentry alone.
    EXPECT_EQ(h.tlvs[0].value, std::string("\x01\x00\x00\x00\x01", 5) + tlv(pp::subtype_ssl_version, "TLSv1.2"));
}

TEST(proxy_protocol, leaves_out_a_certificate_past_the_length_field) {
    pp::identity who;
    who.certificate = true;
    who.certificate_der = std::string(0xFFFF, 'c');
    pp::endpoints e = ends("127.0.0.2", 1, "127.0.0.1", 2);
    std::string out;
    pp::write(out, pp::version::v2, &e, &who);
    // The 65535-byte certificate entry is left out entirely, while the rest is still written: 16
    // fixed bytes, 12 of addresses, and the SSL entry's 3-byte head with its 5 bytes of flags and
    // verify.
    EXPECT_EQ(out.size(), 16u + 12 + 3 + 5) << "addresses and the SSL entry only";
}

TEST(proxy_protocol, reads_valid_and_invalid_headers) {
    using enum pp::status;
    // Sized so that the whole header is exactly v2_max: 16 fixed bytes, 12 of addresses, the
    // 3-byte TLV head and the value.
    std::string big_tlv = tlv(0xE5, std::string(pp::v2_max - 16 - 12 - 3, 'x'));
    struct {
        const char* what;
        std::string bytes;
        pp::status state;
        // length counts only the header's bytes, so the row with client bytes behind its line
        // expects 36. local is set when the header gives no addresses to use, as for LOCAL, an
        // unspecified family, UDP and UNIX.
        size_t length;
        bool local;
        const char* source;
        const char* destination;
        const char* error;
    } cases[] = {
        {"v1 IPv4", "PROXY TCP4 10.1.2.3 192.0.2.7 1234 443\r\n", complete, 40, false, "10.1.2.3:1234", "192.0.2.7:443",
         ""},
        {"v1 IPv6", "PROXY TCP6 ::1 2001:db8::7 60000 443\r\n", complete, 38, false, "[::1]:60000", "[2001:db8::7]:443",
         ""},
        {"v1 with the client's bytes behind it", "PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n\x16\x03\x01", complete, 36,
         false, "1.2.3.4:0", "5.6.7.8:65535", ""},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", complete, 15, true, "none", "none", ""},
        {"v1 UNKNOWN with what it ignores", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", complete, 31, true, "none", "none",
         ""},
        {"v2 IPv4", v2(0x21, 0x11, ipv4_block), complete, 28, false, "10.1.2.3:1234", "192.0.2.7:443", ""},
        {"v2 IPv6", v2(0x21, 0x21, ipv6_block()), complete, 52, false, "[::1]:60000", "[2001:db8::7]:443", ""},
        {"v2 IPv6 with one end IPv4-mapped",
         v2(0x21, 0x21,
            [] {
                std::string b = ipv6_block();
                b[10] = b[11] = static_cast<char>(0xFF);  // the source: ::ffff:0.0.0.1
                return b;
            }()),
         complete, 52, false, "[::ffff:0.0.0.1]:60000", "[2001:db8::7]:443", ""},
        {"v2 IPv4 with TLVs", v2(0x21, 0x11, ipv4_block + tlv(0x04, "") + tlv(0xE0, "m")), complete, 35, false,
         "10.1.2.3:1234", "192.0.2.7:443", ""},
        {"v2 LOCAL, its block skipped", v2(0x20, 0x11, ipv4_block), complete, 28, true, "none", "none", ""},
        {"v2 LOCAL, empty", v2(0x20, 0x00, ""), complete, 16, true, "none", "none", ""},
        {"v2 unspecified family", v2(0x21, 0x00, "junk"), complete, 20, true, "none", "none", ""},
        {"v2 UDP falls back to the connection", v2(0x21, 0x12, ipv4_block), complete, 28, true, "none", "none", ""},
        {"v2 UNIX falls back", v2(0x21, 0x31, std::string(216, 'u')), complete, 232, true, "none", "none", ""},
        {"v2 at the bound", v2(0x21, 0x11, ipv4_block + big_tlv), complete, pp::v2_max, false, "10.1.2.3:1234",
         "192.0.2.7:443", ""},
        {"TLS, not a header", "\x16\x03\x01\x02\x00\x01", invalid, 0, false, "", "", "not a PROXY header"},
        {"HTTP, not a header", "GET / HTTP/1.0\r\n", invalid, 0, false, "", "", "not a PROXY header"},
        {"lower case", "proxy TCP4", invalid, 0, false, "", "", "not a PROXY header"},
        {"v1 unknown protocol", "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", invalid, 0, false, "", "",
         "unknown protocol in the PROXY line"},
        {"v1 missing a field", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", invalid, 0, false, "", "",
         "a PROXY line without its four fields"},
        {"v1 two spaces", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", invalid, 0, false, "", "",
         "a PROXY line without its four fields"},
        {"v1 port past 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", invalid, 0, false, "", "",
         "a port that is not a number 0 to 65535"},
        {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n", invalid, 0, false, "", "",
         "a port that is not a number 0 to 65535"},
        {"v1 IPv6 address under TCP4", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n", invalid, 0, false, "", "",
         "an address that is not IPv4"},
        {"v1 IPv4 address under TCP6", "PROXY TCP6 1.2.3.4 ::1 1 2\r\n", invalid, 0, false, "", "",
         "an address that is not IPv6"},
        {"v1 short IPv4 text", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", invalid, 0, false, "", "",
         "an address that is not IPv4"},
        {"v1 ended by LF alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", invalid, 0, false, "", "",
         "a PROXY line not ended by CR LF"},
        {"v1 CR not followed by LF", "PROXY TCP4\r1", invalid, 0, false, "", "", "a PROXY line not ended by CR LF"},
        // Found by the fuzz target: a bare CR is refused even when a CR LF comes later in the line.
        {"v1 bare CR before its CR LF", "PROXY UNKNOWN a\rb\r\n", invalid, 0, false, "", "",
         "a PROXY line not ended by CR LF"},
        {"v1 NUL before its CR LF", std::string("PROXY UNKNOWN a\0b\r\n", 19), invalid, 0, false, "", "",
         "a PROXY line not ended by CR LF"},
        {"v1 without CR LF in 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x'), invalid, 0, false, "", "",
         "no CR LF within 107 bytes"},
        {"v1 CR LF past 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n", invalid, 0, false, "", "",
         "no CR LF within 107 bytes"},
        {"v2 version 1", v2(0x11, 0x11, ipv4_block), invalid, 0, false, "", "", "version 0x01, not 2"},
        {"v2 unknown command", v2(0x22, 0x11, ipv4_block), invalid, 0, false, "", "", "unknown command 0x22"},
        {"v2 unknown family", v2(0x21, 0x41, ipv4_block), invalid, 0, false, "", "",
         "unknown family and protocol 0x41"},
        {"v2 address block too short", v2(0x21, 0x21, ipv4_block), invalid, 0, false, "", "",
         "an address block shorter than its family's"},
        {"v2 TLV past the header", v2(0x21, 0x11, ipv4_block + tlv(0xE0, "abc").substr(0, 5)), invalid, 0, false, "",
         "", "a TLV that runs past the header"},
        {"v2 TLV of two bytes", v2(0x21, 0x11, ipv4_block + "\xE0\x00"), invalid, 0, false, "", "",
         "a TLV that runs past the header"},
        {"v2 past the bound", v2(0x21, 0x11, ipv4_block + big_tlv + "x"), invalid, 0, false, "", "",
         "a header of 16385 bytes, more than 16384"},
        {"v2 past the bound, told by its length", v2(0x21, 0x11, std::string(65535, 'z')).substr(0, 16), invalid, 0,
         false, "", "", "a header of 65551 bytes, more than 16384"},
    };
    // Addresses are compared only for non-local rows, and error texts only for refused ones.
    for (const auto& c : cases) {
        pp::header h = pp::read(c.bytes);
        EXPECT_EQ(h.state, c.state) << c.what << ": " << h.error;
        if (c.state == complete) {
            EXPECT_EQ(h.length, c.length) << c.what;
            EXPECT_EQ(h.local, c.local) << c.what;
            if (!c.local) {
                EXPECT_EQ(text(h.ends.source), c.source) << c.what;
                EXPECT_EQ(text(h.ends.destination), c.destination) << c.what;
            }
        } else {
            EXPECT_EQ(h.error, c.error) << c.what;
        }
    }
}

TEST(proxy_protocol, every_truncation_of_a_header_is_incomplete) {
    pp::identity who;
    who.certificate = true;
    who.tls_version = "TLSv1.3";
    who.common_name = "u";
    who.certificate_der = "DER";
    who.mapped_name = "m";
    pp::endpoints six = ends("::1", 1, "::2", 2);
    std::string with_tlvs;
    pp::write(with_tlvs, pp::version::v2, &six, &who);
    const std::string headers[] = {"PROXY TCP4 10.1.2.3 192.0.2.7 1234 443\r\n", "PROXY UNKNOWN\r\n",
                                   v2(0x21, 0x11, ipv4_block), v2(0x20, 0x00, ""), with_tlvs};
    for (const std::string& whole : headers) {
        // Each proper prefix must be incomplete rather than invalid, so a header arriving in
        // pieces is never refused early.
        for (size_t n = 0; n < whole.size(); ++n) {
            pp::header h = pp::read(std::string_view(whole).substr(0, n));
            EXPECT_EQ(h.state, pp::status::incomplete) << n << " bytes of " << whole.size();
            // Once a version 2 header's fixed part is in, its size is known: the reader waits
            // for all of it at once.
            bool v2_sized = whole[0] == '\r' && n >= pp::v2_fixed;
            EXPECT_EQ(h.length, v2_sized ? whole.size() : 0u) << n << " bytes of " << whole.size();
        }
        EXPECT_EQ(pp::read(whole).state, pp::status::complete);
    }
}

TEST(proxy_protocol, what_is_written_reads_back) {
    pp::endpoints pairs[] = {ends("127.0.0.2", 40000, "127.0.0.1", 8443), ends("::1", 1, "::1", 65535),
                             ends("2001:db8::1", 443, "2001:db8::ffff", 80)};
    for (pp::version v : {pp::version::v1, pp::version::v2}) {
        for (const pp::endpoints& e : pairs) {
            std::string out;
            pp::write(out, v, &e, nullptr);
            // The four trailing bytes stand for the client's data; the reader must stop before
            // them, so length is the size minus 4.
            out += "tail";
            pp::header h = pp::read(out);
            ASSERT_EQ(h.state, pp::status::complete) << out;
            EXPECT_EQ(h.length, out.size() - 4);
            EXPECT_FALSE(h.local);
            EXPECT_EQ(text(h.ends.source), text(e.source));
            EXPECT_EQ(text(h.ends.destination), text(e.destination));
        }
    }
}

TEST(proxy_protocol, version_names) {
    struct {
        const char* text;
        pp::version v;
        bool identity;
    } good[] = {{"v1", pp::version::v1, false}, {"v2", pp::version::v2, true}, {"v2-bare", pp::version::v2, false}};
    for (const auto& g : good) {
        std::optional<pp::send_mode> m = pp::parse_send_mode(g.text);
        ASSERT_TRUE(m) << g.text;
        EXPECT_EQ(m->v, g.v) << g.text;
        EXPECT_EQ(m->identity, g.identity) << g.text;
    }
    // Names are matched exactly, with no case folding and no trailing blank. Version 1 exists only
    // in its bare form, so "v1-bare" is refused, and so is null.
    const char* bad[] = {"", "V2", "v3", "2", "v2 ", "v1-bare", "v2-BARE", nullptr};
    for (const char* b : bad) EXPECT_FALSE(pp::parse_send_mode(b)) << (b ? b : "null");
}

TEST(network_list, parses_and_refuses) {
    struct {
        const char* list;
        bool ok;
        size_t count;
        const char* bad;
    } cases[] = {
        {nullptr, true, 0, ""},
        {"", true, 0, ""},
        {"  ", true, 0, ""},
        {"127.0.0.1", true, 1, ""},
        {"10.0.0.0/8, 192.0.2.0/24 ,::1,2001:db8::/32", true, 4, ""},
        {"0.0.0.0/0", true, 1, ""},
        {"::/0", true, 1, ""},
        {"10.1.2.3/8", false, 0, "10.1.2.3/8"},
        {"10.0.0.0/33", false, 0, "10.0.0.0/33"},
        {"2001:db8::/129", false, 0, "2001:db8::/129"},
        {"10.0.0.0/", false, 0, "10.0.0.0/"},
        {"10.0.0.0/-1", false, 0, "10.0.0.0/-1"},
        {"127.0.0.1,,::1", false, 0, ""},
        {"balancer.example", false, 0, "balancer.example"},
        {"127.0.0.1,", false, 0, ""},
    };
    for (const auto& c : cases) {
        std::string bad = "none";
        auto got = parse_network_list(c.list, &bad);
        EXPECT_EQ(got.has_value(), c.ok) << (c.list ? c.list : "null");
        if (got) EXPECT_EQ(got->size(), c.count) << c.list;
        else EXPECT_EQ(bad, c.bad) << c.list;
    }
}

TEST(network_list, contains) {
    auto list = parse_network_list("10.0.0.0/8,192.0.2.128/25,2001:db8::/33,::1,::ffff:198.51.100.0/120", nullptr);
    ASSERT_TRUE(list);
    struct {
        const char* host;
        bool inside;
    } cases[] = {
        {"10.255.0.1", true},       {"11.0.0.1", false},         {"192.0.2.128", true},  {"192.0.2.127", false},
        {"2001:db8:7fff::1", true}, {"2001:db8:8000::1", false}, {"::1", true},          {"::2", false},
        {"::ffff:10.1.1.1", true},  {"::ffff:11.1.1.1", false},  {"198.51.100.9", true}, {"198.51.101.9", false},
    };
    for (const auto& c : cases) {
        sockaddr_storage a = address(c.host, 1);
        EXPECT_EQ(any_contains(*list, reinterpret_cast<const sockaddr*>(&a)), c.inside) << c.host;
    }
    // An empty list contains nothing, even with a null address.
    EXPECT_FALSE(any_contains({}, nullptr));
}

}  // namespace
}  // namespace orv
