// Whether an open connection ends when its peer's certificate expires, as a session's
// `peerexpiry` field gives it: "1" on, "0" off; missing or empty, the agent's default.
#pragma once

#include <cstring>
#include <optional>

namespace orv {

// Nullopt for any other text.
inline std::optional<bool> parse_peer_expiry(const char* text, bool by_default) {
    if (!text || !*text) return by_default;
    if (std::strcmp(text, "1") == 0) return true;
    if (std::strcmp(text, "0") == 0) return false;
    return std::nullopt;
}

}  // namespace orv
