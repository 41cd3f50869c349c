// link_stream: one CONNECT stream of a link, as its relay end sees it (relay_stream: read, write,
// end, reset) and as its link sees it (what arrived, what may leave, its window). The link owns
// it until its end releases it; a link that goes first detaches it, and the end then owns it.
// Private to link_conn.cc, which is its only user.
#pragma once

#include <algorithm>
#include <cstring>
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
        : link_(&link), facts_(std::move(facts)), out_(link) {}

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
        int n = std::min(max, in_.size());
        if (n == 0) return in_over_ ? -1 : 0;
        char* at = buf->reserve(n);
        if (!at) return 0;
        in_.take(at, n);
        buf->commit(n);
        consumed(n);
        return n;
    }
    int write(const char* data, int len) override {
        if (!link_ || closed_ || out_over_) return -1;
        int room = link_conn::stream_output_limit - out_.length();
        if (room <= 0) {
            want_room_ = true;
            return 0;
        }
        int n = std::min(len, room);
        if (!out_.append(data, n)) return 0;
        resume();
        return n;
    }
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
        link_->input_held_ -= in_.size();
        in_.clear();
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
        if (in_.append(data, len)) {
            link_->input_held_ += static_cast<int64_t>(len);
            wake();
        }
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
        if (link_) link_->input_held_ -= in_.size();
        link_ = nullptr;
        wake();
    }
    void wake() {
        if (end_) end_->request_wake();
    }
    ssize_t give(uint8_t* buf, size_t length, uint32_t* flags) {
        size_t n = std::min(length, static_cast<size_t>(out_.length()));
        if (n) {
            std::memcpy(buf, out_.bytes(), n);
            out_.consume(static_cast<int>(n));
        }
        if (out_.empty() && out_over_) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            eof_sent_ = true;
            if (released_ && !in_over_) link_->resets_.push_back(id_);
        } else if (n == 0) {
            deferred_ = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        if (want_room_ && out_.length() < link_conn::stream_output_limit / 2) {
            want_room_ = false;
            wake();
        }
        return static_cast<ssize_t>(n);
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
        link_->input_held_ -= n;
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
    // The window grows while the end keeps taking what comes, as TCP's does: each time a stream's
    // end has read a whole window's worth it gets twice the window, up to max_stream_window, so
    // that one stream can fill a long path (whose round trip brings a window at a time). A
    // stalled end reads nothing and never grows its window.
    void grow_window(int n) {
        if (window_ >= link_conn::max_stream_window) return;
        consumed_run_ += n;
        if (consumed_run_ < window_) return;
        consumed_run_ = 0;
        window_ = std::min(window_ * 2, link_conn::max_stream_window);
        nghttp2_session_set_local_window_size(link_->session_.get(), NGHTTP2_FLAG_NONE, id_, window_);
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
    rwbuf out_;
    socket::input_end how_ = socket::input_end::open;
    int32_t window_ = link_conn::stream_window;  // the stream's window as we announced it
    int32_t consumed_run_ = 0;                    // read since it last grew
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
