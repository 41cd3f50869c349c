#include "agent/relaysocket.h"

#include <algorithm>

#include <sys/socket.h>

#include <openssl/ssl.h>

#include "agent/connection_data.h"
#include "agent/pair.h"

namespace orv {

namespace {

// Socket options every relayed socket gets; false after the message has been written.
bool set_relay_options(socket& s, const connection_data& data) {
    if (s.set_nonblocking(1) != 0 || s.so_oobinline(1) != 0 || s.so_keepalive(1) != 0) {
        report(s, "unable to set socket options\n");
        return false;
    }
    if (data.session().nodelay && s.tcp_nodelay(1) != 0) {
        report(s, "unable to set socket to non-delayed mode\n");
        return false;
    }
    return true;
}

// How often a resetting end looks whether its peer has taken what was written.
constexpr int reset_look_ms = 20;

}  // namespace

relaysocket::relaysocket(const reporter& parent, connection_data& data, int handle, const channel_header& header,
                         const char* socket_type)
    : reporter(parent), session_hold(data.keep_alive()), sslsocket(parent, nullptr, handle), header_(header),
      data_(data), partner_input_(parent), last_transfer_ms_(now_ms()) {
    set_socket_type(socket_type);
    set_type("data connection");
    setup(relay_state::relaying, true);
}

relaysocket::relaysocket(const reporter& parent, connection_data& data, int handle, const channel_header& header,
                         SSL_CTX* ctx, const char* socket_type)
    : reporter(parent), session_hold(data.keep_alive()), sslsocket(parent, ctx, handle), header_(header), data_(data),
      partner_input_(parent), last_transfer_ms_(now_ms()) {
    set_socket_type(socket_type);
    set_type("data connection");
    setup(relay_state::setting_up, true);
    if (!ok()) return;
    int64_t silent_due = now_ms() + seconds_ms(silent_peer_seconds);
    if (silent_due < setup_due_ms_) {
        silent_due_ms_ = silent_due;
        post_deadline();
    }
    if (sslaccept(data_.new_ssl()) == -1) {
        report(*this, "unable to do SSL accept\n");
        clear_ok();
    }
    // The state stays setting_up even when the handshake completed already (a resumed session
    // may): only handle_events moves on, so that established() always runs.
}

relaysocket::relaysocket(const reporter& parent, connection_data& data, const channel_header& header, SSL_CTX* ctx,
                         const char* socket_type, relay_stream* stream)
    : reporter(parent), session_hold(data.keep_alive()),
      sslsocket(parent, stream ? nullptr : ctx, stream ? -1 : AF_INET, SOCK_STREAM, 0), header_(header), data_(data),
      partner_input_(parent), last_transfer_ms_(now_ms()), stream_(stream) {
    set_socket_type(socket_type);
    set_type("data connection");
    if (!stream_) {
        setup(relay_state::setting_up, false);
        return;
    }
    // Its peer is named once it is set up, as a connection's far agent is once it connects.
    stream_->bind(this);
    enter(relay_state::setting_up);
}

relaysocket::relaysocket(const reporter& parent, connection_data& data, relay_stream* stream,
                         const channel_header& header, const char* socket_type)
    : relaysocket(parent, data, header, nullptr, socket_type, stream) {
    // A peer that asked for the stream: named at once, as an accepted connection's is.
    if (stream_) take_peer_address();
}

void relaysocket::handle_replaced() {
    sslsocket::handle_replaced();
    if (!set_relay_options(*this, data_)) clear_ok();
}

void relaysocket::setup(relay_state first, bool accepted) {
    if (!ok()) return;
    if (!set_relay_options(*this, data_)) {
        clear_ok();
        return;
    }
    if (accepted) take_peer_address();
    enter(first);
}

relaysocket::~relaysocket() {
    if (stream_) stream_->release();
    if (pair_) pair_->member_gone(this);
    relaysocket* partner = partner_;
    remove_partner(this);
    if (partner) partner->drain_check();
}

void relaysocket::notify_connected() {
    if (pair_) pair_->log_connected();
}

bool relaysocket::start_connect(const inetaddr& target, bool through_proxy) {
    // A connect that completed at once still goes through handle_events, so that established()
    // runs (wants_events asks to be called when the lower layers wait for nothing).
    if (connecting().connect_to(target, through_proxy)) return true;
    clear_ok();
    return false;
}

bool relaysocket::start_connect_to(const std::string& host, uint16_t port, bool through_proxy) {
    if (begin_connect_to(host, port, through_proxy)) return true;
    clear_ok();
    return false;
}

bool relaysocket::begin_connect_to(const std::string& host, uint16_t port, bool through_proxy) {
    return connecting().start(data_.name_resolver(), host, port, through_proxy);
}

void relaysocket::connect_from(const sockaddr_storage& source, std::string what) {
    connecting().connect_from(source, std::move(what));
}

connector& relaysocket::connecting() {
    if (!connector_) connector_.reset(new connector(*this, static_cast<connector::owner&>(*this)));
    return *connector_;
}

void relaysocket::connect_answered(bool going_on) {
    if (going_on || retry_setup()) request_update();
    else enter(relay_state::closed);
}

void relaysocket::set_attempt_bound(int64_t at_ms) {
    attempt_due_ms_ = at_ms;
    post_deadline();
}

bool relaysocket::restart_setup() {
    if (connector_) connector_->reset();
    attempt_due_ms_ = -1;
    peer_address_text_.clear();
    peer_socket_address_ = {};
    return start_over() == 0;
}

void relaysocket::post_deadline() {
    int64_t due = due_ms_;
    auto sooner = [&due](int64_t at) {
        if (at >= 0 && (due < 0 || at < due)) due = at;
    };
    if (setting_up()) {
        sooner(attempt_due_ms_);
        if (!silent_past_bound()) sooner(silent_due_ms_);
        if (connector_) sooner(connector_->wake_ms());
    }
    set_deadline(due);
}

// ---- states -----------------------------------------------------------------------------------

void relaysocket::enter(relay_state next) {
    // An end left alone gets a bound of its own for delivering what its partner left.
    if (next == relay_state::setting_up_alone && state_ != next) setup_due_ms_ = -1;
    if (next == relay_state::resetting && state_ != next) {
        unacknowledged_ = INT32_MAX;
        reset_moved_ms_ = now_ms();
    }
    state_ = next;
    arm_deadline();
}

void relaysocket::follow(relay_event event) {
    relay_state next = state_;
    switch (event) {
        case relay_event::setup_complete:
            if (state_ == relay_state::setting_up) next = relay_state::relaying;
            else if (state_ == relay_state::setting_up_alone) next = relay_state::draining;
            break;
        case relay_event::partner_gone:
            switch (state_) {
                case relay_state::setting_up:
                    next = output_pending() ? relay_state::setting_up_alone : relay_state::closed;
                    break;
                case relay_state::listening:
                    next = output_pending() ? relay_state::listening : relay_state::closed;
                    break;
                case relay_state::relaying:
                case relay_state::input_ended: next = relay_state::draining; break;
                case relay_state::output_ended: next = relay_state::lingering; break;
                default: break;
            }
            break;
        case relay_event::input_over:
            switch (state_) {
                case relay_state::relaying: next = relay_state::input_ended; break;
                case relay_state::output_ended:
                case relay_state::lingering: next = relay_state::closed; break;
                default: break;  // draining goes on writing out
            }
            break;
        case relay_event::output_over:
            switch (state_) {
                case relay_state::relaying: next = relay_state::output_ended; break;
                case relay_state::input_ended: next = relay_state::closed; break;
                case relay_state::draining:
                    if (input_done()) next = relay_state::closed;
                    else next = past_discard_limit() ? relay_state::resetting : relay_state::lingering;
                    break;
                default: break;
            }
            break;
        case relay_event::output_cut:
            if (state_ == relay_state::draining) next = relay_state::resetting;
            break;
        case relay_event::input_unwanted:
            if (state_ == relay_state::lingering) next = relay_state::resetting;
            break;
    }
    if (next != state_) enter(next);
}

bool relaysocket::moving() const {
    switch (state_) {
        case relay_state::relaying:
        case relay_state::input_ended:
        case relay_state::output_ended:
        case relay_state::draining:
        case relay_state::lingering:
        case relay_state::resetting: return true;
        default: return false;
    }
}

bool relaysocket::output_over() const {
    return state_ == relay_state::output_ended || state_ == relay_state::lingering ||
           state_ == relay_state::resetting || state_ == relay_state::closed;
}

bool relaysocket::setup_complete() const {
    if (stream_) return true;
    return !looking_up() && !is_connecting() && tunnel_ready() && !in_handshake() && !(ctx() && !ssl());
}

void relaysocket::report_setup_timeout() {
    if (looking_up()) {
        report(*this, "unable to look up %s: timed out\n", connector_->host().c_str());
    } else if (is_connecting()) report_sockerr(*this, "connect failed", ETIMEDOUT);
    else if (!tunnel_ready()) report(*this, "unable to read proxy response. timed out\n");
    else report(*this, "SSL handshake failed: timed out%s\n", handshake_failure_note().c_str());
}

metrics::failure relaysocket::setup_step_failure() const {
    if (looking_up() || is_connecting()) return metrics::failure::connect;
    return tunnel_ready() ? metrics::failure::handshake : metrics::failure::proxy;
}

metrics::failure relaysocket::failed_step(metrics::failure step) const {
    bool revoked =
        step == metrics::failure::handshake && ssl() && SSL_get_verify_result(ssl()) == X509_V_ERR_CERT_REVOKED;
    return revoked ? metrics::failure::revoked : step;
}

void relaysocket::count_failure(metrics::failure why) {
    if (failure_counted_) return;
    failure_counted_ = true;
    metrics::process().count(why);
}

void relaysocket::count_setup() {
    if (!ssl()) return;
    metrics::registry& m = metrics::process();
    m.count(SSL_session_reused(ssl()) ? metrics::tls_session::resumed : metrics::tls_session::full);
    m.setup.observe_ms(now_ms() - born_ms_);
}

bool relaysocket::silent_past_bound() const {
    if (silent_due_ms_ < 0 || now_ms() < silent_due_ms_) return false;
    // The socket BIO counts every byte the library took from the peer, handshake included; a
    // first record still arriving waits in the kernel's queue.
    return !ssl() || (BIO_number_read(SSL_get_rbio(ssl())) == 0 && queued_input() == 0);
}

void relaysocket::hold_setup_bound() {
    setup_held_ = true;
    arm_deadline();
}

void relaysocket::release_setup_bound() {
    setup_held_ = false;
    arm_deadline();
}

// The deadline that fits the state: the set-up bound; the accept time-out of a rendezvous; the
// linger bound of an end that has written out everything and ended its output (whichever is
// shorter of it and the inactivity timeout); the next look of a resetting end; otherwise the
// session's inactivity timeout, when it has one. A draining end still writing to a slow peer is
// a transfer like any other: only inactivity ends it, unless the peer also sends past the
// discard limit (then the linger bound without a byte written ends it).
void relaysocket::arm_deadline() {
    int idle = data_.session().timeout;
    int64_t now = now_ms();
    int64_t due = -1;
    switch (state_) {
        case relay_state::setting_up:
        case relay_state::setting_up_alone: {
            if (setup_due_ms_ < 0) {
                int bound = idle > 0 ? std::min(idle, setup_timeout_seconds) : setup_timeout_seconds;
                setup_due_ms_ = now + seconds_ms(bound);
            }
            due = setup_due_ms_;
            break;
        }
        case relay_state::listening: {
            int seconds = data_.session().accept_timeout;
            due = seconds > 0 ? now + seconds_ms(seconds) : -1;
            break;
        }
        case relay_state::lingering:
            due = now + seconds_ms(idle > 0 ? std::min(idle, linger_seconds) : linger_seconds);
            break;
        case relay_state::resetting: due = now + reset_look_ms; break;
        case relay_state::closed: due = now; break;
        default:
            if (idle > 0) {
                int64_t last = last_transfer_ms_;
                if (partner_) last = std::max(last, partner_->last_transfer_ms_);
                due = last + seconds_ms(idle);
            }
            if (setup_held_ && (due < 0 || setup_due_ms_ < due)) due = setup_due_ms_;
            // The peer's certificate expires: an end already draining is ending anyway.
            if (expiry_due_ms_ >= 0 && state_ != relay_state::draining && (due < 0 || expiry_due_ms_ < due))
                due = expiry_due_ms_;
            // A peer that sends what cannot be delivered, or one refused, must at least take what
            // we write.
            if (state_ == relay_state::draining && (past_discard_limit() || refused_)) {
                int64_t stalled = last_transfer_ms_ + seconds_ms(linger_seconds);
                if (due < 0 || stalled < due) due = stalled;
            }
            break;
    }
    due_ms_ = due;
    set_deadline(due);
}

int relaysocket::handle_events(int readable, int writable, int error) {
    if (state_ == relay_state::closed) return -1;
    bool due = deadline_passed();
    if (setting_up()) {
        // A failed step ends the end unless another attempt starts (the next far agent); the
        // metrics count the connection's failure, not each attempt's.
        auto failed = [this](metrics::failure why) {
            if (retry_setup()) return 1;
            count_failure(why);
            return -1;
        };
        auto timed_out = [this] {
            count_failure(metrics::failure::setup_timeout);
            return -1;
        };
        bool attempt_over = !due && attempt_due_ms_ >= 0 && now_ms() >= attempt_due_ms_;
        if (looking_up()) {
            // Waiting for a name: the answers come to on_answer; the deadline may end the
            // resolution delay.
            if (due || attempt_over) {
                report_setup_timeout();
                return due ? timed_out() : failed(metrics::failure::setup_timeout);
            }
            if (!connector_->advance()) return failed(metrics::failure::connect);
            post_deadline();
            return 1;
        }
        bool racing = race() != nullptr;
        metrics::failure step = setup_step_failure();
        if (!stream_ && sslsocket::handle_events(readable, writable, error) == -1) return failed(failed_step(step));
        if (racing) post_deadline();
        if (!setup_complete()) {
            if (attempt_over) {
                report_setup_timeout();
                return failed(metrics::failure::setup_timeout);
            }
            if (silent_past_bound()) {
                report(*this, "SSL handshake failed: nothing received in %d seconds\n", silent_peer_seconds);
                count_failure(metrics::failure::setup_timeout);
                return -1;
            }
            if (silent_due_ms_ >= 0 && now_ms() >= silent_due_ms_) {
                silent_due_ms_ = -1;  // it has spoken: the set-up bound is its limit now
                post_deadline();
            }
            if (!due) return 1;
            report_setup_timeout();
            return timed_out();
        }
        switch (await_verdict()) {
            case verdict::waiting: post_deadline(); return 1;
            case verdict::refused: return failed(metrics::failure::handshake);
            case verdict::ended: return -1;
            case verdict::accepted: break;
        }
        attempt_due_ms_ = -1;
        silent_due_ms_ = -1;
        connector_ = nullptr;  // connected: its lookups and addresses have served
        if (peer_address_text_.empty()) take_peer_address();
        last_transfer_ms_ = now_ms();
        count_setup();
        follow(relay_event::setup_complete);
        if (established() == -1) return -1;
        if (ctx() || stream_) {
            arm_peer_expiry(judging_data());
            verified_under_ = judging_data().trust();
        }
        judge_ = nullptr;  // later reloads judge it as an open connection
        judge_hold_.reset();
        // What waited for the set-up (the channel header, early client bytes) goes out now.
        push();
        if (stream_) stream_->start();
        return state_ == relay_state::closed ? -1 : 0;
    }
    if (setup_held_ && now_ms() >= setup_due_ms_) {
        setup_bound_passed();
        count_failure(metrics::failure::setup_timeout);
        return -1;
    }
    // A deadline may come with readiness in the same call; it is spent either way.
    if (due && on_deadline() == -1) return -1;
    return 0;
}

int relaysocket::on_deadline() {
    bool open =
        state_ == relay_state::relaying || state_ == relay_state::input_ended || state_ == relay_state::output_ended;
    if (open && expiry_due_ms_ >= 0 && now_ms() >= expiry_due_ms_) return peer_expiry_due();
    if (state_ == relay_state::lingering)
        return -1;  // the peer did not end its stream in time; nothing of ours is in flight
    if (state_ == relay_state::resetting) return reset_step();
    int64_t now = now_ms();
    // The peer neither takes what we write nor stops sending what cannot be delivered (or was
    // refused, and holds on to the connection without taking what it is owed).
    if (state_ == relay_state::draining && (past_discard_limit() || refused_) &&
        now - last_transfer_ms_ >= seconds_ms(linger_seconds))
        return reset_now();
    int idle = data_.session().timeout;
    int64_t last = last_transfer_ms_;
    if (partner_) last = std::max(last, partner_->last_transfer_ms_);
    if (idle <= 0 || now - last < seconds_ms(idle)) {
        arm_deadline();
        return 0;
    }
    report(*this, "INF connection inactive for %d seconds, closed\n", idle);
    count_failure(metrics::failure::inactivity_timeout);
    return -1;
}

int relaysocket::established() {
    notify_connected();
    return 0;
}

int relaysocket::wants_events(int* read, int* write, int* error) {
    if (setting_up() && looking_up()) {
        *read = *write = *error = 0;  // the deadline is all it waits on
        return 0;
    }
    if (setting_up() && stream_) {
        // Nothing to wait for: the first event sets the end up.
        request_wake();
        *read = *write = *error = 0;
        return 0;
    }
    if (setting_up()) {
        if (sslsocket::wants_events(read, write, error) != 0) return 1;
        if (verdict_wants(read, write)) {
            *error = 1;
            return 1;
        }
        // The lower layers wait for nothing more: the set-up completed inside a call no event of
        // ours followed (a handshake finished with records read ahead, say). Ask for the
        // writable handle, which comes at once, so handle_events notices and goes on.
        *read = 0;
        *write = *error = 1;
        return 1;
    }
    *read = *write = *error = 0;
    if (!moving()) return 0;
    if (!stream_) sslsocket::wants_events(read, write, error);  // what the library last waited for
    bool library_wants_write = *write != 0;
    *read = read_wanted() ? 1 : 0;
    *write = (!output_over() && (output_pending() || library_wants_write)) ? 1 : 0;
    *error = 1;
    // Hung up with input still queued and nothing to do now: not watched until there is.
    if (hung_up_ && !*read && !*write) return 0;
    return 1;
}

// ---- a stream's bytes -------------------------------------------------------------------------

int relaysocket::read_into(rwbuf* buf, int max) {
    if (!stream_) return sslsocket::read_into(buf, max);
    return stream_read(stream_->read_into(buf, max));
}

int relaysocket::read(char* buf, int size) {
    if (!stream_) return sslsocket::read(buf, size);
    return stream_read(stream_->read(buf, size));
}

int relaysocket::stream_read(int n) {
    if (n > 0) bytes_read_ += n;
    else if (n < 0) input_end_ = stream_->input_end();
    return n;
}

int relaysocket::write_from(rwbuf* buf) {
    if (!stream_) return sslsocket::write_from(buf);
    int n = stream_->write_from(buf);
    if (n > 0) bytes_written_ += n;
    return n;
}

int relaysocket::write(const char* data, int len) {
    if (!stream_) return sslsocket::write(data, len);
    int n = stream_->write(data, len);
    if (n > 0) bytes_written_ += n;
    return n;
}

int relaysocket::shutdown_output() {
    if (!stream_) return sslsocket::shutdown_output();
    return stream_->end_output();
}

int relaysocket::has_buffered_input() {
    if (!stream_) return sslsocket::has_buffered_input();
    return stream_->input_waiting() ? 1 : 0;
}

// ---- links ------------------------------------------------------------------------------------

void make_partners(relaysocket* plain, relaysocket* ssl) {
    remove_partner(plain);
    remove_partner(ssl);
    plain->partner_ = ssl;
    ssl->partner_ = plain;
}

void remove_partner(relaysocket* end) {
    if (end->partner_) end->partner_->partner_ = nullptr;
    end->partner_ = nullptr;
}

}  // namespace orv
