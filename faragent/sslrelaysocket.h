// sslrelaysocket: orvclient's end toward its far agent, a TLS client end of a relayed
// connection that tries the session's far agents in their order (far_agents).
//
// An attempt connects by name (through the HTTPS proxy when one applies) and runs the handshake;
// a failed step or an attempt past its share of the set-up bound passes that far agent over and
// starts the next attempt on the same end, so that the local connection never sees the failure
// while a far agent is left. With several far agents a TLS 1.3 far agent's verdict on our
// certificate is awaited before the end counts as set up (await_verdict), so that a refusal can
// still pass it over. When the session has links (link_pool) and one takes a stream, the end is
// carried by that stream instead, with that link's far agent. orvserver links none of this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/relaysocket.h"
#include "net/endpoint_list.h"

namespace orv {

// Where a new end toward the far agent goes: a stream of one of the session's links (with that
// link's far agent), or, with no stream, a TLS connection of its own.
struct link_choice {
    relay_stream* stream = nullptr;
    endpoint far_agent;
};

class sslrelaysocket : public relaysocket {
public:
    // A new TCP socket with TLS; connect_to_server starts it. With `choice`'s stream, no socket:
    // the stream carries the end to its link's far agent.
    sslrelaysocket(const reporter& parent, connection_data& data, const channel_header& header,
                   const char* socket_type, const link_choice& choice = {});

    // A stream of one of `data`'s session's links (to `pinned` alone when given: a data connection
    // follows its control connection) when one takes it now; none otherwise, or without links.
    static link_choice choose_link(connection_data& data, const endpoint* pinned);

    // Puts the channel header in front of everything this end sends to the far agent.
    bool queue_header();

    // The far agent this end connects or connected to (its agents() entry), for the data
    // connections that must follow it; null before connect_to_server.
    const endpoint* far_agent() const { return attempt_ < plan_.size() ? &plan_[attempt_] : nullptr; }

    // A far agent that sends nothing after a TLS 1.3 handshake is taken as accepting us after
    // this long, or twice what its attempt took until the handshake when that is longer: its
    // verdict follows our side of the handshake by one round trip and its checks, where the
    // attempt took two (connect, handshake) and the same checks.
    static constexpr int verdict_wait_ms = 250;
    // The least time an attempt gets of the set-up bound, however many far agents are left.
    static constexpr int min_attempt_ms = 1000;

protected:
    // Connects to the session's far agents in their order (or to `pinned` alone) and starts
    // the handshake; reports and clears the ok flag on failure.
    void connect_to_server(const endpoint* pinned = nullptr);
    // Records the far agent's name and cipher and checks the partner list (unless the verdict's
    // wait did already), then logs the complete connect line.
    int established() override;
    // The next far agent, within what is left of the set-up bound.
    bool retry_setup() override;
    // With several far agents and TLS 1.3 (a full handshake), the far agent judges our
    // certificate only once our side of the handshake is done. Until its first record shows it
    // accepted us (a session ticket, data, its close_notify), or it has said nothing for the
    // verdict's wait, what the client sends is written to it and also kept in partner_input();
    // a refusal (an alert, a broken stream) is then a failed handshake: the far agent is passed
    // over and the next one gets the kept bytes from the first. The partner list is checked
    // before anything is written. One far agent, TLS 1.2 or a resumed session: accepted at once.
    verdict await_verdict() override;
    bool verdict_wants(int* read, int* write) override;
    // Each attempt's SSL object before its handshake starts (a link's asks for HTTP/2).
    virtual void prepare_tls(SSL* /*ssl*/) {}

private:
    bool start_attempt();
    // The far agent's name and cipher, and the partner list's judgement of it: false after the
    // refusal's lines.
    bool admit();
    bool needs_verdict() const;
    // The verdict's wait is over: what was kept leaves partner_input().
    verdict settle();
    // "SSL handshake failed: REASON" for a far agent that refused us after the handshake;
    // `error` is the errno of the failed call.
    void report_refusal(int error);
    // Forgets what an attempt learned (names, the verdict's wait) before the next one.
    void forget_attempt();
    // The library's message callback while the verdict is awaited: a handshake message from the
    // far agent (a session ticket) accepts us.
    static void watch_records(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                              void* arg);

    std::vector<endpoint> plan_;  // the far agents in the order tried
    size_t attempt_ = 0;
    bool failover_ = false;  // several far agents: failures pass one over
    int64_t attempt_started_ms_ = 0;
    bool admitted_ = false;    // the partner list has accepted this attempt's far agent
    bool awaiting_ = false;    // waiting for the far agent's verdict
    bool heard_ = false;       // a handshake message came from it meanwhile
    bool input_came_ = false;  // data or its end came with the verdict: hand it on
    int kept_ = 0;             // bytes of partner_input() written to it while waiting
    int64_t verdict_due_ms_ = -1;
};

}  // namespace orv
