// pair: one relayed connection as the connection log sees it, its client-side end and its
// server-side end, which the log reads as its client and server. On orvclient the client side
// is the plain end facing the application and the server side the TLS end to the far agent; on
// orvserver the client side is the TLS end facing the client and the server side the service end.
//
// Links are two-sided and non-owning: a pair holds its two ends and each end holds its pair.
// An end that goes leaves what the log needs of it (addresses, names, byte counts) in the pair;
// the end that goes last logs the disconnect with the final counts and destroys the pair, whose
// destructor leaves the session's pair list.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace orv {

class connection_data;
class relaysocket;
class selector;

// What the connection log reads of one end.
struct pair_member_view {
    std::string address;  // peer address text
    std::string type;
    std::string dname;
    std::string cipher;
    int64_t bytes_written = 0;
    time_t created = 0;
};

class pair {
public:
    explicit pair(connection_data& data);
    virtual ~pair();

    pair(const pair&) = delete;
    pair& operator=(const pair&) = delete;

    void attach_client_side(relaysocket* end);
    void attach_server_side(relaysocket* end);
    void detach();
    // `end` is being destroyed: keep its view; the last end to go logs the disconnect and
    // destroys the pair (so `this` may be gone on return).
    void member_gone(relaysocket* end);

    // The pair's only end is no connection after all (its TLS connection became a link): the
    // pair goes without a line, counted as ended. `this` is gone on return.
    void dissolve();
    // Writes the connection log's connect line (nothing until both sides are known; nothing
    // while quiet).
    void log_connected();
    // A quiet pair writes neither its connect nor its disconnect line (see relaysocket::set_quiet).
    void set_quiet(bool quiet) { quiet_ = quiet; }
    // Its TLS side's stream ended without close_notify: the disconnect line says so.
    void set_broken() { broken_ = true; }
    bool broken() const { return broken_; }

    relaysocket* client_side() const { return client_side_; }
    relaysocket* server_side() const { return server_side_; }
    // The live end's view, or what a gone end left; none when the slot was never filled.
    std::optional<pair_member_view> client_side_view() const;
    std::optional<pair_member_view> server_side_view() const;
    int number() const { return number_; }
    // True the first time only: the pair's complete connect line is being written.
    bool first_established() { return !established_ && (established_ = true); }
    const std::string& session_name() const { return session_name_; }

private:
    relaysocket* client_side_ = nullptr;
    relaysocket* server_side_ = nullptr;
    std::optional<pair_member_view> client_side_gone_;
    std::optional<pair_member_view> server_side_gone_;
    connection_data& data_;
    int number_;
    std::string session_name_;
    bool established_ = false;
    bool quiet_ = false;
    bool broken_ = false;
};

// Every live pair of the process, whichever reading of the configuration it came from, oldest first.
std::vector<pair*> live_pairs();

// Opens one relayed connection: makes the two ends partners, registers both with `sel` (which
// owns them from then on), gives them a pair and writes the first connect line (unless
// `client_side` is quiet). `server_side` may be null: orvserver's client end gets its service end
// later. Returns the pair; null when there was no memory for one (the ends then relay without a
// log entry).
pair* open_relayed(selector& sel, relaysocket* client_side, relaysocket* server_side);

}  // namespace orv
