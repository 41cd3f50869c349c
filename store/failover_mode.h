// How a session's connections choose among its far agents, as its `failover` field names it.
#pragma once

#include <cstddef>
#include <optional>

namespace orv {

enum class failover_mode { priority, round_robin };

// The most entries a session's `faragents` may hold. A connection tries its far agents within one
// set-up bound, each for a fair minimum; a longer list would leave the first, healthy ones a few
// milliseconds each.
inline constexpr size_t max_further_far_agents = 16;

// "prio" (or a missing or empty field) and "rr"; nullopt for anything else.
std::optional<failover_mode> parse_failover_mode(const char* text);

}  // namespace orv
