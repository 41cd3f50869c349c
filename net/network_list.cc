#include "net/network_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

namespace orv {

namespace {

std::string_view trimmed(std::string_view s) {
    size_t first = s.find_first_not_of(" \t");
    // An all-blank string gives an empty view; parse_network_list takes that as an empty list, and
    // parse_network refuses it.
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

std::optional<network> parse_network(std::string_view text) {
    size_t slash = text.find('/');
    std::string host(text.substr(0, slash));
    network n;
    // Without a slash, substr(0, npos) takes the whole entry as the host, which then names one
    // address of 32 or 128 bits.
    if (inet_pton(AF_INET, host.c_str(), n.bytes.data()) == 1) {
        n.family = AF_INET;
        n.prefix = 32;
    } else if (inet_pton(AF_INET6, host.c_str(), n.bytes.data()) == 1) {
        n.family = AF_INET6;
        n.prefix = 128;
    } else {
        return std::nullopt;
    }
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        // Three digits at most keeps stoi within range; the family's own bound is checked next, so
        // "/33" on IPv4 or "/129" on IPv6 is refused.
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        int prefix = std::stoi(std::string(digits));
        if (prefix > n.prefix) return std::nullopt;
        n.prefix = prefix;
    }
    // Host bits set past the prefix: a typing error, not a network.
    for (int bit = n.prefix; bit < (n.family == AF_INET ? 32 : 128); ++bit) {
        if (n.bytes[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
    }
    // "::ffff:10.0.0.0/104" names IPv4 addresses, as the peers of a "::" listener are matched.
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (n.family == AF_INET6 && n.prefix >= 96 && std::memcmp(n.bytes.data(), mapped, 12) == 0) {
        std::memmove(n.bytes.data(), n.bytes.data() + 12, 4);
        std::memset(n.bytes.data() + 4, 0, 12);
        n.family = AF_INET;
        n.prefix -= 96;
    }
    return n;
}

}  // namespace

bool network::contains(const sockaddr* a) const {
    if (!a) return false;
    const uint8_t* bytes_of = nullptr;
    int family_of = a->sa_family;
    if (family_of == AF_INET) {
        bytes_of = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
    } else if (family_of == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        bytes_of = six.s6_addr;
        // A client of a "::" listener that came over IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            family_of = AF_INET;
            bytes_of += 12;
        }
    }
    // Any other family leaves bytes_of null and matches nothing; an IPv4 peer meets an IPv6
    // network only through the mapping above.
    if (family_of != family || !bytes_of) return false;
    int whole = prefix / 8;
    if (std::memcmp(bytes_of, bytes.data(), static_cast<size_t>(whole)) != 0) return false;
    int rest = prefix % 8;
    if (rest == 0) return true;
    // For a prefix of 20: whole is 2 and rest is 4, so the mask is 0xF0 and only the high four
    // bits of the third byte are compared.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (bytes_of[whole] & mask) == (bytes[whole] & mask);
}

std::optional<std::vector<network>> parse_network_list(const char* list, std::string* bad) {
    std::vector<network> out;
    if (!list) return out;
    std::string_view rest(list);
    if (trimmed(rest).empty()) return out;
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view entry = trimmed(rest.substr(0, comma));
        std::optional<network> n = parse_network(entry);
        if (!n) {
            // The trimmed entry is reported; an empty one (",," or a trailing comma) fails here
            // too, since parse_network refuses empty text.
            if (bad) *bad = std::string(entry);
            return std::nullopt;
        }
        out.push_back(*n);
        if (comma == std::string_view::npos) return out;
        rest.remove_prefix(comma + 1);
    }
}

bool any_contains(const std::vector<network>& list, const sockaddr* a) {
    for (const network& n : list) {
        // An empty list contains nothing.
        if (n.contains(a)) return true;
    }
    return false;
}

}  // namespace orv
