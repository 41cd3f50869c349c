// relaysocket, what an end knows and decides about its peer: its address, the quiet handling of
// a peer that has not proved itself yet (pending_peers), its judgement at set-up and at a
// reload, and the close at its certificate's expiry. The states these lead to are relaysocket's.
#include "agent/relaysocket.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "agent/connection_data.h"
#include "agent/expiry.h"
#include "agent/pair.h"
#include "agent/revocation.h"
#include "net/inetaddr.h"
#include "net/logsink.h"
#include "store/cert_time.h"

namespace orv {

void relaysocket::restate_peer(const sockaddr_storage& client) {
    state_peer_address(client);
    take_peer_address();
}

void relaysocket::take_peer_address() {
    std::unique_ptr<inetaddr> peer =
        stream_ ? std::make_unique<inetaddr>(*this, reinterpret_cast<const sockaddr*>(&stream_->peer_address()))
                : peer_address();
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

std::string relaysocket::handshake_failure_note() const {
    return revocation_note(ssl()) + expired_certificate_note(data_, std::time(nullptr));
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
    SSL* tls = carrier_tls();
    X509* cert = tls ? SSL_get0_peer_certificate(tls) : nullptr;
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
    return judge_peer(judging_data(), carrier_tls(), peer_name_text_, peer_socket_address(), peer_address_text_,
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
    if (!ctx() && !stream_) return;  // a plain end: its peer proves nothing
    if (setting_up()) {
        judge_ = &next;
        judge_hold_ = hold;
        return;
    }
    bool open =
        state_ == relay_state::relaying || state_ == relay_state::input_ended || state_ == relay_state::output_ended;
    SSL* tls = carrier_tls();
    if (!open || !tls) return;
    // Under the same store its certificate verifies as it did: only the partner entries may
    // have changed.
    bool verify = next.trust() != verified_under_;
    peer_verdict v = judge_peer(next, tls, peer_name_text_, peer_socket_address(), peer_address_text_, verify,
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

}  // namespace orv
