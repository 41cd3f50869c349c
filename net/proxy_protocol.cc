/*
 * Builds and parses PROXY protocol headers as plain byte strings. write unmaps the pair of ends,
 * then write_v1 prints a text line, or write_v2 packs the binary header, its address block and its
 * TLVs, with ssl_entry building the SSL value and put_u16 and put_tlv writing big-endian lengths.
 * read looks at the first bytes and dispatches to read_v1 or read_v2. Each returns incomplete
 * until enough bytes have arrived, complete with the length to skip, or invalid with a reason.
 * Ports stay in network byte order inside the socket addresses throughout, and both directions
 * fold a pair of IPv4-mapped addresses to IPv4.
 */
#include "net/proxy_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace orv::proxy_protocol {

namespace {

constexpr char v2_signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
constexpr std::string_view v1_prefix = "PROXY ";
// The high nibble is the version, 2; the low nibble is the command, as read_v2 checks them.
constexpr uint8_t command_local = 0x20;
constexpr uint8_t command_proxy = 0x21;
// The high nibble is the address family and the low nibble the transport; read_v2 lists the other
// values it accepts.
constexpr uint8_t tcp_over_ipv4 = 0x11;
constexpr uint8_t tcp_over_ipv6 = 0x21;
constexpr size_t ipv4_block = 12;  // two addresses of 4 bytes, two ports
constexpr size_t ipv6_block = 36;  // two addresses of 16 bytes, two ports

bool is_mapped(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// An IPv4-mapped IPv6 address as the IPv4 address it maps.
sockaddr_storage unmapped(const sockaddr_storage& a) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(a);
    sockaddr_storage out{};
    auto& four = reinterpret_cast<sockaddr_in&>(out);
    four.sin_family = AF_INET;
    four.sin_port = six.sin6_port;
    std::memcpy(&four.sin_addr, &six.sin6_addr.s6_addr[12], 4);
    return out;
}

// Two IPv4-mapped IPv6 addresses (the peers of a "::" listener) as the IPv4 pair they map. A pair
// of which one end alone is mapped stays IPv6: both ends of a header share one family.
endpoints unmapped_pair(const endpoints& e) {
    // For example, a mapped source with a plain IPv6 destination comes back unchanged.
    if (!is_mapped(e.source) || !is_mapped(e.destination)) return e;
    return endpoints{unmapped(e.source), unmapped(e.destination)};
}

// The family both ends share after unmapping (AF_INET or AF_INET6), 0 when they differ or are
// neither.
int shared_family(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return 0;
    // An IPv4 source with an IPv6 destination gives 0, so the header falls back to UNKNOWN or to
    // the unspecified family.
    return a.ss_family == AF_INET || a.ss_family == AF_INET6 ? a.ss_family : 0;
}

const void* address_bytes(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET6) return &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return &reinterpret_cast<const sockaddr_in&>(a).sin_addr;
}

uint16_t port_net(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
    return reinterpret_cast<const sockaddr_in&>(a).sin_port;
}

// Big-endian; only the low 16 bits of `value` are written, so callers keep sizes within 0xFFFF.
void put_u16(std::string& out, size_t value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void put_tlv(std::string& out, uint8_t type, std::string_view value) {
    out += static_cast<char>(type);
    put_u16(out, value.size());
    out += value;
}

void write_v1(std::string& out, const sockaddr_storage* source, const sockaddr_storage* destination) {
    // A null source means no ends were given; the destination is then a zeroed struct and is not
    // read.
    int family = source ? shared_family(*source, *destination) : 0;
    if (family == 0) {
        out += "PROXY UNKNOWN\r\n";
        return;
    }
    char src[INET6_ADDRSTRLEN];
    char dst[INET6_ADDRSTRLEN];
    // INET6_ADDRSTRLEN bytes hold the text form of either family.
    inet_ntop(family, address_bytes(*source), src, sizeof src);
    inet_ntop(family, address_bytes(*destination), dst, sizeof dst);
    out += family == AF_INET ? "PROXY TCP4 " : "PROXY TCP6 ";
    out += src;
    out += ' ';
    out += dst;
    out += ' ';
    // ntohs, because the stored ports are in network order and the line wants decimal host values.
    out += std::to_string(ntohs(port_net(*source)));
    out += ' ';
    out += std::to_string(ntohs(port_net(*destination)));
    out += "\r\n";
}

// The SSL entry: client flags, verify result (0: a certificate was presented and verified), then
// the version, cipher and CN sub-entries.
std::string ssl_entry(const identity& who) {
    std::string value;
    uint8_t client = client_ssl;
    // Without a certificate only client_ssl is set (0x01); a verified certificate from this
    // handshake gives 0x07, and one from a resumed session gives 0x05.
    if (who.certificate) client |= client_cert_sess | (who.this_connection ? client_cert_conn : 0);
    value += static_cast<char>(client);
    uint32_t verify = who.certificate ? 0 : 1;
    // The verify result is four bytes, big-endian: 0 when a verified certificate is present, 1
    // otherwise.
    for (int shift = 24; shift >= 0; shift -= 8) value += static_cast<char>((verify >> shift) & 0xFF);
    if (!who.tls_version.empty()) put_tlv(value, subtype_ssl_version, who.tls_version);
    if (!who.cipher.empty()) put_tlv(value, subtype_ssl_cipher, who.cipher);
    if (!who.common_name.empty()) put_tlv(value, subtype_ssl_cn, who.common_name);
    return value;
}

void write_v2(std::string& out, const sockaddr_storage* source, const sockaddr_storage* destination,
              const identity* who) {
    int family = source ? shared_family(*source, *destination) : 0;
    std::string tail;
    if (family != 0) {
        size_t n = family == AF_INET ? 4 : 16;
        tail.append(static_cast<const char*>(address_bytes(*source)), n);
        tail.append(static_cast<const char*>(address_bytes(*destination)), n);
        // Ports are appended as their raw bytes, which are already in network order as the header
        // wants them.
        uint16_t ports[2] = {port_net(*source), port_net(*destination)};
        tail.append(reinterpret_cast<const char*>(ports), sizeof ports);
    }
    // With family 0 the tail holds the TLVs alone, with no address block in front of them.
    if (who) {
        put_tlv(tail, type_ssl, ssl_entry(*who));
        if (!who->mapped_name.empty()) put_tlv(tail, type_mapped_name, who->mapped_name);
        // The length field counts 16 bits: a certificate that does not fit is left out.
        if (!who->certificate_der.empty() && tail.size() + 3 + who->certificate_der.size() <= 0xFFFF)
            put_tlv(tail, type_client_certificate, who->certificate_der);
    }
    out.append(v2_signature, sizeof v2_signature);
    out += static_cast<char>(command_proxy);
    // Family 0 is the unspecified one; the command stays PROXY either way.
    out += static_cast<char>(family == AF_INET ? tcp_over_ipv4 : family == AF_INET6 ? tcp_over_ipv6 : 0);
    put_u16(out, tail.size());
    out += tail;
}

header invalid(std::string why) {
    header h;
    h.state = status::invalid;
    h.error = std::move(why);
    return h;
}

// A port of version 1: decimal, 0 to 65535, no leading zero.
std::optional<uint16_t> v1_port(std::string_view text) {
    // "0" alone passes, while "08" and "65536" do not; five digits at most keeps `value` well
    // within unsigned.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool v1_address(int family, std::string_view text, uint16_t port, sockaddr_storage& out) {
    char buf[INET6_ADDRSTRLEN + 1];
    // Longer text cannot be an address; buf has one byte more than the longest form, for the NUL.
    if (text.empty() || text.size() >= sizeof buf) return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    out = {};
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(out);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        return inet_pton(AF_INET, buf, &a.sin_addr) == 1;
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    return inet_pton(AF_INET6, buf, &a.sin6_addr) == 1;
}

// The fields of a version 1 line after "PROXY ", separated by single spaces.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t space = line.find(' ', start);
        // Two spaces in a row give an empty field, which later fails as a port or an address.
        fields.push_back(line.substr(start, space == std::string_view::npos ? space : space - start));
        if (space == std::string_view::npos) return fields;
        start = space + 1;
    }
}

// Where the line's CR LF begins; npos while it may still come. A LF, a NUL or a CR not followed
// by LF before it make no header, however the line goes on (`bad`).
size_t v1_line_end(std::string_view window, bool& bad) {
    bad = false;
    for (size_t i = 0; i < window.size(); ++i) {
        char c = window[i];
        // When the window was cut at v1_max, read_v1 turns this wait into "no CR LF within 107
        // bytes".
        if (c == '\r' && i + 1 == window.size()) return std::string_view::npos;  // its LF may follow
        if (c == '\r' && window[i + 1] == '\n') return i;
        if (c == '\r' || c == '\n' || c == '\0') {
            bad = true;
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

header read_v1(std::string_view bytes) {
    // At most v1_max bytes are scanned, however many have arrived.
    std::string_view window = bytes.substr(0, v1_max);
    bool bad = false;
    size_t end = v1_line_end(window, bad);
    if (bad) return invalid("a PROXY line not ended by CR LF");
    if (end == std::string_view::npos) {
        if (bytes.size() >= v1_max) return invalid("no CR LF within 107 bytes");
        // Fewer than 107 bytes and no CR LF yet: a default header, status incomplete.
        return {};
    }
    header h;
    h.state = status::complete;
    // The two bytes of CR LF count toward the header's length.
    h.length = end + 2;
    std::vector<std::string_view> f = split_fields(window.substr(v1_prefix.size(), end - v1_prefix.size()));
    if (f[0] == "UNKNOWN") {
        h.local = true;  // what follows UNKNOWN is to be ignored
        return h;
    }
    int family = f[0] == "TCP4" ? AF_INET : f[0] == "TCP6" ? AF_INET6 : 0;
    if (family == 0) return invalid("unknown protocol in the PROXY line");
    if (f.size() != 5) return invalid("a PROXY line without its four fields");
    std::optional<uint16_t> sport = v1_port(f[3]);
    std::optional<uint16_t> dport = v1_port(f[4]);
    if (!sport || !dport) return invalid("a port that is not a number 0 to 65535");
    // Ports are parsed first so that each address can be stored with its port in network order.
    if (!v1_address(family, f[1], *sport, h.ends.source) || !v1_address(family, f[2], *dport, h.ends.destination))
        return invalid(family == AF_INET ? "an address that is not IPv4" : "an address that is not IPv6");
    h.ends = unmapped_pair(h.ends);
    return h;
}

void v2_addresses(const unsigned char* block, bool six, endpoints& ends) {
    // Zeroing first leaves every field not written below at zero.
    ends = {};
    if (six) {
        auto& s = reinterpret_cast<sockaddr_in6&>(ends.source);
        auto& d = reinterpret_cast<sockaddr_in6&>(ends.destination);
        s.sin6_family = d.sin6_family = AF_INET6;
        std::memcpy(&s.sin6_addr, block, 16);
        std::memcpy(&d.sin6_addr, block + 16, 16);
        // The ports are copied as raw bytes and so stay in network order.
        std::memcpy(&s.sin6_port, block + 32, 2);
        std::memcpy(&d.sin6_port, block + 34, 2);
        ends = unmapped_pair(ends);
        return;
    }
    auto& s = reinterpret_cast<sockaddr_in&>(ends.source);
    auto& d = reinterpret_cast<sockaddr_in&>(ends.destination);
    s.sin_family = d.sin_family = AF_INET;
    std::memcpy(&s.sin_addr, block, 4);
    std::memcpy(&d.sin_addr, block + 4, 4);
    std::memcpy(&s.sin_port, block + 8, 2);
    std::memcpy(&d.sin_port, block + 10, 2);
}

std::string hex_byte(unsigned value) {
    const char* digits = "0123456789ABCDEF";
    return std::string("0x") + digits[(value >> 4) & 0xF] + digits[value & 0xF];
}

header read_v2(std::string_view bytes) {
    header h;
    h.v = version::v2;
    // Fewer than the 16 fixed bytes: incomplete, with length still 0.
    if (bytes.size() < v2_fixed) return h;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    uint8_t command = b[12];
    uint8_t family = b[13];
    // Bytes 14 and 15 are the big-endian length of what follows; 0x00 0x0C gives a total of 28, an
    // IPv4 block alone.
    size_t total = v2_fixed + (static_cast<size_t>(b[14]) << 8 | b[15]);
    if ((command & 0xF0) != 0x20) return invalid("version " + hex_byte(command >> 4) + ", not 2");
    if (command != command_local && command != command_proxy) return invalid("unknown command " + hex_byte(command));
    if (total > v2_max)
        return invalid("a header of " + std::to_string(total) + " bytes, more than " + std::to_string(v2_max));
    // Set before the completeness check, so that an incomplete header tells the caller how many
    // bytes to wait for.
    h.length = total;
    if (bytes.size() < total) return h;
    h.state = status::complete;
    // LOCAL: a connection of the balancer's own (a health check); its block is skipped unread.
    if (command == command_local) {
        h.local = true;
        return h;
    }
    size_t block = family == tcp_over_ipv4 ? ipv4_block : family == tcp_over_ipv6 ? ipv6_block : 0;
    if (block == 0) {
        // The unspecified family, and the valid ones we do not carry (UDP, UNIX), fall back to
        // the connection's own ends, as the text asks of a receiver; anything else is refused.
        bool known = family == 0x00 || family == 0x12 || family == 0x22 || family == 0x31 || family == 0x32;
        if (!known) return invalid("unknown family and protocol " + hex_byte(family));
        h.local = true;
        return h;
    }
    // For example, family 0x11 with a length of 8 is refused; bytes beyond the block are read as
    // TLVs.
    if (total - v2_fixed < block) return invalid("an address block shorter than its family's");
    v2_addresses(b + v2_fixed, block == ipv6_block, h.ends);
    // The TLV values are views into `bytes`, so h.tlvs is usable only while the caller's buffer
    // lives.
    std::optional<std::vector<tlv>> tlvs = read_tlvs(bytes.substr(v2_fixed + block, total - v2_fixed - block));
    if (!tlvs) return invalid("a TLV that runs past the header");
    h.tlvs = std::move(*tlvs);
    return h;
}

}  // namespace

std::optional<send_mode> parse_send_mode(const char* text) {
    if (!text) return std::nullopt;
    if (std::strcmp(text, "v1") == 0) return send_mode{version::v1, false};
    // "v2" carries the identity TLVs; "v2-bare" carries the addresses alone.
    if (std::strcmp(text, "v2") == 0) return send_mode{version::v2, true};
    if (std::strcmp(text, "v2-bare") == 0) return send_mode{version::v2, false};
    return std::nullopt;
}

void write(std::string& out, version v, const endpoints* ends, const identity* who) {
    sockaddr_storage source{};
    sockaddr_storage destination{};
    if (ends) {
        // Unmapping comes before the family is chosen, so a pair of mapped addresses is written as
        // TCP4.
        endpoints pair = unmapped_pair(*ends);
        source = pair.source;
        destination = pair.destination;
    }
    // The destination pointer is never null; a null source alone marks the ends as missing.
    if (v == version::v1) write_v1(out, ends ? &source : nullptr, &destination);
    else write_v2(out, ends ? &source : nullptr, &destination, who);
}

std::optional<std::vector<tlv>> read_tlvs(std::string_view bytes) {
    std::vector<tlv> out;
    size_t at = 0;
    while (at < bytes.size()) {
        // Each entry needs three bytes at least: its type and its 16-bit length.
        if (bytes.size() - at < 3) return std::nullopt;
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        size_t length = static_cast<size_t>(b[1]) << 8 | b[2];
        // `at` never passes the size inside the loop, so this subtraction does not wrap.
        if (bytes.size() - at - 3 < length) return std::nullopt;
        out.push_back(tlv{b[0], bytes.substr(at + 3, length)});
        at += 3 + length;
    }
    return out;
}

header read(std::string_view bytes) {
    // The two versions differ in their first byte ('\r' against 'P'): what has arrived either
    // begins one of them or begins nothing.
    size_t n = std::min(bytes.size(), sizeof v2_signature);
    // With no bytes, n is 0 and memcmp matches, so an empty stream reads as an incomplete version
    // 2 header.
    if (std::memcmp(bytes.data(), v2_signature, n) == 0) return read_v2(bytes);
    n = std::min(bytes.size(), v1_prefix.size());
    if (bytes.substr(0, n) == v1_prefix.substr(0, n))
        return bytes.size() < v1_prefix.size() ? header{} : read_v1(bytes);
    return invalid("not a PROXY header");
}

}  // namespace orv::proxy_protocol
