// link_conn: one TLS link between orvclient and orvserver that carries many relayed connections,
// each as an HTTP/2 CONNECT stream (RFC 9113 §8.5). nghttp2 does the framing, the per-stream and
// per-link flow control and the protocol's checks; the link moves its bytes over the TLS
// connection, which it takes over from the end that set it up (the handshake, the far agent's
// failover, the partner check and the peer's verdict are the relay ends', as for any connection).
//
// A stream is what a socket is to a relay end (relay_stream): the end reads what the peer sent,
// writes what goes to it, ends its side with END_STREAM and breaks it with RST_STREAM. A stream
// holds back only itself: what its end has not read keeps its window closed, while the link's
// own window is given back as soon as bytes arrive, so that one stalled stream never stalls the
// others. A stream's window grows while its end keeps up (a long path needs more than a round
// trip's worth in flight). The link stops reading its TLS connection only while its streams hold
// more than `link_input_limit` unread in all (a peer cannot make it hold more).
//
// The client opens streams (open_stream); the server is told of each CONNECT through its
// link_host, which makes the stream's end. A request that is not a CONNECT is answered 405.
//
// The link keeps itself alive with PING: after `ping_seconds` without a frame from the peer it
// sends one, and a peer silent for `ping_wait_seconds` more is taken for gone. A failed link
// (its TLS connection cut, a protocol error, a misbehaving peer, silence) ends every open
// stream as a cut TLS connection ends: its end's input is truncated and its output refused.
//
// States, one enum, changed only in enter():
//
//   from        to          cause
//   open        retiring    retire(): no new streams; the link ends once its streams have
//   open        closing     the peer's GOAWAY, a fatal error, a misbehaving peer (GOAWAY sent)
//   retiring    closing     its last stream has ended
//   open/retiring/closing  closed   the TLS connection ended or failed, or what was to be
//                                   written before the end (GOAWAY, close_notify) has left
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "agent/relay_stream.h"
#include "net/rwbuf.h"
#include "net/sslsocket.h"

namespace orv {

class link_conn;
class link_stream;
struct link_facts;

// What a link tells the object that made it (the client's pool of links, the server's record of
// its clients' links).
class link_host {
public:
    // Server: a CONNECT stream arrived; make its end over `stream` and register it (true), or
    // refuse it (false: the stream is reset).
    virtual bool open_stream(link_conn& link, relay_stream* stream) = 0;
    // The link has ended (called from its destructor) or changed its state.
    virtual void link_gone(link_conn& link) = 0;
    virtual void link_changed(link_conn& /*link*/) {}
    // After judge_again(): true while the link's peer may stay; false, with `reason`, closes it.
    virtual bool judge(link_conn& /*link*/, std::string* /*reason*/) { return true; }

protected:
    ~link_host() = default;
};

class link_conn : public sslsocket {
public:
    enum class role { client, server };
    enum class link_state { open, retiring, closing, closed };

    // Most streams open at once on one link: a stream past it is refused (REFUSED_STREAM), and
    // our client opens no more.
    static constexpr uint32_t max_streams = 10000;
    // Each stream's first window: what a stream may have in flight and unread. It grows while
    // the stream's end keeps up, up to volume_window, and past it, up to max_stream_window, when
    // the stream moves more per round trip of the link than it allows (link_stream::grow_window).
    static constexpr int32_t stream_window = 256 * 1024;
    static constexpr int32_t volume_window = 8 * 1024 * 1024;
    static constexpr int32_t max_stream_window = 64 * 1024 * 1024;
    // The largest DATA frame either side sends: a frame goes out whole, so this bounds how long
    // one stream holds the link before another's turn.
    static constexpr int32_t max_frame = 65536;
    // What one stream's end may leave for the link to send before its writes come back short.
    static constexpr int stream_output_limit = 64 * 1024;
    // Unread input of all streams past which the link stops reading its TLS connection: two
    // streams stalled with the widest window, 16 that busy short paths gave theirs, or hundreds
    // with the first one.
    static constexpr int64_t link_input_limit = 2 * int64_t{max_stream_window};
    // Empty DATA frames in a row that a peer may send (a known way to make a server busy).
    static constexpr int max_empty_frames = 100;
    static constexpr int ping_seconds = 30;
    static constexpr int ping_wait_seconds = 20;
    // How old the link's round-trip time may be before a stream that asks for it has a PING
    // measure it again.
    static constexpr int rtt_refresh_ms = 1000;

    // Takes over `tls`'s connection (its handshake completed, ALPN "h2"); `peer` is its peer's
    // address, `hold` keeps the configuration reading alive. Clears the ok flag on failure.
    link_conn(const reporter& parent, sslsocket& tls, role r, link_host* host, const sockaddr_storage& peer,
              std::shared_ptr<void> hold);
    ~link_conn() override;

    int handle_events(int readable, int writable, int error) override;
    int wants_events(int* read, int* write, int* error) override;

    // Client: a new CONNECT stream (its end binds it); null when the link takes no more streams.
    relay_stream* open_stream();
    // True while open_stream() may succeed.
    bool takes_streams() const;
    // No new streams: the link ends once its streams have (a reload, a pool that shrinks).
    void retire();
    // Ends the link now with GOAWAY (`code`; `why` in the line, empty for none); its streams end
    // as cut.
    void shut(const char* why, uint32_t code = NGHTTP2_NO_ERROR);
    // At the next event the host judges the link's peer again (a reload).
    void judge_again() {
        judge_pending_ = true;
        request_wake();
    }
    // The host is going first: the link tells it nothing more.
    void forget_host() { host_ = nullptr; }

    // The link's last measured round trip in microseconds (a PING's), -1 before the first; a
    // sample older than rtt_refresh_ms has a new PING sent.
    int64_t round_trip_us();
    // A monotonic clock in microseconds.
    static int64_t now_us();

    link_state state() const { return state_; }
    int open_streams() const { return static_cast<int>(streams_.size() + unsent_.size()); }
    const std::string& peer_text() const { return peer_text_; }
    const sockaddr_storage& peer() const { return peer_; }

private:
    friend class link_stream;
    struct session_deleter {
        void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
    };

    void enter(link_state next);
    bool start_session();
    // Reads and feeds the session: -1 when the link is to end.
    int read_step();
    // Moves what the session has to send to the TLS connection: -1 when the link is to end.
    int flush();
    // A stream has news for the link to send (data, a window, an end): flushed in the next cycle.
    void schedule_flush() { request_wake(); }
    void fail(const std::string& why);
    void end_streams();
    void arm_ping();
    bool deadline_due(int64_t now) const;
    link_stream* stream_of(int32_t id);
    // Client: asks for the stream `s` (its first bytes with the request).
    void submit_request(link_stream* s);
    void forget_unsent(link_stream* s);
    // Gives the peer back `n` bytes of the link's window (in steps, at once after arrival).
    void credit_link(size_t n);
    void drop(link_stream* s);

    // nghttp2's callbacks.
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                         uint8_t, void*);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
    static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
    static ssize_t read_data(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);
    static int send_data(nghttp2_session*, nghttp2_frame*, const uint8_t*, size_t, nghttp2_data_source*, void*);
    static ssize_t data_length(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t, void*);

    int frame_received(const nghttp2_frame* frame);
    void request_complete(link_stream* s);

    std::shared_ptr<void> hold_;
    role role_;
    link_host* host_;
    sockaddr_storage peer_{};
    std::string peer_text_;
    link_state state_ = link_state::open;
    std::unique_ptr<nghttp2_session, session_deleter> session_;
    std::unordered_map<int32_t, link_stream*> streams_;  // owned; by stream id
    std::shared_ptr<const link_facts> facts_;            // what every stream says of the peer
    std::vector<link_stream*> unsent_;  // opened, not asked for yet (owned)
    std::vector<int32_t> resets_;    // streams to reset once their last bytes have been handed over
    rwbuf out_;                      // what the session gave that the TLS connection has not taken
    int64_t input_held_ = 0;         // unread input of all streams
    int64_t link_credit_ = 0;        // arrived, not yet given back to the peer
    int empty_frames_ = 0;           // empty DATA frames in a row
    int64_t heard_ms_;               // the last frame from the peer
    bool ping_sent_ = false;
    int64_t rtt_us_ = -1;            // the last PING's round trip
    int64_t rtt_sent_us_ = -1;       // when the PING that measures it left (-1: none out)
    int64_t rtt_at_us_ = -1;         // when rtt_us_ was measured
    int64_t ping_due_ms_ = -1;
    std::string failure_;            // why the link ended, for its line
    bool failed_ = false;
    bool ended_cleanly_ = false;
    bool goaway_received_ = false;  // the peer ended the TLS connection with close_notify
    bool judge_pending_ = false;
    uint64_t carried_ = 0;  // streams opened over the link's life
    bool counted_ = false;  // in the metrics' open links
};

}  // namespace orv
