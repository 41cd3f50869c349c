/*
 * Holds a session's far agents and the order a new connection tries them, plus one process-wide
 * health record. The constructor puts server:serverport first and appends the session's further
 * agents. It also makes a link pool when links is above zero. order() rotates the start in round
 * robin and moves passed-over agents last, reading that shared record. failed() and worked() write
 * the record, keyed by "host:port" text, so every session sees the same state.
 */
#include "faragent/far_agents.h"

#include <algorithm>

#include "faragent/link_pool.h"
#include "metrics/registry.h"
#include "net/inetaddr.h"
#include "net/reporter.h"
#include "store/links.h"

namespace orv {

far_agent_set::far_agent_set(const session_record& s) {
    endpoint first;
    first.host = s.server ? s.server : "";
    // Strips the brackets of an IPv6 literal, so "[::1]" becomes "::1"; a bare "[]" is kept as is.
    if (first.host.size() > 2 && first.host.front() == '[' && first.host.back() == ']')
        first.host = first.host.substr(1, first.host.size() - 2);
    // A port that does not parse becomes 0.
    first.port = inetaddr::port_number(s.serverport).value_or(0);
    agents_.push_back(first);
    if (int wanted = parse_links(s.links).value_or(0); wanted > 0) links_ = std::make_unique<link_pool>(wanted);
    // A list that does not parse adds nothing, leaving only the first agent.
    if (std::optional<std::vector<endpoint>> more = parse_endpoint_list(s.faragents, nullptr))
        agents_.insert(agents_.end(), more->begin(), more->end());
    mode_ = parse_failover_mode(s.failover).value_or(failover_mode::priority);
}

std::vector<size_t> far_agent_set::order(int64_t now_ms) {
    size_t n = agents_.size();
    size_t start = 0;
    // next_ advances only here, so with 3 agents successive calls start at 0, 1, 2, 0 and give
    // 0,1,2 then 1,2,0 then 2,0,1.
    if (mode_ == failover_mode::round_robin && n > 1) start = next_++ % n;
    std::vector<size_t> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back((start + i) % n);
    if (n > 1) {
        const far_agent_health& health = far_agent_health::process();
        // Being stable keeps the rotated order inside each group; when every agent is passed over,
        // the order is unchanged and they are all still tried.
        std::stable_partition(out.begin(), out.end(),
                              [&](size_t i) { return !health.passed_over(agents_[i].text(), now_ms); });
    }
    return out;
}

void far_agent_set::describe(metrics::live_view& v, int64_t now_ms) const {
    for (const endpoint& agent : agents_) {
        ++v.far_agents;
        if (far_agent_health::process().passed_over(agent.text(), now_ms)) ++v.far_agents_passed_over;
    }
}

far_agent_set::~far_agent_set() = default;

std::unique_ptr<session_extension> make_far_agent_set(const session_record& s) {
    return std::make_unique<far_agent_set>(s);
}

far_agent_set& far_agents_of(connection_data& data) {
    // Null when there is no extension or it is of another type; a set is then built from the
    // session and handed to data.
    auto* set = dynamic_cast<far_agent_set*>(data.extension());
    if (set) return *set;
    auto made = std::make_unique<far_agent_set>(data.session());
    set = made.get();
    data.set_extension(std::move(made));
    return *set;
}

far_agent_health& far_agent_health::process() {
    // A function-local static: one record per process, made on first use.
    static far_agent_health health;
    return health;
}

bool far_agent_health::passed_over(const std::string& key, int64_t now_ms) const {
    auto it = agents_.find(key);
    // Once until_ms has passed, the agent counts as tried again, though its entry stays with down
    // set until worked() erases it.
    return it != agents_.end() && it->second.down && now_ms < it->second.until_ms;
}

size_t far_agent_health::passed_over_count(int64_t now_ms) const {
    size_t n = 0;
    for (const auto& [key, st] : agents_) n += st.down && now_ms < st.until_ms;
    return n;
}

void far_agent_health::failed(const reporter& r, const std::string& key, int64_t now_ms) {
    state& st = agents_[key];
    bool was_down = st.down;
    st.down = true;
    // Every failure, even during a pass-over, pushes the end out; failing at 1000 ms gives
    // until_ms 31000.
    st.until_ms = now_ms + static_cast<int64_t>(pass_over_seconds) * 1000;
    // Repeated failures while down write no further line and count no further pass-over.
    if (!was_down) {
        report(r, "WAR far agent %s passed over for %d seconds\n", key.c_str(), pass_over_seconds);
        ++metrics::process().far_agent_pass_overs;
    }
}

void far_agent_health::worked(const reporter& r, const std::string& key) {
    auto it = agents_.find(key);
    // Erases and reports only an entry marked down, including one whose pass-over time has already
    // run out.
    if (it == agents_.end() || !it->second.down) return;
    agents_.erase(it);
    report(r, "INF far agent %s is back\n", key.c_str());
}

}  // namespace orv
