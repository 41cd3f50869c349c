/*
 * Turns a relayed pair into the text fields of its connection log lines and formats CONNECT,
 * DISCONNECT and OPEN lines from them; log_connection looks a pair up by number, writes the line
 * for its event and updates the process metrics. Every field starts as "N/A" and is filled only
 * from the side views the pair returns.
 */
#include "agent/connection_log.h"

#include <ctime>

#include "agent/connection_data.h"
#include "agent/pair.h"
#include "metrics/registry.h"

namespace orv {

namespace {

std::string known_or_na(const std::string& text) { return text.empty() ? "N/A" : text; }

// Client fields come from the client view and server fields from the server view; a side the pair
// gives no view for leaves its fields at "N/A".
connection_log_fields fields_of(const pair& p) {
    connection_log_fields f;
    f.session = p.session_name();
    std::optional<pair_member_view> client = p.client_side_view();
    std::optional<pair_member_view> server = p.server_side_view();
    if (client) {
        f.client = known_or_na(client->address);
        f.type = client->type;
        f.bytes_in = std::to_string(client->bytes_written);
    }
    if (server) {
        f.server = known_or_na(server->address);
        f.dname = known_or_na(server->dname);
        f.cipher = known_or_na(server->cipher);
        f.bytes_out = std::to_string(server->bytes_written);
    }
    // orvserver's TLS end is on the client side: the peer's name and cipher come from there.
    if (client && f.dname == "N/A") f.dname = known_or_na(client->dname);
    if (client && f.cipher == "N/A") f.cipher = known_or_na(client->cipher);
    f.broken = p.broken();
    if (client || server) {
        // The age counts from the client side's creation time, or from the server side's when only
        // that side exists: created 90 seconds before std::time gives "90". With neither side,
        // seconds stays "N/A".
        time_t created = client ? client->created : server->created;
        f.seconds = std::to_string(static_cast<long>(std::time(nullptr) - created));
    }
    return f;
}

}  // namespace

std::optional<std::string> format_connect_line(const connection_log_fields& f) {
    // Both addresses known with the cipher still "N/A" gives no line; with either address "N/A",
    // the line is written even without a cipher.
    if (f.client != "N/A" && f.server != "N/A" && f.cipher == "N/A") return std::nullopt;
    return "INF CONNECT session: " + f.session + ", client: " + f.client + ", server: " + f.server +
           ", type: " + f.type + ". dname: " + f.dname + ", cipher: " + f.cipher + "\n";
}

namespace {

// DISCONNECT and OPEN share this layout and differ only in the leading word; broken_suffix goes
// before the newline when f.broken is set.
std::string format_counted_line(const char* word, const connection_log_fields& f) {
    return std::string("INF ") + word + " session: " + f.session + ", client: " + f.client + ", server: " + f.server +
           ", type: " + f.type + ". dname: " + f.dname + ", cipher: " + f.cipher + ". seconds: " + f.seconds +
           ", bytes in: " + f.bytes_in + ", bytes out: " + f.bytes_out + (f.broken ? broken_suffix : "") + "\n";
}

}  // namespace

std::string format_disconnect_line(const connection_log_fields& f) { return format_counted_line("DISCONNECT", f); }

std::string format_open_line(const connection_log_fields& f) { return format_counted_line("OPEN", f); }

std::string format_open_line(const pair& p) { return format_open_line(fields_of(p)); }

void log_connection(connection_data& data, int event, int number, bool write_line) {
    pair* p = data.find_pair(number);
    // An unknown number writes nothing and counts nothing.
    if (!p) return;
    connection_log_fields f = fields_of(*p);
    // The counters follow the lines, so that they and the log agree; a quiet pair (a flood's) is
    // counted all the same.
    metrics::registry& m = metrics::process();
    if (event == connection_connected) {
        auto line = format_connect_line(f);
        // A suppressed CONNECT line also leaves the established counter untouched for this call.
        if (!line) return;
        if (write_line) report(data, "%s", line->c_str());
        // established grows only when both addresses are known and first_established() returns
        // true.
        if (f.client != "N/A" && f.server != "N/A" && p->first_established()) ++m.established;
    } else {
        // Any event other than connection_connected is taken as an end. ended and the byte totals
        // grow whether or not the line is written; bytes_in adds the client side's bytes_written,
        // and bytes_out adds the server side's.
        if (write_line) report(data, "%s", format_disconnect_line(f).c_str());
        ++m.ended;
        if (auto client = p->client_side_view()) m.bytes_in += static_cast<uint64_t>(client->bytes_written);
        if (auto server = p->server_side_view()) m.bytes_out += static_cast<uint64_t>(server->bytes_written);
    }
}

}  // namespace orv
