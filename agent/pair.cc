/*
 * Keeps one log record per relayed connection. Each pair takes a number from a process-wide
 * counter and is listed both in its session's connection_data and in a process-wide map, so
 * live_pairs can return every pair oldest first. Ends are linked both ways through the attach
 * calls, and each call clears the back-link of the end it replaces. When an end goes, member_gone
 * keeps a copy of its view so the disconnect line still has its addresses and counts. The last end
 * to go logs the disconnect and deletes the pair, while dissolve deletes it without a line.
 */
#include "agent/pair.h"

#include <map>
#include <new>

#include "agent/connection_data.h"
#include "agent/connection_log.h"
#include "agent/relaysocket.h"
#include "metrics/registry.h"
#include "net/selector.h"

namespace orv {

namespace {
// Numbers are unique for the life of the process, across passes.
int next_pair_number = 0;
// By number, which is creation order.
std::map<int, pair*> every_pair;

// Copies what the log needs into owned strings, so the view stays readable after the end itself is
// destroyed.
pair_member_view view_of(const relaysocket& end) {
    return pair_member_view{end.peer_address_text(), end.type(),          end.peer_name_text(),
                            end.cipher_text(),       end.bytes_written(), end.creation_time()};
}
}  // namespace

pair::pair(connection_data& data) : data_(data), number_(next_pair_number++), session_name_(data.session_name()) {
    data_.add_pair(this, number_);
    every_pair[number_] = this;
    ++metrics::process().accepted;
}

pair::~pair() {
    // Clears both ends' back-links first, so no end keeps pointing at the freed pair.
    detach();
    data_.remove_pair(number_);
    every_pair.erase(number_);
}

std::vector<pair*> live_pairs() {
    std::vector<pair*> all;
    all.reserve(every_pair.size());
    for (const auto& [number, p] : every_pair) all.push_back(p);
    return all;
}

void pair::attach_client_side(relaysocket* end) {
    // The end being replaced loses its link to this pair, so it cannot report back to a pair that
    // no longer holds it.
    if (client_side_) client_side_->pair_ = nullptr;
    client_side_ = end;
    if (client_side_) client_side_->pair_ = this;
}

void pair::attach_server_side(relaysocket* end) {
    if (server_side_) server_side_->pair_ = nullptr;
    server_side_ = end;
    if (server_side_) server_side_->pair_ = this;
}

void pair::detach() {
    attach_client_side(nullptr);
    attach_server_side(nullptr);
}

void pair::member_gone(relaysocket* end) {
    if (end == client_side_) {
        // The view is taken before detaching, while the end is still whole.
        client_side_gone_ = view_of(*end);
        attach_client_side(nullptr);
    } else if (end == server_side_) {
        server_side_gone_ = view_of(*end);
        attach_server_side(nullptr);
    }
    // The disconnect is logged only once both slots are empty, so a pair whose server side was
    // never attached ends when its client side goes.
    if (client_side_ || server_side_) return;
    log_connection(data_, connection_disconnected, number_, !quiet_);
    delete this;
}

void pair::dissolve() {
    detach();
    ++metrics::process().ended;
    delete this;
}

void pair::log_connected() { log_connection(data_, connection_connected, number_, !quiet_); }

std::optional<pair_member_view> pair::client_side_view() const {
    return client_side_ ? std::optional(view_of(*client_side_)) : client_side_gone_;
}

std::optional<pair_member_view> pair::server_side_view() const {
    return server_side_ ? std::optional(view_of(*server_side_)) : server_side_gone_;
}

pair* open_relayed(selector& sel, relaysocket* client_side, relaysocket* server_side) {
    // The ends are made partners and registered before the pair is allocated, so they relay even
    // when the allocation below fails.
    if (server_side) make_partners(client_side, server_side);
    sel.add(client_side);
    if (server_side) sel.add(server_side);
    pair* p = new (std::nothrow) pair(client_side->data());
    if (!p) return nullptr;
    p->attach_client_side(client_side);
    if (server_side) p->attach_server_side(server_side);
    // Quiet is set before the connect line is written, so a quiet client side produces no line.
    p->set_quiet(client_side->quiet());
    p->log_connected();
    return p;
}

}  // namespace orv
