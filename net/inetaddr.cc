/*
 * Turns host and port texts into the IPv4 or IPv6 socket address held in ss_, and reads it back as
 * text. A host with a colon goes to inet_pton as IPv6, digits and dots go to inet_addr, and any
 * other host goes to a blocking getaddrinfo limited to IPv4, whose first answer is used. Ports are
 * decimal or TCP service names read through getservbyname_r; parse_port gives the network order
 * the constructors store, while port_number gives host order and refuses 0.
 */
#include "net/inetaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <optional>

namespace orv {

// strspn counts the leading allowed characters; the text is made only of them when that count
// lands on the terminator, so the empty text passes too.
static bool all_of_chars(const char* text, const char* allowed) { return text[strspn(text, allowed)] == '\0'; }

// A host text with a colon: an IPv6 address, or nothing (never a name).
static bool ipv6_text(const char* host, in6_addr& out) {
    // The colon test comes first, so a name never reaches inet_pton; a null host gives false.
    return host && std::strchr(host, ':') && inet_pton(AF_INET6, host, &out) == 1;
}

// The address of a host text in network order; nullopt when there is none, with the resolver's
// code in `rc` (0 when the text was dotted and would not convert).
static std::optional<uint32_t> lookup_host(const char* host, int& rc) {
    rc = 0;
    // Digits and dots are converted only, never sent to the resolver, and rc stays 0 when the
    // conversion fails.
    if (all_of_chars(host, "0123456789.")) {
        in_addr_t a = inet_addr(host);
        if (a == INADDR_NONE) return std::nullopt;
        return a;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0 || !result) {
        // A success with no result still counts as an unknown name, so rc is nonzero whenever a
        // lookup was tried and failed.
        if (rc == 0) rc = EAI_NONAME;
        return std::nullopt;
    }
    // With ai_family AF_INET the first answer's ai_addr is a sockaddr_in, already in network
    // order; the address is copied out before freeaddrinfo releases the list.
    uint32_t a = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return a;
}

uint32_t inetaddr::parse_host(const reporter& r, const char* host) {
    if (!host) host = "";
    int rc = 0;
    std::optional<uint32_t> a = lookup_host(host, rc);
    if (a) return *a;
    // rc stays 0 only in the dotted branch, so this is the text that would not convert.
    if (rc == 0) report(r, "hostname \"%s\" unparsable\n", host);
    // The resolver has its own error codes and texts; a system failure carries errno.
    else if (rc == EAI_SYSTEM) report_sockerr(r, "hostname unknown");
    else report(r, "%s:%ld:%s\n", "hostname unknown", static_cast<long>(rc), gai_strerror(rc));
    return INADDR_NONE;
}

bool inetaddr::host_resolves(const char* host) { return numeric_host(host).has_value(); }

std::optional<std::string> inetaddr::numeric_host(const char* host) {
    in6_addr v6{};
    if (ipv6_text(host, v6)) return std::string(host);
    int rc = 0;
    // A null host skips lookup_host, which would hand it to strspn.
    std::optional<uint32_t> a = host ? lookup_host(host, rc) : std::nullopt;
    if (!a) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    in_addr v4{};
    v4.s_addr = *a;
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text);
}

static std::optional<uint16_t> service_port(const char* port) {
    servent result{};
    servent* found = nullptr;
    char scratch[1024];
    // The reentrant call writes the entry's strings into scratch; s_port is in network order,
    // hence ntohs.
    if (getservbyname_r(port, "tcp", &result, scratch, sizeof scratch, &found) != 0 || !found) return std::nullopt;
    return ntohs(static_cast<uint16_t>(found->s_port));
}

// unknown_service is 0xFFFF, which reads the same in either byte order, so it can stand among
// network-order ports.
uint16_t inetaddr::parse_port(const char* port) {
    if (!port) port = "";
    if (all_of_chars(port, "0123456789")) {
        unsigned long v = strtoul(port, nullptr, 10);
        // A number above 65535 gives unknown_service rather than wrapping: 65536 would otherwise
        // become 0, and a very long digit string saturates strtoul and lands here too.
        return v > 0xFFFF ? unknown_service : htons(static_cast<uint16_t>(v));
    }
    std::optional<uint16_t> p = service_port(port);
    return p ? htons(*p) : unknown_service;
}

std::optional<uint16_t> inetaddr::port_number(const char* port) {
    if (!port || !*port) return std::nullopt;
    if (all_of_chars(port, "0123456789")) {
        unsigned long v = strtoul(port, nullptr, 10);
        // Unlike parse_port, 0 is refused here, as is anything above 65535.
        if (v < 1 || v > 0xFFFF) return std::nullopt;
        return static_cast<uint16_t>(v);
    }
    std::optional<uint16_t> p = service_port(port);
    if (p && *p == 0) return std::nullopt;
    return p;
}

void inetaddr::set_v4(uint32_t addr_net, uint16_t port_net) {
    // Zeroing the whole storage first leaves no bytes of a former IPv6 address behind the
    // sockaddr_in.
    ss_ = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss_);
    sin->sin_family = AF_INET;
    sin->sin_port = port_net;
    sin->sin_addr.s_addr = addr_net;
}

inetaddr::inetaddr(const reporter& parent, const char* host, const char* port)
    : inetaddr(parent, host, parse_port(port)) {}

inetaddr::inetaddr(const reporter& parent, const char* host, uint16_t port_net) {
    adopt_sink(parent);
    in6_addr v6{};
    // ss_ is still zero from its initializer, so the IPv6 fields left unset, flow info and scope
    // id, stay 0.
    if (ipv6_text(host, v6)) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss_);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = port_net;
        sin6->sin6_addr = v6;
        return;
    }
    set_v4(parse_host(*this, host), port_net);
}

inetaddr::inetaddr(const reporter& parent, uint32_t addr_net, uint16_t port_net) {
    adopt_sink(parent);
    set_v4(addr_net, port_net);
}

inetaddr::inetaddr(const reporter& parent, const sockaddr* sa) {
    adopt_sink(parent);
    // Only the family's own structure is copied, so sa may point at a buffer shorter than
    // sockaddr_storage.
    if (sa && sa->sa_family == AF_INET) {
        memcpy(&ss_, sa, sizeof(sockaddr_in));
    } else if (sa && sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            uint32_t a;
            memcpy(&a, &sin6->sin6_addr.s6_addr[12], 4);
            set_v4(a, sin6->sin6_port);
        } else {
            memcpy(&ss_, sa, sizeof(sockaddr_in6));
        }
    }
}

inetaddr::inetaddr(const inetaddr& other) : reporter(other), ok_flag(other), address(other), ss_(other.ss_) {}

inetaddr& inetaddr::operator=(const inetaddr& other) {
    reporter::operator=(other);
    ss_ = other.ss_;
    return *this;
}

int inetaddr::length() const {
    // Any family other than AF_INET6, an invalid one included, gives the IPv4 size.
    return static_cast<int>(ss_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

const sockaddr* inetaddr::sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&ss_); }

int inetaddr::family() const { return is_valid() ? ss_.ss_family : 0; }

bool inetaddr::is_valid() const { return ss_.ss_family == AF_INET || ss_.ss_family == AF_INET6; }

uint32_t inetaddr::addr_net() const {
    return ss_.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr.s_addr : INADDR_NONE;
}

uint16_t inetaddr::port_net() const {
    if (ss_.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port;
    return reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port;
}

std::string inetaddr::dotted() const {
    if (!is_valid()) return "invalid address";
    char text[INET6_ADDRSTRLEN];
    if (ss_.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, text, sizeof text);
    else inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, text, sizeof text);
    return text;
}

std::string inetaddr::text() const {
    if (!is_valid()) return "invalid address";
    std::string port = std::to_string(ntohs(port_net()));
    return ss_.ss_family == AF_INET6 ? "[" + dotted() + "]:" + port : dotted() + ":" + port;
}

}  // namespace orv
