// relaysocket, moving the bytes: reading from the peer into the partner's buffer, writing out,
// ending a direction with an end of stream or a reset, and saying why a stream broke. Which
// state each step leads to is relaysocket's table (follow).
#include "agent/relaysocket.h"

#include <algorithm>

#include <openssl/err.h>

#include "agent/pair.h"

namespace orv {

namespace {

// Reads per event before others get their turn; a short read ends the round earlier.
constexpr int reads_per_event = 8;
// The most one event reads into the partner's buffer.
constexpr int batch_bytes = 65536;

}  // namespace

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
    if (stream_) stream_->reset();
    else reset_on_close();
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
    if (output_pending()) report(*this, "connection broken. can't read from %s socket\n", read_socket_type());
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
    if ((!ssl() && !stream_) || setup_held_) return;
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

// What one read, and one event, take at most: a stream partner frames what it is handed in whole
// TLS records when handed its own unit at a time.
int relaysocket::read_unit() const {
    return partner_ && partner_->stream_ ? partner_->stream_->write_unit() : max_read;
}

int relaysocket::read_step() {
    bool arrived = false;
    const int unit = read_unit();
    for (int round = 0; round < reads_per_event && (round == 0 ? read_wanted() : batch_room()); ++round) {
        int n;
        if (discarding()) {
            char discard[max_read];
            n = read(discard, sizeof discard);
            if (n > 0) discarded_ += n;
        } else {
            n = read_into(read_target(), unit);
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
        if (n < unit && !has_buffered_input()) break;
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
    return target && !input_done() && target->length() < std::min(batch_bytes, read_unit());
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
                report(*this, "connection broken. unable to write to %s socket\n", socket_type());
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
    // A stream has no readiness of its own: whenever it is woken, its input may have moved.
    if (stream_) readable = 1;
    // A pending socket error (a reset) still leaves what arrived before it to be read: a far
    // agent's alert, say, which says why it refused us.
    if ((readable || error) && read_step() == -1) return -1;
    if (error && !input_done() && !stream_ && pending_error() == 0 && queued_input() > 0) {
        // A hang-up, not a failure: the peer ended its stream after we had ended ours, while the
        // partner still held too much for us to read what it sent. That is read once the partner
        // has room; until then the handle is not watched (the kernel would report the hang-up
        // again and again).
        hung_up_ = true;
        return state_ == relay_state::closed ? -1 : 0;
    }
    if (error) {
        // A reset seen without a read (the partner's buffer was full): the stream is cut all the same.
        if (!input_done()) stream_broken();
        return -1;
    }
    if ((writable || output_pending()) && flush() == -1) return -1;
    return state_ == relay_state::closed ? -1 : 0;
}

}  // namespace orv
