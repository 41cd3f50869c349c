// link_stream: one CONNECT stream of a link, as its relay end sees it (relay_stream: read, write,
// end, reset) and as its link sees it (what arrived, what may leave, its window). The link owns
// it until its end releases it; a link that goes first detaches it, and the end then owns it.
// Private to link_conn.cc, which is its only user.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include <nghttp2/nghttp2.h>

#include "agent/relay_stream.h"
#include "link/byte_queue.h"
#include "link/link_conn.h"
#include "net/rwbuf.h"

namespace orv {

// What every stream of a link says of its peer, kept by the streams so that it outlives the link.
struct link_facts {
    std::string peer_name;
    std::string cipher_name;
    sockaddr_storage peer{};
    sockaddr_storage local{};
};

// One CONNECT stream: the relay end's side of it (relay_stream) and the link's.
class link_stream final : public relay_stream {
public:
    link_stream(link_conn& link, std::shared_ptr<const link_facts> facts)
        : link_(&link), facts_(std::move(facts)) {}

    void bind(iodesc* end) override { end_ = end; }
    void start() override {
        if (link_ && id_ < 0) link_->submit_request(this);
    }
    int read(char* buf, int size) override {
        int n = in_.take(buf, size);
        if (n == 0) return in_over_ ? -1 : 0;
        consumed(n);
        return n;
    }
    int read_into(rwbuf* buf, int max) override {
        if (in_.empty()) return in_over_ ? -1 : 0;
        int n = in_.take_into(buf, max);
        if (n > 0) consumed(n);
        return n;
    }
    int write(const char* data, int len) override {
        int room = output_room();
        if (room <= 0) return room;
        int n = std::min(len, room);
        if (!out_.append(data, static_cast<size_t>(n))) return -1;  // out of memory
        resume();
        return n;
    }
    int write_from(rwbuf* buf) override {
        // The end's whole buffer joins the stream's output, without a copy (at most the end's
        // one batch past the limit).
        int room = output_room();
        if (room <= 0) return room;
        int n = out_.adopt(buf);
        if (n <= 0) return n;  // -1: out of memory
        resume();
        return n;
    }
    // A frame's header (9 bytes) and this much data fill four TLS records exactly.
    int write_unit() const override { return link_conn::max_frame - 9; }
    int end_output() override {
        if (!link_ || closed_) return -1;
        out_over_ = true;
        resume();
        return 1;
    }
    void reset() override {
        if (link_ && id_ >= 0 && !closed_ && !reset_sent_) {
            reset_sent_ = true;
            nghttp2_submit_rst_stream(link_->session_.get(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
            link_->schedule_flush();
        }
    }
    bool input_waiting() const override { return !in_.empty() || in_over_; }
    socket::input_end input_end() const override { return how_; }
    SSL* link_tls() const override { return link_ ? link_->ssl() : nullptr; }
    const std::string& peer_name() const override { return facts_->peer_name; }
    const std::string& cipher_name() const override { return facts_->cipher_name; }
    const sockaddr_storage& peer_address() const override { return facts_->peer; }
    const sockaddr_storage& local_address() const override { return facts_->local; }
    void release() override {
        end_ = nullptr;
        released_ = true;
        if (link_ && id_ < 0) link_->forget_unsent(this);  // never asked for: nothing to end
        if (!link_ || closed_ || id_ < 0) {
            delete this;
            return;
        }
        in_.clear();
        account();
        // As a TLS connection closes: what was written still leaves, then the end of stream
        // (close_notify); a peer that still has more to say is then reset, as a socket closed
        // with input unread is.
        if (!out_over_) {
            out_over_ = true;
            resume();
        } else if (eof_sent_ && !in_over_) {
            reset();
        }
    }

    // ---- the link's side ----
    void take(const uint8_t* data, size_t len) {
        if (in_over_) return;
        // Blocks as large as an end's read once the stream is busy (its window has grown): an
        // end then takes each whole. A stream on its first window (the many small ones a peer
        // may open) gets the smallest.
        int least = window_ > link_conn::stream_window ? 65536 : byte_queue::block_bytes;
        if (!in_.append(data, len, least)) {
            // Out of memory: the stream is cut rather than missing bytes.
            input_over(socket::input_end::truncated);
            reset();
            return;
        }
        account();
        wake();
    }
    void input_over(socket::input_end how) {
        if (in_over_) return;
        in_over_ = true;
        how_ = how;
        wake();
    }
    // The session has closed the stream, or the link has gone (`how` its input ends, unless it
    // has ended already): nothing more moves.
    void detach(socket::input_end how = socket::input_end::truncated) {
        closed_ = true;
        input_over(how);
        if (link_) link_->input_held_ -= held_;
        held_ = 0;
        link_ = nullptr;
        wake();
    }
    void wake() {
        if (end_) end_->request_wake();
    }
    // How much of its output the stream puts in its next frame (at most `length`; the bytes
    // themselves leave in send()), with the frame's flags; NGHTTP2_ERR_DEFERRED when it has
    // nothing yet.
    ssize_t next_frame(size_t length, uint32_t* flags) {
        size_t n = std::min(length, static_cast<size_t>(out_.size()));
        if (n) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (static_cast<int>(n) == out_.size() && out_over_) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            eof_sent_ = true;
            if (released_ && !in_over_) link_->resets_.push_back(id_);
        } else if (n == 0) {
            deferred_ = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(n);
    }
    // Moves the next `length` bytes of output into `to` (next_frame() said they are there).
    bool send(rwbuf& to, size_t length) {
        int n = static_cast<int>(length);
        char* at = to.reserve(n);
        if (!at || out_.take(at, n) != n) return false;
        to.commit(n);
        if (want_room_ && out_.size() < link_conn::stream_output_limit / 2) {
            want_room_ = false;
            wake();
        }
        return true;
    }
    int32_t id_ = -1;
    bool released_ = false;
    bool connect_ = false;   // server: the request's method is CONNECT
    bool accepted_ = false;  // client: a 2xx answered the request
    int status_ = 0;
    nghttp2_data_provider provider() {
        nghttp2_data_provider p{};
        p.source.ptr = this;
        p.read_callback = &link_conn::read_data;
        return p;
    }

private:
    ~link_stream() = default;

    void consumed(int n) {
        if (!link_) return;
        account();
        credit(n);
        grow_window(n);
    }
  public:
    // Gives the peer back `n` bytes of the stream's window. Credit goes out in steps of an eighth
    // of the window, not the library's half: a long path needs most of the window in flight.
    void credit(int n) {
        credit_ += n;
        if (credit_ < window_ / 8) return;
        nghttp2_submit_window_update(link_->session_.get(), NGHTTP2_FLAG_NONE, id_, credit_);
        credit_ = 0;
        link_->schedule_flush();
    }

  private:
    // The window grows as TCP's receive window does. Up to volume_window it doubles each time
    // the end has read a whole window's worth (what a busy path needs for its buffers along the
    // way); past it, only when it is what holds the stream back on a long path: each run of a
    // quarter window read gives a rate, and twice that rate times the link's round trip (a
    // PING's) is what must be in flight to keep the pace. A stream whose end reads slowly keeps
    // its window, so a stalled stream holds no more than it needed to move.
    void grow_window(int n) {
        if (window_ >= link_conn::max_stream_window) return;
        int64_t now = link_conn::now_us();
        if (run_start_us_ < 0) run_start_us_ = now;
        consumed_run_ += n;
        int64_t wanted;
        if (window_ < link_conn::volume_window) {
            if (consumed_run_ < window_) return;
            wanted = int64_t{window_} * 2;
        } else {
            if (consumed_run_ < window_ / 4) return;
            int64_t rtt = link_->round_trip_us();
            int64_t elapsed = std::max<int64_t>(now - run_start_us_, 1);
            int64_t needed = rtt < 0 ? 0 : 2 * int64_t{consumed_run_} * rtt / elapsed;
            wanted = needed > window_ ? std::max<int64_t>(needed, int64_t{window_} * 2) : 0;
        }
        consumed_run_ = 0;
        run_start_us_ = now;
        if (wanted <= window_) return;
        window_ = static_cast<int32_t>(std::min<int64_t>(wanted, link_conn::max_stream_window));
        nghttp2_session_set_local_window_size(link_->session_.get(), NGHTTP2_FLAG_NONE, id_, window_);
    }

    // The link counts the memory its streams' input holds (blocks, not bytes: a peer that sends
    // a byte to each of many streams is held to what that costs).
    void account() {
        if (!link_) return;
        int64_t now = in_.allocated();
        link_->input_held_ += now - held_;
        held_ = now;
    }
    // Room for more output: 0 (the end is woken when there is room) or -1 when the stream
    // carries nothing more.
    int output_room() {
        if (!link_ || closed_ || out_over_) return -1;
        int room = link_conn::stream_output_limit - out_.size();
        if (room <= 0) {
            want_room_ = true;
            return 0;
        }
        return room;
    }
    void resume() {
        if (id_ < 0) return;  // goes out with its request
        if (deferred_) {
            deferred_ = false;
            nghttp2_session_resume_data(link_->session_.get(), id_);
        }
        link_->schedule_flush();
    }

    link_conn* link_;
    std::shared_ptr<const link_facts> facts_;
    iodesc* end_ = nullptr;
    byte_queue in_;
    int64_t held_ = 0;  // in_'s memory as the link counts it
    byte_queue out_;
    socket::input_end how_ = socket::input_end::open;
    int32_t window_ = link_conn::stream_window;  // the stream's window as we announced it
    int32_t consumed_run_ = 0;                    // read in this run (grow_window)
    int64_t run_start_us_ = -1;                   // when this run began
    int32_t credit_ = 0;                          // read, not yet given back to the peer
    bool in_over_ = false;
    bool out_over_ = false;
    bool eof_sent_ = false;
    bool deferred_ = false;
    bool want_room_ = false;
    bool closed_ = false;
    bool reset_sent_ = false;
};

}  // namespace orv
