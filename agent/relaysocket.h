// relaysocket: one end of a relayed connection, plain or TLS. orvclient's end toward its far
// agents builds on it (faragent/sslrelaysocket).
//
// Each end reads from its own peer straight into its partner's partner-input buffer and writes
// its own partner-input buffer out to its peer. An end stops reading while its partner holds
// `backlog_limit` bytes or more (back-pressure). Bytes read are handed to the partner at once
// (push), so they usually leave within the same event.
//
// Ends close one direction at a time, as TCP and TLS allow: when an end's peer ends its stream,
// the partner writes out what it holds and then ends its own output (a TCP end of stream toward
// the local program, a close_notify toward the far agent); the other direction keeps flowing.
// Only the end of both directions, or an error, ends an end. When one end goes, the other
// drains: it writes out what it holds, ends its output and waits (bounded) for its peer's end,
// so that closing never resets a connection with data still in flight. What its peer still
// sends cannot be delivered: it reads and drops a little (enough to see the peer's end), and a
// peer that sends more is reset once it has taken what was written to it.
//
// A TLS stream that ends without close_notify after set-up (cut, reset, failed) is a broken
// connection: its pair's disconnect line says so, and the partner ends its own peer's stream
// with a reset once it has written out what it holds, so that the program behind it cannot take
// an incomplete stream for a complete one.
//
// A TLS end's peer is judged when its set-up completes (partner list and, for orvserver, partner
// network; agent/peer_verdict), by the newest session a reload has put in service since the end
// began. A reload judges every open TLS end again, as a new connection would be judged; one the
// new session refuses is closed cleanly (its line says why): the partner drains toward its peer
// as when an end goes, and the TLS end writes out what it holds for its peer, sends close_notify
// and reads and drops what still comes. When the session says so (`peerexpiry`), the same close
// ends the connection at its peer certificate's expiry, or the root's when that comes first, by
// the end's own deadline.
//
// The pair is logged as disconnected when its last end has gone, with the final byte counts.
// Both ends belong to the selector once registered; partner and pair links never own.
//
// The end's states and their table are here and in relaysocket.cc, with the set-up and the
// deadlines; relaysocket_transfer.cc moves the bytes and relaysocket_peer.cc judges the peer,
// both leading to their states only through that table. Connecting is the connector's (net/).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "agent/channel_header.h"
#include "agent/peer_verdict.h"
#include "agent/relay_stream.h"
#include "agent/pending_peers.h"
#include "agent/end_type.h"
#include "metrics/registry.h"
#include "net/connector.h"
#include "net/endpoint_list.h"
#include "net/rwbuf.h"
#include "net/sslsocket.h"

namespace orv {

class connection_data;
class inetaddr;
class logsink;
class pair;

// An end stops reading while its partner still has this much to write.
inline constexpr int backlog_limit = 8192;
// The most the connect, the proxy exchange and the handshake may take together, unless the
// session's inactivity timeout is shorter.
inline constexpr int setup_timeout_seconds = 30;
// An accepted TLS peer that has sent no byte at all by then is closed (within the set-up bound):
// a silent connection costs a descriptor and a handshake's memory for nothing.
inline constexpr int silent_peer_seconds = 10;
// How long a draining end waits for its peer's end of stream once it has written out everything
// and ended its own; also how long a peer that is to be reset may take what was written to it
// without progress.
inline constexpr int linger_seconds = 5;
// An end whose partner has gone reads and drops at most this much more from its peer: room for
// the peer's end of stream behind a last request; past it the peer is sending what cannot be
// delivered, and reading it would only cost time.
inline constexpr int discard_limit = 65536;

// The state of one end: the single source of truth for what it does next. Every change goes
// through relaysocket::enter(), which also arms the state's deadline; the lower layers' flags
// (connect, proxy exchange, handshake, the peer's end of stream) are events, never a state.
//
//   from                        to                cause
//   setting_up                  relaying          set-up complete, established() accepts it
//   setting_up                  setting_up_alone  partner gone, bytes left for the peer
//   setting_up                  closed            partner gone, nothing for the peer
//   setting_up(_alone)          closed            set-up failed, refused or past its bound
//   setting_up_alone            draining          set-up complete
//   listening                   closed            accepted its connection, accept time-out, or
//                                                 partner gone with nothing for the peer
//   relaying                    input_ended       the peer ended its stream
//   relaying                    output_ended      we ended our stream to the peer
//   input_ended                 closed            we ended our stream too
//   output_ended                closed            the peer ended its stream too
//   relaying, input_ended       draining          partner gone
//   output_ended                lingering         partner gone
//   draining                    lingering         all written and our stream ended
//   draining                    closed            the same, with the peer's stream ended already
//   draining                    resetting         all written, and the partner's TLS stream broke
//                                                 (our stream is not ended), or our stream ended
//                                                 and the peer sent past the discard limit
//   draining                    closed            past the discard limit, or its peer refused,
//                                                 nothing written for the linger bound (a reset)
//   lingering                   closed            the peer's end of stream, or the linger bound
//   lingering                   resetting         the peer sent past the discard limit
//   resetting                   closed            the peer has acknowledged all we wrote, or it
//                                                 has not moved for the linger bound (a reset)
//   any                         closed            a failure, the inactivity time-out
enum class relay_state {
    setting_up,        // name lookup, connect, proxy exchange, TLS handshake (each knows its step)
    setting_up_alone,  // the same with the partner gone: what it left is delivered afterwards
    listening,         // a rendezvous waits for its one connection (clientaccept)
    relaying,          // both directions open
    input_ended,       // the peer has ended its stream; writing to it goes on
    output_ended,      // our stream to the peer has ended; reading from it goes on
    draining,          // the partner has gone: write out what is left, then end the output
    lingering,         // drained and ended: only the peer's end of stream is awaited (bounded)
    resetting,         // drained: once the peer has taken it all, the connection is reset
    closed             // done: the selector destroys the end
};

// Keeps alive the reading of the configuration an end was made from (connection_data::keep_alive):
// a base before sslsocket, so that it goes only after the TLS connection has.
struct session_hold {
    explicit session_hold(std::shared_ptr<void> reading) : held(std::move(reading)) {}
    std::shared_ptr<void> held;
};

class relaysocket : private session_hold, public sslsocket, public virtual end_type, private connector::owner {
public:
    // Most bytes read per call: four full TLS records from a local program (a TLS end returns
    // one record per call).
    static constexpr int max_read = 65536;

    // Over an accepted handle: takes the peer address text at once. `socket_type` names the socket
    // in messages ("simpledata": end_type).
    relaysocket(const reporter& parent, connection_data& data, int handle, const channel_header& header,
                const char* socket_type);
    // Over an accepted handle with TLS in the server role: the end starts in `setting_up` with a
    // new SSL object from the session (reports and clears the ok flag when that fails).
    relaysocket(const reporter& parent, connection_data& data, int handle, const channel_header& header, SSL_CTX* ctx,
                const char* socket_type);
    // A new TCP socket that connects by itself (start_connect); TLS when `ctx` is given. With
    // `stream` (a link's, held from now on) no socket: the stream carries the end, which is set
    // up at its first event.
    relaysocket(const reporter& parent, connection_data& data, const channel_header& header, SSL_CTX* ctx,
                const char* socket_type, relay_stream* stream = nullptr);
    // Over a stream of a link (held from now on; null: the end fails at once): no socket of its
    // own, no handshake. The end starts in `setting_up` and is set up at its first event; its
    // peer is the link's.
    relaysocket(const reporter& parent, connection_data& data, relay_stream* stream, const channel_header& header,
                const char* socket_type);
    ~relaysocket() override;

    // Over a stream, the stream carries the bytes; otherwise the socket does.
    int read_into(rwbuf* buf, int max) override;
    int write_from(rwbuf* buf) override;
    int read(char* buf, int size) override;
    int write(const char* data, int len) override;
    int shutdown_output() override;
    int has_buffered_input() override;

    // The base event handling every type of end runs first. 0: the end is relaying and the type goes on
    // (normally with relay()); 1: set-up still under way, nothing else to do now; -1: the end
    // has finished or failed and the selector must destroy it.
    int handle_events(int readable, int writable, int error) override;
    int wants_events(int* read, int* write, int* error) override;
    // Makes the end a draining one; 1 when nothing is left to write.
    virtual int drain_check();

    relay_state state() const { return state_; }
    relaysocket* partner() const { return partner_; }
    class pair* get_pair() const {
        return pair_;
    }
    rwbuf& partner_input() { return partner_input_; }
    const std::string& peer_address_text() const { return peer_address_text_; }
    // The peer's address as a socket address (null before it is known): what partner networks
    // judge.
    const sockaddr* peer_socket_address() const {
        return peer_socket_address_.ss_family ? reinterpret_cast<const sockaddr*>(&peer_socket_address_) : nullptr;
    }
    // The far agent's certificate subject, its cipher and the partner entry's mapped name:
    // empty on plain ends, set by sslrelaysocket once the handshake has completed.
    const std::string& peer_name_text() const { return peer_name_text_; }
    const std::string& cipher_text() const { return cipher_text_; }
    const std::string& mapped_name() const { return mapped_name_; }
    const channel_header& header() const { return header_; }
    connection_data& data() const { return data_; }
    // The stream that carries the end, null for an end with a socket of its own.
    relay_stream* stream() const { return stream_; }
    // The TLS connection that carries the end (its own, or its link's), and what it says of the
    // peer: null and empty on plain ends.
    SSL* carrier_tls() const { return stream_ ? stream_->link_tls() : ssl(); }
    const std::string& carrier_peer_name() const { return stream_ ? stream_->peer_name() : peer_name(); }
    const std::string& carrier_cipher_name() const { return stream_ ? stream_->cipher_name() : cipher_name(); }
    // True once the peer's stream has ended (or failed): nothing more will be read from it.
    bool input_done() const { return input_state() != input_end::open; }

    // Called by the partner when it has put bytes into this end's buffer or its input has
    // ended: writes what it can now and ends the output when the partner's input is over.
    void push();

    // A quiet end writes no line, nor does its pair (a connection from a source that has had its
    // share of log lines, until it proves itself); set_quiet(false) speaks again.
    void set_quiet(bool quiet);
    bool quiet() const { return loud_sink_ != nullptr; }

    // Starts the connect to `host`:`port` (port in host order) by the end's connector, through the
    // HTTPS proxy when `through_proxy` and the proxy applies. A dotted address connects at once; a
    // name (the target's, then the HTTPS proxy's when it applies) is looked up through the
    // session's resolver first, without blocking, within the set-up bound. False with the ok flag
    // cleared when it fails at once; a lookup that fails later ends the set-up with "unable to
    // look up NAME: REASON".
    bool start_connect_to(const std::string& host, uint16_t port, bool through_proxy);
    // The connect that start_connect_to starts goes out from `source` (port 0: any) rather than
    // from the address the system would choose: only the target's addresses of its family are
    // tried, and a source the host cannot bind ends the set-up with a line naming the address
    // and what it is (`what`: "the source address of partner /CN=alice").
    void connect_from(const sockaddr_storage& source, std::string what);

    // The end faces a peer that has not proved itself yet: it counts against `source` in its
    // acceptor's `peers` until release_pending(), and may be shed when descriptors run short.
    // With `may_quiet` it goes quiet when its source has had its share of log lines.
    void hold_pending(pending_peers& peers, const std::string& source, bool may_quiet);
    // The peer has proved itself (or the tunnel it asked for is up): it counts no more, and a
    // quiet end speaks again.
    void release_pending();

    // A reload put `next` in service (`hold` keeps it alive). A TLS end still setting up is
    // judged by it when its set-up completes; an open one is judged now, as a new connection
    // from its peer would be, and closed when refused ("connection with A closed by reload:
    // REASON"). `cache` shares verification results among the ends of one reload. Plain ends and
    // ends already closing are left alone.
    void rejudge(connection_data& next, const std::shared_ptr<void>& hold, verify_cache& cache);

protected:
    // One relay step after the base: reads from the peer into the partner's buffer, writes the
    // own buffer out. 0 to stay, -1 when the end has finished or failed (after its message).
    int relay(int readable, int writable, int error);
    // Starts the connect to `target` (through the HTTPS proxy when `through_proxy`); on failure
    // reports why ("invalid address", "unable to connect") and clears the ok flag.
    bool start_connect(const inetaddr& target, bool through_proxy);
    // The same without clearing the ok flag (a failed attempt may be followed by another).
    bool begin_connect_to(const std::string& host, uint16_t port, bool through_proxy);
    // A new handle (another family, a race's winner) gets the relay's socket options too.
    void handle_replaced() override;
    // The peer of an accepted end is `client` from now on, for every line and check that names
    // it: the client on whose behalf a trusted balancer connected.
    void restate_peer(const sockaddr_storage& client);
    // After a failed set-up step (connect, lookup, handshake, an attempt's bound): true when the
    // end has started another attempt and stays; false ends it. The base has none.
    virtual bool retry_setup() { return false; }
    // Once the lower layers' set-up is done, a type of end may wait for its peer's verdict before the
    // end counts as set up (a far agent that judges our certificate after a TLS 1.3 handshake):
    // accepted goes on; waiting comes back at the next event (verdict_wants says which);
    // refused is a failed handshake (retry_setup() is asked); ended closes the end, reported
    // and counted. The base accepts at once.
    enum class verdict { accepted, waiting, refused, ended };
    virtual verdict await_verdict() { return verdict::accepted; }
    // While a verdict is awaited: true, with the events it waits for.
    virtual bool verdict_wants(int* /*read*/, int* /*write*/) { return false; }
    // A bound for the current attempt, before the set-up bound (-1: none). When it passes the
    // attempt fails as by a time-out and retry_setup() is asked.
    void set_attempt_bound(int64_t at_ms);
    int64_t setup_due_ms() const { return due_ms_; }
    // Forgets the set-up so far (lookups, the socket, the SSL object) for another attempt.
    bool restart_setup();
    // The first call once set-up has completed; -1 refuses the connection.
    virtual int established();
    // For a type of end that still waits for its peer after the handshake (orvserver's channel header):
    // the set-up bound, counted from the accept, goes on running in the relaying states until
    // release_setup_bound(). When it passes, setup_bound_passed() writes the line and the end
    // closes.
    void hold_setup_bound();
    void release_setup_bound();
    virtual void setup_bound_passed() {}
    // What a revocation list says of a refused peer, and our own expired certificate, named in
    // a failed handshake's line.
    std::string handshake_failure_note() const override;
    // Counts this end's failure in the metrics, once per end whatever follows (call it where its
    // line is written).
    void count_failure(metrics::failure why);
    // The session that judges the peer when the set-up completes: the newest one a reload put in
    // service since the end began (judged_by_newer: its store has not verified the peer yet), or
    // the end's own.
    connection_data& judging_data() const { return judge_ ? *judge_ : data_; }
    bool judged_by_newer() const { return judge_ != nullptr; }
    // How judging_data() judges the peer at the end of its set-up (its certificate verified
    // against that session's store too when a reload has put it in service meanwhile).
    peer_verdict judge_at_setup();
    // Writes the refusal line of a new connection and counts it; false (for the caller to end the
    // set-up) when `v` refuses.
    bool admitted(const peer_verdict& v);
    // Ends the connection after its peer was refused (the line written): counted as `why`; the
    // partner drains, and this end writes out what it holds for its peer, ends its stream and
    // reads and drops what still comes.
    void close_refused(metrics::failure why);
    // Arms the end's deadline at its peer certificate's expiry (or the root's, when sooner), or
    // disarms it, as `judge` says.
    void arm_peer_expiry(const connection_data& judge);

    // Hooks for protocol ends that look into the stream (line-based FTP control, say). The plain
    // relay reads straight into the partner's partner-input buffer and writes its own out.
    //
    // Where bytes read from the peer go (null: nowhere now). Reading stops while it holds
    // backlog_limit bytes or more.
    virtual rwbuf* read_target();
    // After bytes arrived in read_target(), and once more when the peer's stream has ended
    // (input_done()): hand them on. The default pushes them to the partner. -1 fails the end
    // (after its message).
    virtual int on_input();
    // Before writing to the peer: move what may go out into output() (whole lines, say). -1
    // fails the end.
    virtual int on_output();
    // What is written to the peer; by default the partner-input buffer.
    virtual rwbuf& output();
    // True while anything is still to be written to the peer (every buffer of a protocol end);
    // an end drains and ends its output only when this is false.
    virtual bool output_pending();
    // Sends the connection log's connect notification for this end's pair.
    void notify_connected();
    // True when nothing more will arrive in partner_input(): the partner has gone, or its peer
    // has ended its stream.
    bool partner_input_over() const { return !partner_ || partner_->input_done(); }
    // The one place the state changes: enters `next` and arms its deadline (the set-up bound,
    // the accept time-out, the inactivity or linger bound; at once for closed, so the selector
    // destroys the end at its next cycle).
    void enter(relay_state next);
    // True once the deadline of the state has passed.
    bool deadline_passed() const { return due_ms_ >= 0 && now_ms() >= due_ms_; }

private:
    friend void make_partners(relaysocket*, relaysocket*);
    friend void remove_partner(relaysocket*);
    friend class pair;

    // The set-up deadline, or an earlier wake-up of the connector or the set-up's own bounds.
    void post_deadline();
    void connect_wake_changed() override { post_deadline(); }
    // An answer the connector had awaited moved the connect on, or ended it (another attempt may
    // follow: retry_setup()).
    void connect_answered(bool going_on) override;
    // What moves an end from one state to the next (the table above).
    enum class relay_event {
        setup_complete,  // the lower layers' connect, proxy exchange and handshake are done
        partner_gone,
        input_over,     // the peer's stream has ended (or failed)
        output_over,    // our stream to the peer has ended (or could not be ended)
        output_cut,     // all written, and our stream to the peer is to end with a reset
        input_unwanted  // partner gone, the peer sent past the discard limit
    };

    void setup(relay_state first, bool accepted);
    // The state `event` leads to from the current one, entered when it differs.
    void follow(relay_event event);
    bool setup_complete() const;
    void report_setup_timeout();
    // What a failure of the set-up step under way is, by how far the lower layers have come.
    metrics::failure setup_step_failure() const;
    // The failure of a set-up step that failed as `step`: a handshake that refused a revoked
    // peer counts as revoked.
    metrics::failure failed_step(metrics::failure step) const;
    // The end's set-up has completed: its duration and the kind of TLS session, in the metrics.
    void count_setup();
    // True when an accepted TLS peer has sent nothing at all and its short bound has passed.
    bool silent_past_bound() const;
    int on_deadline();
    int read_step();
    int flush();
    void arm_deadline();
    static int64_t seconds_ms(int seconds) { return static_cast<int64_t>(seconds) * 1000; }
    bool setting_up() const { return state_ == relay_state::setting_up || state_ == relay_state::setting_up_alone; }
    // Relaying in at least one direction, or draining: the states in which the end moves bytes.
    bool moving() const;
    // Partner gone: what the peer still sends is read and dropped, up to discard_limit.
    bool discarding() const { return state_ == relay_state::draining || state_ == relay_state::lingering; }
    bool past_discard_limit() const { return discarded_ >= discard_limit; }
    // Reading from the peer failed, or its stream ended (`how`): true when that is a broken
    // TLS stream, which is marked and counted (stream_broken).
    bool input_broken();
    // The TLS stream of this end ended without close_notify after set-up (cut, reset, failed):
    // the pair's line says so, the failure is counted and the partner's stream will end with a
    // reset. Nothing for a plain end, nor before the end has proved itself.
    void stream_broken();
    // resetting: -1 (a reset) once the peer has acknowledged all we wrote or nothing moved for
    // the linger bound; 0 to look again shortly.
    int reset_step();
    // Ends the connection now with a reset: -1 for handle_events.
    int reset_now();
    // At the deadline of the peer's expiry: closes the connection with its line (0), or arms
    // again when the wall clock says it is not yet time (the deadline runs on the monotonic one).
    int peer_expiry_due();
    bool output_over() const;
    bool read_wanted();
    // After all is written to a peer whose stream is over for us: end it with a reset when the
    // partner's TLS stream broke, else with our end of stream.
    void end_output();
    bool batch_room();
    int read_unit() const;
    void take_peer_address();

    // After a failed write: true when a refusal by the far agent explains it (and was reported).
    bool explain_refusal();
    // After a failed read: true when a refusal explains it (a far agent's alert before any
    // data, a refused renegotiation), reported and counted.
    bool report_read_failure_explained();
    channel_header header_;
    relaysocket* partner_ = nullptr;
    class pair* pair_ = nullptr;
    connection_data& data_;
    relay_state state_ = relay_state::setting_up;
    rwbuf partner_input_;
    std::string peer_address_text_;
    int64_t last_transfer_ms_;
    int64_t due_ms_ = -1;          // the state's deadline: set-up, accept, inactivity or linger
    int64_t attempt_due_ms_ = -1;  // the current set-up attempt's own bound
    int64_t born_ms_ = now_ms();   // set-up durations count from here
    int64_t expiry_due_ms_ = -1;   // the peer's certificate expires (peerexpiry): the end closes
    time_t expiry_at_ = 0;         // ... at this wall-clock second
    bool expiry_by_root_ = false;  // ... because the root that verified it expires then
    bool refused_ = false;         // closed for its peer: a peer that takes nothing is reset
    sockaddr_storage peer_socket_address_{};
    // The trust (connection_data::trust) the peer's certificate was last verified under: a
    // reload whose store is the same need not verify it again.
    std::array<unsigned char, 32> verified_under_{};
    // A session put in service by a reload while the end was setting up: it judges the peer.
    connection_data* judge_ = nullptr;
    std::shared_ptr<void> judge_hold_;
    bool failure_counted_ = false;
    int64_t setup_due_ms_ = -1;          // the set-up bound from its start (kept by hold_setup_bound)
    bool setup_held_ = false;            // the set-up bound still applies after the handshake
    int64_t silent_due_ms_ = -1;         // accepted TLS ends: the bound for a peer that sends nothing
    int discarded_ = 0;                  // bytes read and dropped since the partner went
    bool hung_up_ = false;               // the handle hung up with input still queued (relay)
    bool reset_output_ = false;          // the partner's TLS stream broke: ours ends with a reset
    int unacknowledged_ = 0;             // resetting: what the peer had not acknowledged at the last look
    int64_t reset_moved_ms_ = -1;        // resetting: when that last shrank
    // Connecting by name or address (start_connect*): made by the first connect, gone once the
    // end relays. Most ends never connect (the accepted ones), and the others need it no more, so
    // a held connection does not carry its lookups and addresses.
    std::unique_ptr<connector> connector_;
    connector& connecting();
    bool looking_up() const { return connector_ && connector_->looking_up(); }
    logsink* loud_sink_ = nullptr;       // while quiet: where the lines go once it speaks again
    // The end's place among its acceptor's pending connections; shedding it closes the end's
    // handle at once (the selector destroys the end at its next cycle).
    class pending_place : public pending_peers::member {
    public:
        explicit pending_place(relaysocket& end) : end_(end) {}
        void shed() override;

    private:
        relaysocket& end_;
    };
    std::unique_ptr<pending_place> pending_;
    relay_stream* stream_ = nullptr;  // a link's stream carries the end (held until the end goes)
    // Counts what a read from the stream gave (`n`, returned), or notes how its input ended.
    int stream_read(int n);

protected:
    std::string mapped_name_;
    std::string peer_name_text_;
    std::string cipher_text_;
};

void make_partners(relaysocket* plain, relaysocket* ssl);
void remove_partner(relaysocket* end);

}  // namespace orv
