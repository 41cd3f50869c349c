// How many links a session's `links` field asks for: orvclient keeps that many TLS links open to
// its far agent and carries each connection as a stream on one of them; orvserver offers links
// and holds that many per client. Missing, empty or "0": none, every connection has a TLS
// connection of its own.
#pragma once

#include <optional>
#include <string_view>

namespace orv {

inline constexpr int max_links = 16;

// Nullopt for anything but a number from 0 to max_links.
inline std::optional<int> parse_links(const char* text) {
    if (!text || !*text) return 0;
    std::string_view t(text);
    if (t.size() > 2) return std::nullopt;
    int n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > max_links) return std::nullopt;
    return n;
}

}  // namespace orv
