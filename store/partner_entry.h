// The stored form of a partner entry's fields that the agents read: the partner network (address
// and netmask) and the syntax of subjectAltName patterns. orvconf checks and writes them with
// this; the agents' matching is agent/partner_check.
//
// Partner network: IPv4, a dotted address and a dotted contiguous netmask ("192.0.2.0",
// "255.255.255.0"; a prefix length, "24", reads too); IPv6, an address as inet_ntop writes it
// and a prefix length in decimal ("2001:db8::", "64"). An address without a netmask is that one
// host. Host bits of the address are dropped: the entry names the network.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace orv {

// An address block: the first `prefix` bits of `bytes` (4 of them for IPv4, 16 for IPv6).
struct partner_network {
    int family = AF_INET;
    std::array<unsigned char, 16> bytes{};
    int prefix = 32;

    // IPv4-mapped IPv6 addresses (a dual-stack listener's IPv4 clients) count as IPv4.
    bool contains(const sockaddr* address) const;
    // "192.0.2.0/255.255.255.0", "2001:db8::/64".
    std::string text() const;
    // The two stored fields: the network's address, and its netmask (dotted for IPv4, the
    // prefix length for IPv6).
    std::string address_text() const;
    std::string netmask_text() const;
};

// Reads an entry's address and netmask (`netmask` may be empty: one host). Nullopt with `why`
// set when they do not make a network: a mask that is not contiguous, a prefix out of range, a
// family mismatch, an address that is not numeric.
std::optional<partner_network> parse_partner_network(const std::string& address, const std::string& netmask,
                                                     std::string* why);

// The stored form of an entry's address and netmask as orvconf is given them (`netmask` may be
// empty, and the address may carry "/LENGTH" when it is): the address as inet_ntop writes it
// (host bits kept, as given), the netmask dotted for IPv4 and as a prefix length for IPv6; an empty
// netmask stays empty. A netmask without an address, which restricts nothing, is kept as given
// once it reads as a netmask of either family. False with `why` set when they do not read.
bool stored_network_fields(std::string& address, std::string& netmask, std::string* why);

// What is wrong with a partner name as a pattern (empty when nothing): a subjectAltName pattern
// whose '*' stands for part of a label or segment, an ip: pattern that is not an address, ...
// A subject pattern is never wrong.
std::string pattern_problem(const std::string& name);

// Text helpers the matching shares with the checks.
std::vector<std::string> split_text(const std::string& text, char at);
// The index of a URI's first path segment in split_text(uri, '/'): after "scheme://authority"
// when the text has "://", else after the first '/'.
size_t first_path_segment(const std::string& uri);
// "local@domain" at the last '@'; false when there is none.
bool split_email(const std::string& text, std::string& local, std::string& domain);
// An address text as the raw bytes of a subjectAltName iPAddress (4 or 16); empty when it is none.
std::string address_bytes(const std::string& text);

}  // namespace orv
