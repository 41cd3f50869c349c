/*
 * Keeps the histogram's arithmetic and renders a registry and a live_view as Prometheus text. The
 * name tables map each enum index to its label value, and static_asserts tie each table's length
 * to its enum's count member, so an enumerator added without a name fails to compile. exposition
 * walks the families in a fixed order through writer, which appends HELP and TYPE lines and then
 * samples to one string; the text is taken out at the end. Some families appear only for the
 * client and some only for the server, as live_view::server says.
 */
#include "metrics/registry.h"

#include <cinttypes>
#include <cstdio>

namespace orv::metrics {

void histogram::observe_ms(int64_t ms) {
    // Negative durations count as zero: they land in the first bucket and never lower the sum.
    if (ms < 0) ms = 0;
    // Only the first bucket whose bound is at or above ms is bumped, so 30 ms goes to the 50
    // bucket. Above 30000 no bucket is bumped, but count_ still grows, and that is how +Inf
    // receives them.
    for (size_t i = 0; i < bounds_ms.size(); ++i) {
        if (ms <= bounds_ms[i]) {
            ++in_bucket_[i];
            break;
        }
    }
    ++count_;
    sum_ms_ += ms;
}

uint64_t histogram::cumulative(size_t i) const {
    uint64_t n = 0;
    // Summing the per-bucket counts up to i makes the result cumulative. With one observation at 5
    // ms and one at 30 ms, cumulative(0) is 1 and cumulative(3) is 2. An i past the end sums every
    // bucket.
    for (size_t k = 0; k <= i && k < in_bucket_.size(); ++k) n += in_bucket_[k];
    return n;
}

registry& process() {
    // A function-local static is built on the first call and lives until the process ends, so the
    // counters survive passes and reloads.
    static registry r;
    return r;
}

namespace {

// The order must match enum failure: the name at index i labels failures[i].
const char* const failure_names[] = {"connect",
                                     "proxy",
                                     "handshake",
                                     "partner_refused",
                                     "unannounced",
                                     "setup_timeout",
                                     "inactivity_timeout",
                                     "out_of_descriptors",
                                     "pending_cap",
                                     "shed",
                                     "broken",
                                     "partner_network",
                                     "closed_by_reload",
                                     "peer_expired",
                                     "revoked"};
static_assert(std::size(failure_names) == size_of<failure>());
const char* const tls_session_names[] = {"full", "resumed"};
static_assert(std::size(tls_session_names) == size_of<tls_session>());
const char* const reload_names[] = {"done", "refused"};
static_assert(std::size(reload_names) == size_of<reload_result>());
const char* const protocol_names[] = {"ftp", "progress", "oracle"};
static_assert(std::size(protocol_names) == size_of<announcing_protocol>());
const char* const outcome_names[] = {"made", "honoured", "refused"};
static_assert(std::size(outcome_names) == size_of<announcement_outcome>());

// Builds the text one family at a time.
class writer {
public:
    // A family's HELP and TYPE lines must come once, immediately before its samples, with no other
    // family's lines in between.
    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // `labels` is empty or "{...}" already.
    void sample(const char* name, const std::string& labels, uint64_t value) {
        line(name, labels, std::to_string(value));
    }
    void sample(const char* name, const std::string& labels, int64_t value) {
        line(name, labels, std::to_string(value));
    }
    void sample_ms_as_seconds(const char* name, const std::string& labels, int64_t ms) {
        line(name, labels, seconds_text(ms));
    }
    // A family of one sample without labels.
    template <typename V>
    void single(const char* name, const char* type, const char* help, V value) {
        family(name, type, help);
        sample(name, "", value);
    }
    // Milliseconds as seconds with three decimals, as the histogram's bounds and sum are shown.
    static std::string seconds_text(int64_t ms) {
        char text[32];
        // Integer division splits the milliseconds into whole seconds and a three-digit remainder:
        // 2500 becomes "2.500", and 5 becomes "0.005".
        std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, ms / 1000, ms % 1000);
        return text;
    }
    // Moving the text out leaves out_ valid but unspecified, so take is called once, at the end.
    std::string take() { return std::move(out_); }

private:
    void line(const char* name, const std::string& labels, const std::string& value) {
        out_ += name;
        out_ += labels;
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }
    std::string out_;
};

// Builds a set with one label, such as {reason="connect"}; the value is copied in as it is,
// without escaping.
std::string label(const char* key, const char* value) { return std::string("{") + key + "=\"" + value + "\"}"; }

template <typename Names, typename Values>
void labelled(writer& w, const char* name, const char* key, const Names& names, const Values& values) {
    // Pairs names[i] with values[i] for every name, so the values must be at least as many as the
    // names. The registry's arrays are sized by size_of, and the static_asserts make the two
    // counts equal.
    for (size_t i = 0; i < std::size(names); ++i) w.sample(name, label(key, names[i]), values[i]);
}

}  // namespace

std::string exposition(const registry& r, const live_view& v) {
    writer w;
    // build_info is a single sample whose value is always 1; its information is in the program and
    // version labels.
    w.family("orvane_build_info", "gauge", "The agent's program and version; always 1.");
    w.sample("orvane_build_info", std::string("{program=\"") + v.program + "\",version=\"" + v.version + "\"}",
             int64_t{1});

    w.single("orvane_connections_accepted_total", "counter", "Connections accepted (their first CONNECT line).",
             r.accepted);
    w.single("orvane_connections_established_total", "counter",
             "Connections set up end to end (their complete CONNECT line).", r.established);
    w.single("orvane_connections_ended_total", "counter", "Connections ended (their DISCONNECT line).", r.ended);
    w.single("orvane_connections_open", "gauge", "Connections open now.", v.open_connections);

    w.single("orvane_links_open", "gauge",
             "Links open now: TLS links that carry many connections, each as a stream (its connection counted above).",
             r.links_open);
    w.single("orvane_links_opened_total", "counter", "Links opened.", r.links_opened);
    w.single("orvane_links_failed_total", "counter",
             "Links that ended with a line saying why (cut, refused by a reload, a misbehaving peer).", r.links_failed);

    w.family("orvane_connection_failures_total", "counter",
             "Connection failures by reason, counted with the line that reports each (at most once per end).");
    labelled(w, "orvane_connection_failures_total", "reason", failure_names, r.failures);

    w.family("orvane_relayed_bytes_total", "counter",
             "Bytes of ended connections: in = delivered to the local program, out = sent on through the tunnel.");
    w.sample("orvane_relayed_bytes_total", label("direction", "in"), r.bytes_in);
    w.sample("orvane_relayed_bytes_total", label("direction", "out"), r.bytes_out);

    w.family("orvane_setup_duration_seconds", "histogram",
             "Time from a TLS end's creation to its completed set-up (connect, proxy, handshake).");
    // Each bound becomes an le label in seconds, from 0.005 up to 30.000, and each value is that
    // bound's cumulative count.
    for (size_t i = 0; i < histogram::bounds_ms.size(); ++i) {
        std::string le = writer::seconds_text(histogram::bounds_ms[i]);
        w.sample("orvane_setup_duration_seconds_bucket", label("le", le.c_str()), r.setup.cumulative(i));
    }
    // The +Inf bucket is the total count, which includes observations above the last bound that no
    // finite bucket holds.
    w.sample("orvane_setup_duration_seconds_bucket", label("le", "+Inf"), r.setup.count());
    w.sample_ms_as_seconds("orvane_setup_duration_seconds_sum", "", r.setup.sum_ms());
    w.sample("orvane_setup_duration_seconds_count", "", r.setup.count());

    w.family("orvane_tls_sessions_total", "counter", "TLS handshakes completed, full or resumed.");
    labelled(w, "orvane_tls_sessions_total", "kind", tls_session_names, r.tls_sessions);

    // Client only. The up count is derived: with 3 far agents and 1 passed over, up shows 2 and
    // passed_over shows 1.
    if (!v.server) {
        w.family("orvane_far_agents", "gauge", "The session's far agents, in service (up) or passed over.");
        w.sample("orvane_far_agents", label("state", "up"),
                 static_cast<int64_t>(v.far_agents - v.far_agents_passed_over));
        w.sample("orvane_far_agents", label("state", "passed_over"), static_cast<int64_t>(v.far_agents_passed_over));
        w.single("orvane_far_agent_pass_overs_total", "counter", "Times a far agent began to be passed over.",
                 r.far_agent_pass_overs);
    }

    w.family("orvane_reloads_total", "counter", "Configuration reloads, done or refused.");
    labelled(w, "orvane_reloads_total", "result", reload_names, r.reloads);

    // The family's header is written even when neither expiry is known, which leaves a family with
    // no samples.
    w.family("orvane_certificate_expiry_timestamp_seconds", "gauge",
             "When the session's certificates expire, in seconds since the epoch.");
    if (v.user_certificate_expiry)
        w.sample("orvane_certificate_expiry_timestamp_seconds", label("certificate", "user"),
                 *v.user_certificate_expiry);
    if (v.root_certificate_expiry)
        w.sample("orvane_certificate_expiry_timestamp_seconds", label("certificate", "root"),
                 *v.root_certificate_expiry);

    w.family("orvane_crl_next_update_timestamp_seconds", "gauge",
             "When the revocation list the session goes by is due for its next update, in seconds since the epoch; "
             "past it, the list still applies.");
    if (v.crl_next_update) w.sample("orvane_crl_next_update_timestamp_seconds", "", *v.crl_next_update);

    // Server only. Every protocol and outcome pair gets a sample, including those still at zero: 3
    // by 3 gives 9 series.
    if (v.server) {
        w.family("orvane_announcements_total", "counter",
                 "Data connections announced by control connections, and data connections honoured or refused.");
        for (size_t p = 0; p < size_of<announcing_protocol>(); ++p) {
            for (size_t o = 0; o < size_of<announcement_outcome>(); ++o) {
                w.sample("orvane_announcements_total",
                         std::string("{protocol=\"") + protocol_names[p] + "\",outcome=\"" + outcome_names[o] + "\"}",
                         r.announcements[p][o]);
            }
        }
    }
    return w.take();
}

}  // namespace orv::metrics
