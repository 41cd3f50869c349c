#include "agent/relaysocket.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <sys/socket.h>

#include <openssl/err.h>

#include "agent/connection_data.h"
#include "agent/expiry.h"
#include "agent/pair.h"
#include "agent/partner_check.h"
#include "agent/revocation.h"
#include "net/inetaddr.h"
#include "net/logsink.h"
#include "store/cert_time.h"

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

int64_t seconds_ms(int seconds) { return static_cast<int64_t>(seconds) * 1000; }

// Reads per event before others get their turn; a short read ends the round earlier.
constexpr int reads_per_event = 8;
// The most one event reads into the partner's buffer.
constexpr int batch_bytes = 65536;
// How often a resetting end looks whether its peer has taken what was written.
constexpr int reset_look_ms = 20;

}  // namespace

relaysocket::relaysocket(const reporter& parent, connection_data& data, int handle, const channel_header& header,
                         const char* kind)
    : reporter(parent), session_hold(data.keep_alive()), sslsocket(parent, nullptr, handle), header_(header),
      data_(data), partner_input_(parent), kind_(kind), last_transfer_ms_(now_ms()) {
    set_type("data connection");
    setup(relay_state::relaying, true);
}

relaysocket::relaysocket(const reporter& parent, connection_data& data, int handle, const channel_header& header,
                         SSL_CTX* ctx, const char* kind)
    : reporter(parent), session_hold(data.keep_alive()), sslsocket(parent, ctx, handle), header_(header), data_(data),
      partner_input_(parent), kind_(kind), last_transfer_ms_(now_ms()) {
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
                         const char* kind)
    : reporter(parent), session_hold(data.keep_alive()), sslsocket(parent, ctx, AF_INET, SOCK_STREAM, 0),
      header_(header), data_(data), partner_input_(parent), kind_(kind), last_transfer_ms_(now_ms()) {
    set_type("data connection");
    setup(relay_state::setting_up, false);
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
    if (pair_) pair_->member_gone(this);
    relaysocket* partner = partner_;
    remove_partner(this);
    if (partner) partner->drain_check();
}

void relaysocket::restate_peer(const sockaddr_storage& client) {
    state_peer_address(client);
    take_peer_address();
}

void relaysocket::take_peer_address() {
    std::unique_ptr<inetaddr> peer = peer_address();
    peer_address_text_ = peer ? peer->text() : std::string();
    peer_socket_address_ = {};
    if (peer && peer->is_valid())
        std::memcpy(&peer_socket_address_, peer->sockaddr_ptr(), static_cast<size_t>(peer->length()));
}

void relaysocket::set_quiet(bool quiet) {
    if (quiet == this->quiet()) return;
    if (quiet) {
        loud_sink_ = sink();
        set_sink(&discarding_sink());
    } else {
        set_sink(loud_sink_);
        loud_sink_ = nullptr;
    }
    if (pair_) pair_->set_quiet(quiet);
}

void relaysocket::hold_pending(pending_peers& peers, const std::string& source, bool may_quiet) {
    if (!pending_) pending_ = std::make_unique<pending_place>(*this);
    if (peers.enter(pending_.get(), source, may_quiet)) set_quiet(true);
}

void relaysocket::release_pending() {
    if (pending_) pending_->settle();
    set_quiet(false);
}

void relaysocket::pending_place::shed() {
    end_.sslsocket::close();
    end_.socket::close();
    end_.enter(relay_state::closed);
}

void relaysocket::notify_connected() {
    if (pair_) pair_->log_connected();
}

bool relaysocket::start_connect(const inetaddr& target, bool through_proxy) {
    // A connect that completed at once still goes through handle_events, so that established()
    // runs (wants_events asks to be called when the lower layers wait for nothing).
    if (connector_.connect_to(target, through_proxy)) return true;
    clear_ok();
    return false;
}

bool relaysocket::start_connect_to(const std::string& host, uint16_t port, bool through_proxy) {
    if (begin_connect_to(host, port, through_proxy)) return true;
    clear_ok();
    return false;
}

bool relaysocket::begin_connect_to(const std::string& host, uint16_t port, bool through_proxy) {
    return connector_.start(data_.name_resolver(), host, port, through_proxy);
}

void relaysocket::connect_from(const sockaddr_storage& source, std::string what) {
    connector_.connect_from(source, std::move(what));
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
    connector_.reset();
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
        sooner(connector_.wake_ms());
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
    return !connector_.looking_up() && !is_connecting() && tunnel_ready() && !in_handshake() && !(ctx() && !ssl());
}

void relaysocket::report_setup_timeout() {
    if (connector_.looking_up()) {
        report(*this, "unable to look up %s: timed out\n", connector_.host().c_str());
    } else if (is_connecting()) report_sockerr(*this, "connect failed", ETIMEDOUT);
    else if (!tunnel_ready()) report(*this, "unable to read proxy response. timed out\n");
    else report(*this, "SSL handshake failed: timed out%s\n", handshake_failure_note().c_str());
}

metrics::failure relaysocket::setup_step_failure() const {
    if (connector_.looking_up() || is_connecting()) return metrics::failure::connect;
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

std::string relaysocket::handshake_failure_note() const {
    return revocation_note(ssl()) + expired_certificate_note(data_, std::time(nullptr));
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
        if (connector_.looking_up()) {
            // Waiting for a name: the answers come to on_answer; the deadline may end the
            // resolution delay.
            if (due || attempt_over) {
                report_setup_timeout();
                return due ? timed_out() : failed(metrics::failure::setup_timeout);
            }
            if (!connector_.advance()) return failed(metrics::failure::connect);
            post_deadline();
            return 1;
        }
        bool racing = race() != nullptr;
        metrics::failure step = setup_step_failure();
        if (sslsocket::handle_events(readable, writable, error) == -1) return failed(failed_step(step));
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
        if (peer_address_text_.empty()) take_peer_address();
        last_transfer_ms_ = now_ms();
        count_setup();
        follow(relay_event::setup_complete);
        if (established() == -1) return -1;
        if (ctx()) {
            arm_peer_expiry(judging_data());
            verified_under_ = judging_data().trust();
        }
        judge_ = nullptr;  // later reloads judge it as an open connection
        judge_hold_.reset();
        // What waited for the set-up (the channel header, early client bytes) goes out now.
        push();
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

int relaysocket::peer_expiry_due() {
    time_t now = std::time(nullptr);
    if (now <= expiry_at_) {
        // The deadline runs on the monotonic clock; the wall clock was set back since.
        expiry_due_ms_ = now_ms() + static_cast<int64_t>(expiry_at_ + 1 - now) * 1000;
        arm_deadline();
        return 0;
    }
    tm when{};
    gmtime_r(&expiry_at_, &when);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &when);
    if (expiry_by_root_)
        report(*this, "connection with %s closed: the root certificate that verified its peer expired on %s\n",
               peer_address_text_.c_str(), date);
    else
        report(*this, "connection with %s closed: peer certificate %s expired on %s\n", peer_address_text_.c_str(),
               peer_name_text_.c_str(), date);
    close_refused(metrics::failure::peer_expired);
    return state_ == relay_state::closed ? -1 : 0;
}

void relaysocket::arm_peer_expiry(const connection_data& judge) {
    expiry_due_ms_ = -1;
    X509* cert = ssl() ? SSL_get0_peer_certificate(ssl()) : nullptr;
    // Without verification (noclientauth) a certificate's dates never counted.
    if (cert && judge.peer_expiry() && !judge.session().noclientauth) {
        std::optional<time_t> at = certificate_time(X509_get0_notAfter(cert));
        std::optional<time_t> root_at = judge.root_expiry();
        expiry_by_root_ = root_at && (!at || *root_at < *at);
        if (expiry_by_root_) at = root_at;
        if (at) {
            expiry_at_ = *at;
            // Valid through its last second.
            int64_t left = std::max<int64_t>(0, static_cast<int64_t>(*at + 1 - std::time(nullptr)));
            expiry_due_ms_ = now_ms() + left * 1000;
        }
    }
    arm_deadline();
}

peer_verdict relaysocket::judge_at_setup() {
    return judge_peer(judging_data(), ssl(), peer_name_text_, peer_socket_address(), peer_address_text_,
                      judged_by_newer(), true);
}

bool relaysocket::admitted(const peer_verdict& v) {
    mapped_name_ = v.partner.mapped;
    if (v.accepted()) return true;
    report(*this, "%s", refusal_line(v, peer_name_text_, peer_address_text_).c_str());
    switch (v.refusal) {
        case peer_refusal::partner_list: count_failure(metrics::failure::partner_refused); break;
        case peer_refusal::partner_network: count_failure(metrics::failure::partner_network); break;
        default: count_failure(metrics::failure::handshake); break;
    }
    return false;
}

void relaysocket::rejudge(connection_data& next, const std::shared_ptr<void>& hold, verify_cache& cache) {
    if (!ctx()) return;  // a plain end: its peer proves nothing
    if (setting_up()) {
        judge_ = &next;
        judge_hold_ = hold;
        return;
    }
    bool open =
        state_ == relay_state::relaying || state_ == relay_state::input_ended || state_ == relay_state::output_ended;
    if (!open || !ssl()) return;
    // Under the same store its certificate verifies as it did: only the partner entries may
    // have changed.
    bool verify = next.trust() != verified_under_;
    peer_verdict v = judge_peer(next, ssl(), peer_name_text_, peer_socket_address(), peer_address_text_, verify,
                                next.peer_expiry(), &cache);
    if (v.accepted()) {
        arm_peer_expiry(next);
        verified_under_ = next.trust();
        return;
    }
    report(*this, "connection with %s closed by reload: %s\n", peer_address_text_.c_str(), v.reason.c_str());
    close_refused(metrics::failure::closed_by_reload);
}

void relaysocket::close_refused(metrics::failure why) {
    count_failure(why);
    expiry_due_ms_ = -1;
    refused_ = true;
    // As when an end goes: the partner writes out what it holds toward its own peer and ends its
    // stream. This end does the same toward the refused peer, whose further bytes are dropped.
    relaysocket* partner = partner_;
    remove_partner(this);
    if (partner) partner->drain_check();
    drain_check();
    if (state_ != relay_state::closed) request_update();
}

int relaysocket::reset_step() {
    int64_t now = now_ms();
    int unacknowledged = unacknowledged_output();
    if (unacknowledged < unacknowledged_) {
        unacknowledged_ = unacknowledged;
        reset_moved_ms_ = now;
    }
    if (unacknowledged == 0 || now - reset_moved_ms_ >= seconds_ms(linger_seconds)) return reset_now();
    arm_deadline();
    return 0;
}

int relaysocket::reset_now() {
    reset_on_close();
    enter(relay_state::closed);
    return -1;
}

rwbuf* relaysocket::read_target() { return partner_ ? &partner_->partner_input_ : nullptr; }

int relaysocket::on_input() {
    if (partner_) partner_->push();
    return 0;
}

int relaysocket::on_output() { return 0; }

rwbuf& relaysocket::output() { return partner_input_; }

bool relaysocket::output_pending() { return !partner_input_.empty(); }

int relaysocket::established() {
    notify_connected();
    return 0;
}

int relaysocket::drain_check() {
    follow(relay_event::partner_gone);
    switch (state_) {
        case relay_state::closed: return 1;
        case relay_state::setting_up_alone:
        case relay_state::listening: return 0;
        default: push(); return output_pending() ? 0 : 1;
    }
}

bool relaysocket::read_wanted() {
    switch (state_) {
        case relay_state::relaying:
        case relay_state::output_ended: {
            const rwbuf* target = read_target();
            return target && target->length() < backlog_limit;
        }
        case relay_state::draining:
        case relay_state::lingering: return !input_done() && !past_discard_limit();  // read and drop, a little
        default: return false;
    }
}

int relaysocket::wants_events(int* read, int* write, int* error) {
    if (setting_up() && connector_.looking_up()) {
        *read = *write = *error = 0;  // the deadline is all it waits on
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
    sslsocket::wants_events(read, write, error);  // what the library last waited for
    bool library_wants_write = *write != 0;
    *read = read_wanted() ? 1 : 0;
    *write = (!output_over() && (output_pending() || library_wants_write)) ? 1 : 0;
    *error = 1;
    return 1;
}

bool relaysocket::report_read_failure_explained() {
    if (renegotiation_refused()) {
        // Whatever alert the peer sent after our refusal answers it: say what happened.
        ERR_clear_error();
        report(*this, "connection from %s closed: it asked to renegotiate TLS, which is refused\n",
               peer_address_text().c_str());
        count_failure(metrics::failure::handshake);
        return true;
    }
    unsigned long last = ERR_peek_last_error();
    if (ssl() && bytes_read() == 0 && ERR_GET_LIB(last) == ERR_LIB_SSL) {
        // An alert before any application data: the far agent refused what the handshake
        // gave it (TLS 1.3 servers judge the client certificate after our handshake returns).
        const char* reason = ERR_reason_error_string(last);
        report(*this, "SSL handshake failed: %s%s\n", reason ? reason : "alert received",
               handshake_failure_note().c_str());
        count_failure(metrics::failure::handshake);
        return true;
    }
    // A peer that closes with nothing left for it is an ordinary end, not a failure.
    if (output_pending())
        report(*this, "connection broken. can't read from %s socket\n", read_kind_ ? read_kind_ : kind_);
    return false;
}

bool relaysocket::input_broken() {
    switch (input_state()) {
        case input_end::open:
        case input_end::orderly: return false;
        case input_end::truncated:
            // orvserver's client before its channel header has not proved itself: its end is an
            // end, as it always was.
            if (setup_held_) return false;
            break;
        case input_end::failed:
            if (report_read_failure_explained()) return true;
            break;
    }
    stream_broken();
    return true;
}

void relaysocket::stream_broken() {
    if (!ssl() || setup_held_) return;
    count_failure(metrics::failure::broken);
    if (pair_) pair_->set_broken();
    if (partner_) partner_->reset_output_ = true;
}

// A far agent that refuses our certificate after a TLS 1.3 handshake sends its alert and closes;
// our next write then fails. Read the alert first so the log says why.
bool relaysocket::explain_refusal() {
    if (!ssl() || bytes_read() != 0 || input_done()) return false;
    char probe[512];
    if (read(probe, sizeof probe) >= 0 || input_state() != input_end::failed) return false;
    unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) != ERR_LIB_SSL) return false;
    return report_read_failure_explained();
}

int relaysocket::read_step() {
    bool arrived = false;
    for (int round = 0; round < reads_per_event && (round == 0 ? read_wanted() : batch_room()); ++round) {
        int n;
        if (discarding()) {
            char discard[max_read];
            n = read(discard, sizeof discard);
            if (n > 0) discarded_ += n;
        } else {
            n = read_into(read_target(), max_read);
        }
        if (n == 0) break;
        if (n < 0) {
            // The peer's end of stream (the partner ends its output once it has written out), or
            // a failure or a broken stream, which end this end.
            if (input_broken()) return -1;
            break;
        }
        last_transfer_ms_ = now_ms();
        arrived = true;
        if (n < max_read && !has_buffered_input()) break;
    }
    bool over = input_done();
    // One hand-over per event: the partner then writes what arrived in as few calls as it can.
    if ((arrived || over) && !discarding() && on_input() == -1) return -1;
    if (over) follow(relay_event::input_over);
    else if (discarding() && past_discard_limit()) {
        // The peer sends what cannot be delivered: no more of it is read.
        follow(relay_event::input_unwanted);
        arm_deadline();
    }
    return 0;
}

// Within one event an end goes on reading (decrypted records the library holds, a large plain
// read) until the batch is full; the back-pressure limit only decides whether it starts.
bool relaysocket::batch_room() {
    if (discarding()) return !input_done() && !past_discard_limit();
    rwbuf* target = read_target();
    return target && !input_done() && target->length() < batch_bytes;
}

int relaysocket::flush() {
    if (!moving() || output_over()) return 0;
    bool was_full = partner_input_.length() >= backlog_limit;
    if (on_output() == -1) return -1;
    rwbuf& out = output();
    while (!out.empty()) {
        int n = write_from(&out);
        if (n < 0) {
            bool input_open = !input_done();
            if (!explain_refusal()) {
                report(*this, "connection broken. unable to write to %s socket\n", kind_);
                // The TLS peer went while its own stream was still open.
                if (input_open) stream_broken();
            }
            return -1;
        }
        if (n == 0) break;
        last_transfer_ms_ = now_ms();
    }
    if (partner_ && was_full && partner_input_.length() < backlog_limit)
        partner_->request_update();  // it may read again
    bool nothing_more = discarding() || (partner_ && partner_->input_done());
    if (!output_pending() && nothing_more) end_output();
    return 0;
}

void relaysocket::end_output() {
    if (reset_output_) {
        // The partner's stream broke: ours must not look complete.
        follow(relay_event::output_cut);
        return;
    }
    // Done, or failed: either way nothing more goes out.
    if (shutdown_output() != 0) follow(relay_event::output_over);
}

void relaysocket::push() {
    if (!moving()) {
        // An end that waits for its peer's verdict writes meanwhile: let it look again.
        if (setting_up()) request_update();
        return;
    }
    if (flush() == -1) {
        enter(relay_state::closed);
        return;
    }
    // The peer's end may have been seen by the lower layers outside a read of ours (during the
    // handshake, say).
    if (input_done()) follow(relay_event::input_over);
    if (state_ != relay_state::closed) request_update();
}

int relaysocket::relay(int readable, int writable, int error) {
    // A pending socket error (a reset) still leaves what arrived before it to be read: a far
    // agent's alert, say, which says why it refused us.
    if ((readable || error) && read_step() == -1) return -1;
    if (error) {
        // A reset seen without a read (the partner's buffer was full): the stream is cut all the same.
        if (!input_done()) stream_broken();
        return -1;
    }
    if ((writable || output_pending()) && flush() == -1) return -1;
    return state_ == relay_state::closed ? -1 : 0;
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
