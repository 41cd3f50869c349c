#include "faragent/sslrelaysocket.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "agent/connection_data.h"
#include "faragent/far_agents.h"
#include "faragent/link_pool.h"

namespace orv {

sslrelaysocket::sslrelaysocket(const reporter& parent, connection_data& data, const channel_header& header,
                               const char* socket_type, const link_choice& choice)
    : reporter(parent), relaysocket(parent, data, header, data.ssl_context(), socket_type, choice.stream) {
    set_type("SSL connection");
    if (choice.stream) plan_ = {choice.far_agent};
}

link_choice sslrelaysocket::choose_link(connection_data& data, const endpoint* pinned) {
    link_choice choice;
    if (link_pool* links = far_agents_of(data).links()) choice.stream = links->open_stream(pinned, &choice.far_agent);
    return choice;
}

bool sslrelaysocket::queue_header() {
    char* gap = partner_input().insert(0, static_cast<int>(header().size()));
    if (!gap) return false;
    std::copy(header().begin(), header().end(), gap);
    return true;
}

void sslrelaysocket::connect_to_server(const endpoint* pinned) {
    if (!ok()) return;
    if (pinned) {
        plan_ = {*pinned};
    } else {
        far_agent_set& set = far_agents_of(data());
        for (size_t i : set.order(now_ms())) plan_.push_back(set.agents()[i]);
        failover_ = plan_.size() > 1;
    }
    attempt_ = 0;
    if (!start_attempt() && !retry_setup()) {
        count_failure(metrics::failure::connect);
        clear_ok();
    }
}

bool sslrelaysocket::retry_setup() {
    forget_attempt();
    if (!failover_ || attempt_ >= plan_.size()) return false;
    far_agent_health::process().failed(*this, plan_[attempt_].text(), now_ms());
    int64_t now = now_ms();
    while (++attempt_ < plan_.size() && now < setup_due_ms()) {
        if (!restart_setup()) return false;
        if (start_attempt()) return true;
        far_agent_health::process().failed(*this, plan_[attempt_].text(), now);
    }
    return false;
}

bool sslrelaysocket::start_attempt() {
    const endpoint& agent = plan_[attempt_];
    attempt_started_ms_ = now_ms();
    // Each far agent left gets an equal share of what is left of the set-up bound, so that a
    // silent one cannot use it all, but no less than a connect and a handshake need: those that
    // do not fit are left to later connections.
    size_t left = plan_.size() - attempt_;
    if (left > 1) {
        int64_t now = now_ms();
        int64_t rest = setup_due_ms() - now;
        int64_t share = std::max<int64_t>(rest / static_cast<int64_t>(left), min_attempt_ms);
        set_attempt_bound(now + std::min(share, rest));
    } else {
        set_attempt_bound(-1);
    }
    if (!begin_connect_to(agent.host, agent.port, true)) return false;
    SSL* ssl = data().new_ssl();
    if (!ssl) {
        report(*this, "unable to create SSL structure\n");
        clear_ok();
        return false;
    }
    prepare_tls(ssl);
    if (sslconnect(ssl) == -1) {
        report(*this, "unable to do SSL connect\n");
        return false;
    }
    return true;
}

int sslrelaysocket::established() {
    // A reload during the verdict's wait: the new session judges too.
    if ((!admitted_ || judged_by_newer()) && !admit()) return -1;
    if (failover_) far_agent_health::process().worked(*this, plan_[attempt_].text());
    notify_connected();
    // The tunnel is up: the local connection no longer waits on the far agent.
    if (partner()) partner()->release_pending();
    if (input_came_) {
        // What the far agent sent with its verdict (or its end) goes on to the partner.
        input_came_ = false;
        return on_input();
    }
    return 0;
}

bool sslrelaysocket::admit() {
    admitted_ = true;
    peer_name_text_ = carrier_peer_name();
    cipher_text_ = carrier_cipher_name();
    peer_verdict v = judge_at_setup();
    if (v.accepted()) return admitted(v);
    // Not a failure of the far agent: this connection ends, after its complete connect line.
    if (failover_) far_agent_health::process().worked(*this, plan_[attempt_].text());
    notify_connected();
    return admitted(v);
}

bool sslrelaysocket::needs_verdict() const {
    return failover_ && ssl() && SSL_version(ssl()) >= TLS1_3_VERSION && !SSL_session_reused(ssl());
}

relaysocket::verdict sslrelaysocket::await_verdict() {
    if (!awaiting_) {
        if (!needs_verdict()) return verdict::accepted;
        // Nothing goes to a far agent the partner list refuses.
        if (!admit()) return verdict::ended;
        awaiting_ = true;
        heard_ = false;
        SSL_set_msg_callback_arg(ssl(), this);
        SSL_set_msg_callback(ssl(), watch_records);
        int64_t now = now_ms();
        int64_t wait = std::max<int64_t>(verdict_wait_ms, 2 * (now - attempt_started_ms_));
        verdict_due_ms_ = std::min(now + wait, setup_due_ms());
        set_attempt_bound(verdict_due_ms_);
    }
    // What the far agent sends first is its verdict: a record that reads accepts us, an alert or
    // a broken stream refuses us.
    rwbuf* target = read_target();
    char dropped[4096];  // the partner has gone: nothing it sends can be delivered
    int n = target ? read_into(target, max_read) : read(dropped, sizeof dropped);
    int error = errno;
    if (n > 0 || (n < 0 && input_state() == input_end::orderly)) {
        input_came_ = target != nullptr;
        return settle();
    }
    if (n < 0) {
        report_refusal(error);
        return verdict::refused;
    }
    if (heard_) return settle();
    // Meanwhile the client's bytes go out as usual, and stay where they are.
    rwbuf& out = partner_input();
    while (kept_ < out.length()) {
        int w = write(out.bytes() + kept_, out.length() - kept_);
        if (w < 0) {
            error = errno;
            // It closed after its alert, most likely: the alert says why.
            if (read(dropped, sizeof dropped) < 0) error = errno;
            report_refusal(error);
            return verdict::refused;
        }
        if (w == 0) break;
        kept_ += w;
    }
    // A far agent that sends nothing after the handshake (no session tickets, TLS 1.2 servers
    // never come here) has had its time to refuse.
    if (now_ms() >= verdict_due_ms_) return settle();
    return verdict::waiting;
}

bool sslrelaysocket::verdict_wants(int* read, int* write) {
    if (!awaiting_) return false;
    *read = 1;
    *write = kept_ < partner_input().length() || SSL_want(ssl()) == SSL_WRITING;
    return true;
}

relaysocket::verdict sslrelaysocket::settle() {
    SSL_set_msg_callback(ssl(), nullptr);
    awaiting_ = false;
    bool was_full = partner_input().length() >= backlog_limit;
    partner_input().consume(kept_);
    kept_ = 0;
    if (partner() && was_full) partner()->request_update();  // it may read again
    return verdict::accepted;
}

void sslrelaysocket::report_refusal(int error) {
    unsigned long last = ERR_peek_last_error();
    const char* reason = ERR_GET_LIB(last) == ERR_LIB_SSL ? ERR_reason_error_string(last) : nullptr;
    if (!reason && input_state() == input_end::truncated) reason = "the far agent closed the connection";
    if (!reason && error != 0) reason = sockerr_text(error);
    report(*this, "SSL handshake failed: %s%s\n", reason ? reason : "the far agent closed the connection",
           handshake_failure_note().c_str());
}

void sslrelaysocket::forget_attempt() {
    // The bytes written to a far agent that refused them are sent again to the next one.
    bytes_written_ -= kept_;
    kept_ = 0;
    awaiting_ = false;
    heard_ = false;
    admitted_ = false;
    input_came_ = false;
    peer_name_text_.clear();
    cipher_text_.clear();
    mapped_name_.clear();
}

void sslrelaysocket::watch_records(int write_p, int, int content_type, const void*, size_t, SSL*, void* arg) {
    if (!write_p && content_type == SSL3_RT_HANDSHAKE) static_cast<sslrelaysocket*>(arg)->heard_ = true;
}

}  // namespace orv
