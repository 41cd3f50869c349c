// Lists of networks, as a session names the balancers it trusts to send a PROXY header
// (`acceptproxy`): entries separated by commas (spaces around them allowed), each an IPv4 or IPv6
// address alone (that one host) or with a prefix length ("10.0.0.0/8", "2001:db8::/32"). Bits
// past the prefix must be zero, so that a mistyped entry ("10.1.2.3/8") is refused rather than
// read as a wider network than meant. Names are not looked up: a trust list must not change with
// a name server's answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace orv {

struct network {
    int family = 0;                   // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};  // the address, network order (4 bytes used for IPv4)
    int prefix = 0;                   // bits that count

    // True when `a` (AF_INET or AF_INET6; an IPv4-mapped IPv6 address counts as IPv4) is inside.
    bool contains(const sockaddr* a) const;
};

// The entries of `list` in order; nullopt when one is not usable, with `bad` set to it. A missing
// or empty list gives no entries.
std::optional<std::vector<network>> parse_network_list(const char* list, std::string* bad);

// True when some network of `list` contains `a`.
bool any_contains(const std::vector<network>& list, const sockaddr* a);

}  // namespace orv
