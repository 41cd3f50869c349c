/*
 * Reads, normalizes and prints partner networks, and checks the syntax of partner-name patterns.
 * parse_partner_network turns an address and a netmask text into a partner_network with its host
 * bits cleared, and contains matches a socket address against it. stored_network_fields uses that
 * parse to check orvconf's input and rewrite it into canonical text. pattern_problem checks dns:,
 * uri:, email: and ip: patterns using the text helpers split_text, first_path_segment, split_email
 * and address_bytes.
 */
#include "store/partner_entry.h"

#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace orv {

namespace {

bool all_digits(const std::string& text) {
    // At most three digits, so std::stoi cannot overflow; the callers check the range.
    return !text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A dotted IPv4 netmask as a prefix length; -1 when it is not contiguous.
int dotted_prefix(const unsigned char mask[4]) {
    uint32_t bits = static_cast<uint32_t>(mask[0]) << 24 | mask[1] << 16 | mask[2] << 8 | mask[3];
    uint32_t host = ~bits;
    if ((host & (host + 1)) != 0) return -1;  // the zero bits must all come last
    return __builtin_popcount(bits);
}

}  // namespace

std::vector<std::string> split_text(const std::string& text, char at) {
    // Starting with one empty part, "" gives {""} and each separator adds a part, so "a..b" gives
    // {"a","","b"}.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == at) parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

size_t first_path_segment(const std::string& uri) { return uri.find("://") != std::string::npos ? 3 : 1; }

bool split_email(const std::string& text, std::string& local, std::string& domain) {
    // The last '@' is used, so the local part may itself contain '@'.
    size_t at = text.rfind('@');
    if (at == std::string::npos) return false;
    local = text.substr(0, at);
    domain = text.substr(at + 1);
    return true;
}

std::string address_bytes(const std::string& text) {
    unsigned char out[16];
    // The 16-byte buffer fits either family; the length of the result tells which family it was.
    if (inet_pton(AF_INET, text.c_str(), out) == 1) return std::string(reinterpret_cast<char*>(out), 4);
    if (inet_pton(AF_INET6, text.c_str(), out) == 1) return std::string(reinterpret_cast<char*>(out), 16);
    return {};
}

bool partner_network::contains(const sockaddr* address) const {
    if (!address) return false;
    const unsigned char* bytes = nullptr;
    int fam = address->sa_family;
    if (fam == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    } else if (fam == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        bytes = a.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            fam = AF_INET;
            // A v4-mapped address keeps its IPv4 address in the last four of its 16 bytes.
            bytes += 12;
        }
    }
    // A family other than these two leaves bytes null and matches nothing.
    if (!bytes || fam != family) return false;
    // For prefix 20, full is 2 and rest is 4: two whole bytes are compared, then the top four bits
    // of byte 2 under the mask 0xF0.
    int full = prefix / 8;
    if (std::memcmp(bytes, this->bytes.data(), static_cast<size_t>(full)) != 0) return false;
    int rest = prefix % 8;
    if (rest == 0) return true;
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (bytes[full] & mask) == (this->bytes[full] & mask);
}

std::string partner_network::address_text() const {
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes.data(), out, sizeof out);
    return out;
}

std::string partner_network::netmask_text() const {
    if (family == AF_INET6) return std::to_string(prefix);
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For prefix 24,
    // bits is 0xFFFFFF00, printed as 255.255.255.0.
    uint32_t bits = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    unsigned char mask[4] = {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                             static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, mask, dotted, sizeof dotted);
    return dotted;
}

std::string partner_network::text() const { return address_text() + "/" + netmask_text(); }

std::optional<partner_network> parse_partner_network(const std::string& address, const std::string& netmask,
                                                     std::string* why) {
    auto fail = [why](std::string text) -> std::optional<partner_network> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    partner_network net;
    if (inet_pton(AF_INET, address.c_str(), net.bytes.data()) == 1) {
        net.family = AF_INET;
        net.prefix = 32;
        unsigned char mask[4];
        // An empty netmask keeps prefix 32: the entry is one host.
        if (netmask.empty()) {
        } else if (inet_pton(AF_INET, netmask.c_str(), mask) == 1) {
            net.prefix = dotted_prefix(mask);
            if (net.prefix < 0) return fail("netmask " + netmask + " is not contiguous");
        } else if (all_digits(netmask)) {
            net.prefix = std::stoi(netmask);
            if (net.prefix > 32) return fail("prefix length " + netmask + " out of range for IPv4 (0 to 32)");
        } else if (netmask.find(':') != std::string::npos) {
            return fail("netmask " + netmask + " is IPv6, the address " + address + " IPv4");
        } else {
            return fail("netmask " + netmask + " is not a dotted IPv4 netmask");
        }
    } else if (inet_pton(AF_INET6, address.c_str(), net.bytes.data()) == 1) {
        net.family = AF_INET6;
        net.prefix = 128;
        // A leading '/' is accepted, so "/64" reads as 64.
        std::string length = !netmask.empty() && netmask[0] == '/' ? netmask.substr(1) : netmask;
        if (netmask.empty()) {
        } else if (all_digits(length)) {
            net.prefix = std::stoi(length);
            if (net.prefix > 128) return fail("prefix length " + length + " out of range for IPv6 (0 to 128)");
        } else if (netmask.find('.') != std::string::npos) {
            return fail("an IPv6 address takes a prefix length (0 to 128), not the dotted netmask " + netmask);
        } else {
            return fail("netmask " + netmask + " is not a prefix length (0 to 128)");
        }
    } else {
        return fail("address " + address + " is not an IPv4 or IPv6 address");
    }
    // Host bits are dropped: the entry names the network.
    int size = net.family == AF_INET ? 4 : 16;
    for (int bit = net.prefix; bit < size * 8; ++bit)
        net.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
    return net;
}

bool stored_network_fields(std::string& address, std::string& netmask, std::string* why) {
    size_t slash = address.find('/');
    if (slash != std::string::npos) {
        if (!netmask.empty()) {
            if (why) *why = "give the prefix length after the address or as the netmask, not both";
            return false;
        }
        netmask = address.substr(slash + 1);
        address.erase(slash);
    }
    if (address.empty()) {
        // Of either family: it restricts nothing without an address.
        if (netmask.empty() || parse_partner_network("0.0.0.0", netmask, nullptr) ||
            parse_partner_network("::", netmask, nullptr))
            return true;
        if (why) *why = "netmask " + netmask + " is neither a dotted netmask nor a prefix length";
        return false;
    }
    // On failure, why is set by parse_partner_network.
    std::optional<partner_network> net = parse_partner_network(address, netmask, why);
    if (!net) return false;
    unsigned char bytes[16];
    char text[INET6_ADDRSTRLEN] = {};
    // The given address is parsed again rather than taken from net->bytes, so host bits stay while
    // the text becomes inet_ntop's form; "2001:DB8:0::1" becomes "2001:db8::1".
    inet_pton(net->family, address.c_str(), bytes);
    inet_ntop(net->family, bytes, text, sizeof text);
    address = text;
    if (!netmask.empty()) netmask = net->netmask_text();
    return true;
}

std::string pattern_problem(const std::string& name) {
    // A leading '!' is dropped, and the rest is checked the same way.
    std::string p = !name.empty() && name[0] == '!' ? name.substr(1) : name;
    auto part_stars = [](const std::vector<std::string>& parts) {
        for (const std::string& s : parts) {
            // A part that is exactly "*" is allowed: "*.example.com" passes, while
            // "w*.example.com" does not.
            if (s != "*" && s.find('*') != std::string::npos) return true;
        }
        return false;
    };
    if (p.rfind("dns:", 0) == 0) {
        std::string host = p.substr(4);
        if (host.empty()) return "a dns: pattern needs a name";
        if (part_stars(split_text(host, '.'))) return "a '*' in a dns: pattern must stand for a whole label";
    } else if (p.rfind("uri:", 0) == 0) {
        std::string uri = p.substr(4);
        if (uri.find(':') == std::string::npos) return "a uri: pattern needs a scheme (spiffe://..., https://...)";
        std::vector<std::string> parts = split_text(uri, '/');
        size_t path = first_path_segment(uri);
        for (size_t i = 0; i < parts.size(); ++i) {
            // Before the first path segment (scheme and authority) no '*' is allowed at all;
            // within the path, a '*' must be the whole segment.
            bool bad = i < path ? parts[i].find('*') != std::string::npos
                                : parts[i] != "*" && parts[i].find('*') != std::string::npos;
            if (bad) return "a '*' in a uri: pattern must stand for a whole path segment";
        }
    } else if (p.rfind("email:", 0) == 0) {
        std::string local, domain;
        if (!split_email(p.substr(6), local, domain) || local.empty() || domain.empty())
            return "an email: pattern needs a local part and a domain (user@example.com)";
        if (local != "*" && local.find('*') != std::string::npos)
            return "a '*' in an email: pattern must stand for the whole local part";
        if (part_stars(split_text(domain, '.')))
            return "a '*' in an email: pattern's domain must stand for a whole label";
    } else if (p.rfind("ip:", 0) == 0) {
        if (address_bytes(p.substr(3)).empty()) return "an ip: pattern needs an IPv4 or IPv6 address";
    }
    // Names with none of these prefixes, subject patterns among them, are never reported as wrong.
    return {};
}

}  // namespace orv
