/*
 * Keeps, per source address, the pending members in arrival order and counters of failures,
 * refusals and sheds for the current interval, plus a listener-wide total. admit checks the caps
 * before a connection is registered. enter links a member into its source's list and decides
 * whether it stays quiet, and a member's leave calls gone to unlink it and count any failure. tick
 * writes each interval's summaries, resets the counters and drops sources with nothing pending,
 * while shed_one closes the fullest source's oldest member.
 */
#include "agent/pending_peers.h"

#include "metrics/registry.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orv {

void pending_peers::member::leave(bool failed) {
    // Clearing owner_ makes leave run once: a member that settled and is later destroyed is not
    // counted again.
    if (!owner_) return;
    owner_->gone(this, failed);
    owner_ = nullptr;
}

// Members may outlive the registry; with owner_ cleared, their later leave does nothing instead of
// reaching a destroyed object.
pending_peers::~pending_peers() {
    for (auto& [source, entry] : sources_) {
        for (member* m : entry.pending) m->owner_ = nullptr;
    }
}

pending_peers::verdict pending_peers::admit(const std::string& source, bool per_source) {
    auto it = sources_.find(source);
    int from_source = it == sources_.end() ? 0 : static_cast<int>(it->second.pending.size());
    verdict v = verdict::admitted;
    // The per-source cap is checked first, so a source at its cap gets source_full even while the
    // total cap is also reached.
    if (per_source && from_source >= caps_.per_source) v = verdict::source_full;
    else if (total_ >= caps_.total) v = verdict::total_full;
    if (v == verdict::admitted) return v;
    metrics::process().count(metrics::failure::pending_cap);
    // operator[] creates an entry for a source with nothing pending so that its refusals can be
    // counted; tick drops it later.
    source_entry& e = sources_[source];
    // Only the first refusal of a source per interval is logged here; tick reports the rest as
    // refused - 1.
    if (e.refused++ == 0) {
        if (v == verdict::source_full)
            report(reporter_,
                   "WAR connections from %s refused: %d handshakes from it pending, the most one address may hold\n",
                   source.c_str(), from_source);
        else
            report(reporter_, "WAR connections from %s refused: %d handshakes pending, the most this listener holds\n",
                   source.c_str(), total_);
    }
    return v;
}

bool pending_peers::enter(member* m, const std::string& source, bool may_quiet) {
    // Leaving first lets a member enter again without being counted twice, and not as a failure.
    m->leave(false);
    source_entry& e = sources_[source];
    m->owner_ = this;
    m->source_ = source;
    m->shed_ = false;
    // A source whose connections are being refused or shed is flooding: its new ones stay quiet.
    m->quiet_ =
        may_quiet && (e.failures_logged >= loud_failures || e.loud >= loud_pending || e.refused > 0 || e.shed > 0);
    if (!m->quiet_) ++e.loud;
    // The stored iterator lets gone erase the member directly; std::list iterators stay valid
    // while other members come and go.
    m->at_ = e.pending.insert(e.pending.end(), m);
    ++total_;
    if (total_ > peak_) peak_ = total_;
    return m->quiet_;
}

void pending_peers::gone(member* m, bool failed) {
    auto it = sources_.find(m->source_);
    if (it == sources_.end()) return;
    source_entry& e = it->second;
    e.pending.erase(m->at_);
    --total_;
    if (!m->quiet_) --e.loud;
    // A shed member's end was already told by the shed line, so it is not counted again as a
    // handshake failure.
    if (failed && !m->shed_) {
        if (m->quiet_) ++e.failures_quiet;
        else ++e.failures_logged;
    }
    forget_if_idle(m->source_);
    if (total_ == 0) {
        // A flood has drained: the allocator keeps the freed pages of its handshakes unless told.
        if (peak_ > loud_pending) malloc_trim(0);
        peak_ = 0;
    }
}

void pending_peers::forget_if_idle(const std::string& source) {
    auto it = sources_.find(source);
    if (it == sources_.end()) return;
    const source_entry& e = it->second;
    if (e.pending.empty() && e.failures_logged == 0 && e.failures_quiet == 0 && e.refused == 0 && e.shed == 0)
        sources_.erase(it);
}

bool pending_peers::shed_one() {
    source_entry* biggest = nullptr;
    for (auto& [source, entry] : sources_) {
        // Only a strictly larger list replaces the pick, so among equal sources the first met in
        // the map's unordered iteration wins.
        if (!entry.pending.empty() && (!biggest || entry.pending.size() > biggest->pending.size())) biggest = &entry;
    }
    if (!biggest) return false;
    member* oldest = biggest->pending.front();
    metrics::process().count(metrics::failure::shed);
    if (biggest->shed++ == 0)
        report(reporter_, "WAR descriptors running short: closing the oldest pending handshakes from %s (%d pending)\n",
               oldest->source_.c_str(), static_cast<int>(biggest->pending.size()));
    oldest->shed_ = true;
    oldest->shed();  // leaves through its destructor or settle, now or at the next cycle
    // If shed() did not leave already, leaving now removes the member from the counts at once, so
    // the next shed_one picks another member.
    if (oldest->owner_) oldest->leave(true);
    return true;
}

void pending_peers::tick(int64_t now_ms) {
    // The first call always runs; after it, with interval_seconds 10, a call within 5000 ms of the
    // last does nothing.
    if (last_tick_ms_ >= 0 && now_ms - last_tick_ms_ < interval_seconds * 1000LL / 2) return;
    last_tick_ms_ = now_ms;
    int seconds = interval_seconds;
    for (auto it = sources_.begin(); it != sources_.end();) {
        const std::string& a = it->first;
        source_entry& e = it->second;
        if (e.failures_quiet > 0)
            report(reporter_, "INF %d more handshake failures from %s in the last %d seconds\n", e.failures_quiet,
                   a.c_str(), seconds);
        if (e.refused > 1)
            report(reporter_,
                   "WAR %d more connections from %s refused at the pending handshake cap in the last %d seconds\n",
                   e.refused - 1, a.c_str(), seconds);
        if (e.shed > 1)
            report(reporter_, "WAR %d more pending handshakes from %s closed for descriptors in the last %d seconds\n",
                   e.shed - 1, a.c_str(), seconds);
        e.failures_logged = e.failures_quiet = e.refused = e.shed = 0;
        if (e.pending.empty()) it = sources_.erase(it);
        else ++it;
    }
}

int pending_peers::pending_from(const std::string& source) const {
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : static_cast<int>(it->second.pending.size());
}

std::string source_address(int handle) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // Any failure to get the peer address yields the empty text.
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
    // INET6_ADDRSTRLEN fits both families; any other family leaves the text empty.
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr;
        // An IPv4 client of a "::" listener counts as its IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        else inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return text;
}

}  // namespace orv
