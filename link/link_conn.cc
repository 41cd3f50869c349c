#include "link/link_conn.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "link/link_stream.h"
#include "metrics/registry.h"
#include "net/inetaddr.h"

namespace orv {

namespace {

// Bytes read from the TLS connection per call, and calls per event before others get a turn.
constexpr int read_chunk = 16384;
constexpr int reads_per_event = 8;
// What the session may have handed over for the TLS connection before it is asked for more.
constexpr int output_batch = 65536;
// The link's own window: given back as soon as bytes arrive, so it only has to cover the path.
constexpr int32_t link_window = 256 * 1024 * 1024;

bool is_name(const uint8_t* name, size_t len, const char* want) {
    return len == std::strlen(want) && std::memcmp(name, want, len) == 0;
}

nghttp2_nv header(const char* name, const char* value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
                      NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

link_conn::link_conn(const reporter& parent, sslsocket& tls, role r, link_host* host, const sockaddr_storage& peer,
                     std::shared_ptr<void> hold)
    : reporter(parent), sslsocket(parent, tls.ctx(), -1), hold_(std::move(hold)), role_(r), host_(host), peer_(peer),
      out_(parent), heard_ms_(now_ms()) {
    if (take_tls_from(tls) != 0) {
        clear_ok();
        return;
    }
    peer_text_ = inetaddr(*this, reinterpret_cast<const sockaddr*>(&peer_)).text();
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) local = {};
    facts_ = std::make_shared<link_facts>(link_facts{peer_name(), cipher_name(), peer_, local});
    if (!start_session()) {
        clear_ok();
        return;
    }
    arm_ping();
    ++metrics::process().links_opened;
    ++metrics::process().links_open;
    counted_ = true;
}

link_conn::~link_conn() {
    if (counted_) --metrics::process().links_open;
    end_streams();
    if (host_) host_->link_gone(*this);
}

bool link_conn::start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    // DATA frames go from the stream's output straight into what the TLS connection writes, not
    // through the library's frame buffer, and as large as the peer allows.
    nghttp2_session_callbacks_set_send_data_callback(callbacks, send_data);
    nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, data_length);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // Window updates follow what the ends read, not what arrived: that is the flow control (and
    // they go out in smaller steps than the library's, see link_stream::credit).
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_peer_max_concurrent_streams(option, max_streams);
    // Closed streams are not kept for priorities: a link that carries millions of connections
    // must not remember them.
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_session* s = nullptr;
    int rc = role_ == role::server ? nghttp2_session_server_new2(&s, callbacks, this, option)
                                   : nghttp2_session_client_new2(&s, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rc != 0) return false;
    session_.reset(s);
    // The stream cap is not announced: the library would hold a peer past it to a connection
    // error and end every stream of the link. on_begin_headers refuses the one stream instead
    // (REFUSED_STREAM: the peer may try it again later).
    std::vector<nghttp2_settings_entry> settings{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
                                                 {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, max_frame}};
    if (role_ == role::client) settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    if (nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
    if (nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, link_window) != 0) return false;
    schedule_flush();
    return true;
}

void link_conn::enter(link_state next) {
    if (next == state_) return;
    state_ = next;
    if (host_) host_->link_changed(*this);
}

bool link_conn::takes_streams() const {
    if (state_ != link_state::open || !session_) return false;
    uint32_t peer_max = nghttp2_session_get_remote_settings(session_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() + unsent_.size() < std::min(peer_max, max_streams) &&
           nghttp2_session_check_request_allowed(session_.get());
}

relay_stream* link_conn::open_stream() {
    if (role_ != role::client || !takes_streams()) return nullptr;
    auto* s = new (std::nothrow) link_stream(*this, facts_);
    if (!s) return nullptr;
    // Asked for once its end is set up (start), so that its first bytes go with the request.
    unsent_.push_back(s);
    return s;
}

void link_conn::submit_request(link_stream* s) {
    forget_unsent(s);
    nghttp2_nv request[] = {header(":method", "CONNECT"), header(":authority", "service:0")};
    nghttp2_data_provider p = s->provider();
    int32_t id = nghttp2_submit_request(session_.get(), nullptr, request, std::size(request), &p, nullptr);
    if (id < 0) {
        s->detach();  // its end sees a cut stream
        return;
    }
    s->id_ = id;
    streams_[id] = s;
    ++carried_;
    schedule_flush();
}

void link_conn::forget_unsent(link_stream* s) {
    unsent_.erase(std::remove(unsent_.begin(), unsent_.end(), s), unsent_.end());
}

void link_conn::retire() {
    if (state_ != link_state::open) return;
    enter(link_state::retiring);
    schedule_flush();
}

void link_conn::shut(const char* why, uint32_t code) {
    if (state_ == link_state::closing || state_ == link_state::closed) return;
    failure_ = why;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                          code, nullptr, 0);
    enter(link_state::closing);
    end_streams();
    schedule_flush();
}

link_stream* link_conn::stream_of(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

void link_conn::drop(link_stream* s) {
    streams_.erase(s->id_);
    bool released = s->released_;
    // A link its peer ended cleanly (close_notify) ends its streams as that peer's TLS
    // connections would have ended: cleanly. Any other end of it cuts them.
    s->detach(ended_cleanly_ ? socket::input_end::orderly : socket::input_end::truncated);
    if (released) s->release();  // deletes it: its end has gone
}

void link_conn::end_streams() {
    std::vector<link_stream*> all;
    all.reserve(streams_.size() + unsent_.size());
    for (auto& [id, s] : streams_) all.push_back(s);
    all.insert(all.end(), unsent_.begin(), unsent_.end());
    unsent_.clear();
    for (link_stream* s : all) drop(s);
    streams_.clear();
}

void link_conn::fail(const std::string& why) {
    if (failed_) return;
    failed_ = true;
    if (failure_.empty()) failure_ = why;
}

// ---- events ------------------------------------------------------------------------------------

int link_conn::handle_events(int readable, int writable, int error) {
    (void)writable;
    if (state_ == link_state::closed) return -1;
    int64_t now = now_ms();
    if (deadline_due(now)) {
        int64_t quiet = now - heard_ms_;
        if (quiet >= static_cast<int64_t>(ping_seconds + ping_wait_seconds) * 1000) {
            fail("no answer to PING");
        } else if (quiet >= static_cast<int64_t>(ping_seconds) * 1000 && !ping_sent_) {
            nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr);
            ping_sent_ = true;
        }
        arm_ping();
    }
    if (judge_pending_ && host_) {
        judge_pending_ = false;
        std::string reason;
        if (!host_->judge(*this, &reason)) {
            ++metrics::process().links_failed;
            report(*this, "link with %s closed by reload: %s\n", peer_text_.c_str(), reason.c_str());
            shut("");
        }
    }
    // A wake (a stream has something to send) comes as writable alone.
    if (!failed_ && (readable || error || has_buffered_input())) read_step();
    if (!failed_) flush();
    if (!failed_ && state_ == link_state::retiring && streams_.empty()) {
        nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR, nullptr, 0);
        enter(link_state::closing);
        flush();
    }
    if (!failed_ && state_ == link_state::closing && out_.empty() && !nghttp2_session_want_write(session_.get())) {
        fail("");
    }
    if (!failed_ && !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get()) &&
        out_.empty())
        fail(goaway_received_ ? "ended by the peer" : "ended");
    if (!failed_) return 0;
    end_streams();
    if (!failure_.empty()) {
        ++metrics::process().links_failed;
        report(*this, "link with %s closed: %s (%llu connections carried)\n", peer_text_.c_str(), failure_.c_str(),
               static_cast<unsigned long long>(carried_));
    }
    else
        report(*this, "INF link with %s closed (%llu connections carried)\n", peer_text_.c_str(),
               static_cast<unsigned long long>(carried_));
    sslsocket::close();
    enter(link_state::closed);
    return -1;
}

int link_conn::wants_events(int* read, int* write, int* error) {
    sslsocket::wants_events(read, write, error);
    bool library_wants_write = *write != 0;
    *read = input_held_ < link_input_limit ? 1 : 0;
    *write = (!out_.empty() || library_wants_write) ? 1 : 0;
    *error = 1;
    return 1;
}

bool link_conn::deadline_due(int64_t now) const { return ping_due_ms_ >= 0 && now >= ping_due_ms_; }

void link_conn::arm_ping() {
    int64_t wait = static_cast<int64_t>(ping_sent_ ? ping_seconds + ping_wait_seconds : ping_seconds) * 1000;
    ping_due_ms_ = heard_ms_ + wait;
    if (ping_due_ms_ <= now_ms()) ping_due_ms_ = now_ms() + 1000;
    set_deadline(ping_due_ms_);
}

int link_conn::read_step() {
    char buf[read_chunk];
    for (int round = 0; round < reads_per_event && input_held_ < link_input_limit; ++round) {
        int n = sslsocket::read(buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            ended_cleanly_ = input_state() == input_end::orderly;
            fail(ended_cleanly_ ? "ended by the peer" : "connection broken");
            return -1;
        }
        heard_ms_ = now_ms();
        ping_sent_ = false;
        ssize_t rc = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(buf),
                                              static_cast<size_t>(n));
        if (rc < 0) {
            // The library has queued its GOAWAY when it can say why: let it leave first.
            fail(nghttp2_strerror(static_cast<int>(rc)));
            flush();
            return -1;
        }
        if (failed_) return -1;
        if (n < read_chunk && !has_buffered_input()) break;
    }
    return 0;
}

int link_conn::flush() {
    for (;;) {
        for (int32_t id : resets_)
            nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        resets_.clear();
        // Room for a batch and the frame that crosses it, at once: frames appended one by one
        // would grow the buffer (and move what it holds) several times per batch.
        if (out_.empty() && nghttp2_session_want_write(session_.get()) &&
            !out_.reserve(output_batch + max_frame + 1024)) {
            fail("out of memory");
            return -1;
        }
        while (out_.length() < output_batch) {
            const uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
            if (n < 0) {
                fail(nghttp2_strerror(static_cast<int>(n)));
                return -1;
            }
            if (n == 0) break;
            if (!out_.append(data, static_cast<int>(n))) {
                fail("out of memory");
                return -1;
            }
        }
        if (out_.empty()) return 0;
        int before = out_.length();
        while (!out_.empty()) {
            int w = sslsocket::write_from(&out_);
            if (w < 0) {
                fail("connection broken");
                return -1;
            }
            if (w == 0) return 0;  // the connection is full: writable comes later
        }
        if (before < output_batch && !nghttp2_session_want_write(session_.get()) && resets_.empty()) return 0;
    }
}

// ---- the session's callbacks ---------------------------------------------------------------------

int link_conn::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<link_conn*>(user);
    if (self->role_ != role::server || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    if (self->state_ != link_state::open || self->streams_.size() >= max_streams) {
        nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    auto* s = new (std::nothrow) link_stream(*self, self->facts_);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s->id_ = frame->hd.stream_id;
    self->streams_[s->id_] = s;
    ++self->carried_;
    return 0;
}

int link_conn::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<link_conn*>(user);
    link_stream* s = self->stream_of(frame->hd.stream_id);
    if (!s) return 0;
    if (self->role_ == role::server) {
        if (is_name(name, namelen, ":method")) s->connect_ = is_name(value, valuelen, "CONNECT");
    } else if (is_name(name, namelen, ":status") && valuelen == 3) {
        s->status_ = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
    }
    return 0;
}

int link_conn::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<link_conn*>(user);
    // The library's own GOAWAY (a flood, a compression error) says why the link ends.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && self->failure_.empty())
        self->failure_ = std::string("protocol error: ") + nghttp2_http2_strerror(frame->goaway.error_code);
    return 0;
}

int link_conn::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return static_cast<link_conn*>(user)->frame_received(frame);
}

int link_conn::frame_received(const nghttp2_frame* frame) {
    heard_ms_ = now_ms();
    ping_sent_ = false;
    link_stream* s = frame->hd.stream_id ? stream_of(frame->hd.stream_id) : nullptr;
    bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
        case NGHTTP2_DATA:
            // The link's window comes back at once (padding included): only the stream's waits
            // for its end. A stream's padding is nothing its end reads: credited now.
            credit_link(frame->hd.length);
            if (s && frame->data.padlen) s->credit(static_cast<int>(frame->data.padlen));
            if (frame->hd.length == 0 && !ends) {
                if (++empty_frames_ > max_empty_frames) {
                    shut("too many empty frames", NGHTTP2_ENHANCE_YOUR_CALM);
                    return 0;
                }
            } else {
                empty_frames_ = 0;
            }
            break;
        case NGHTTP2_HEADERS:
            if (!s) break;
            if (role_ == role::server && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                request_complete(s);
                s = stream_of(frame->hd.stream_id);  // a refused request is gone
            } else if (role_ == role::client && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
                if (s->status_ >= 200 && s->status_ < 300) {
                    s->accepted_ = true;
                } else if (s->status_ >= 200) {
                    // Refused by the far agent: as a TLS connection it closed at once.
                    s->input_over(socket::input_end::truncated);
                    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s->id_, NGHTTP2_CANCEL);
                }
            }
            break;
        case NGHTTP2_PING:
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && rtt_sent_us_ >= 0) {
                int64_t stamp = 0;
                std::memcpy(&stamp, frame->ping.opaque_data, sizeof stamp);
                if (stamp == rtt_sent_us_) {
                    rtt_at_us_ = now_us();
                    rtt_us_ = std::max<int64_t>(rtt_at_us_ - stamp, 1);
                    rtt_sent_us_ = -1;
                }
            }
            break;
        case NGHTTP2_GOAWAY:
            goaway_received_ = true;
            // No new streams; the ones the peer has taken go on.
            if (state_ == link_state::open) enter(link_state::retiring);
            break;
        default: break;
    }
    if (s && ends) s->input_over(socket::input_end::orderly);
    return 0;
}

int64_t link_conn::now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int64_t link_conn::round_trip_us() {
    int64_t now = now_us();
    bool stale = rtt_at_us_ < 0 || now - rtt_at_us_ > int64_t{rtt_refresh_ms} * 1000;
    if (stale && rtt_sent_us_ < 0 && session_ && state_ != link_state::closed) {
        // The opaque data is the time it left: the keepalive's PING carries zeros.
        uint8_t stamp[8];
        std::memcpy(stamp, &now, sizeof stamp);
        if (nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, stamp) == 0) {
            rtt_sent_us_ = now;
            schedule_flush();
        }
    }
    return rtt_us_;
}

void link_conn::credit_link(size_t n) {
    link_credit_ += static_cast<int64_t>(n);
    if (link_credit_ < link_window / 8) return;
    nghttp2_submit_window_update(session_.get(), NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(link_credit_));
    link_credit_ = 0;
    schedule_flush();
}

void link_conn::request_complete(link_stream* s) {
    if (!s->connect_) {
        nghttp2_nv answer[] = {header(":status", "405")};
        nghttp2_submit_response(session_.get(), s->id_, answer, std::size(answer), nullptr);
        drop(s);
        s->release();
        return;
    }
    nghttp2_nv answer[] = {header(":status", "200")};
    nghttp2_data_provider p = s->provider();
    if (nghttp2_submit_response(session_.get(), s->id_, answer, std::size(answer), &p) != 0 || !host_ ||
        !host_->open_stream(*this, s)) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s->id_, NGHTTP2_REFUSED_STREAM);
        drop(s);
        s->release();
    }
    schedule_flush();
}

int link_conn::on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                                  void* user) {
    auto* self = static_cast<link_conn*>(user);
    (void)session;
    self->heard_ms_ = now_ms();
    link_stream* s = self->stream_of(id);
    if (!s || s->released_) {
        if (s) s->reset();  // nothing reads it: no credit either
        return 0;
    }
    s->take(data, len);
    return 0;
}

int link_conn::on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<link_conn*>(user);
    if (link_stream* s = self->stream_of(id)) self->drop(s);
    return 0;
}

ssize_t link_conn::read_data(nghttp2_session*, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* user) {
    // By the link's own record: a stream it has let go of (a failed or shut link) has nothing
    // more to send, whatever the session still holds of it.
    link_stream* s = static_cast<link_conn*>(user)->stream_of(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return s->next_frame(length, flags);
}

int link_conn::send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* head, size_t length,
                         nghttp2_data_source*, void* user) {
    auto* self = static_cast<link_conn*>(user);
    link_stream* s = self->stream_of(frame->hd.stream_id);
    // We never pad; the stream is there, for read_data answered for it in this same call.
    if (!s || frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (!self->out_.append(head, 9) || !s->send(self->out_, length)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    // A full batch goes to the TLS connection before the library frames more.
    return self->out_.length() >= output_batch ? NGHTTP2_ERR_PAUSE : 0;
}

ssize_t link_conn::data_length(nghttp2_session*, uint8_t, int32_t, int32_t link_window_left, int32_t stream_window_left,
                               uint32_t peer_max_frame, void*) {
    int64_t n = std::min<int64_t>({link_window_left, stream_window_left, peer_max_frame, max_frame});
    return static_cast<ssize_t>(std::max<int64_t>(n, 1));
}

}  // namespace orv
