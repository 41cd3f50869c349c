#include "server/client_end.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "agent/channel_header.h"
#include "agent/connection_data.h"
#include "agent/pair.h"
#include "agent/simpledata.h"
#include "net/inetaddr.h"
#include "net/resolver.h"
#include "net/selector.h"
#include "parsers/ftp_text.h"
#include "server/announcing_service_end.h"
#include "server/client_origin.h"
#include "server/ftp_reply_end.h"
#include "server/header_decision.h"
#include "server/port_listener.h"
#include "server/server_context.h"

namespace orv {

namespace {

uint16_t service_port(const session_record& s) { return inetaddr::port_number(s.serverport).value_or(0); }

std::string service_host(const session_record& s) { return s.server ? s.server : ""; }

// The subject's first Common Name in UTF-8; empty when it has none.
std::string first_common_name(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (n < 0) return {};
    std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return cn;
}

std::string der_of(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return {};
    std::string der(static_cast<size_t>(n), '\0');
    auto* at = reinterpret_cast<unsigned char*>(der.data());
    return i2d_X509(cert, &at) == n ? der : std::string();
}

// What a version 2 header tells the service of the client's TLS connection to us.
proxy_protocol::identity tls_identity(SSL* ssl, const std::string& cipher, const std::string& mapped) {
    proxy_protocol::identity who;
    who.tls_version = SSL_get_version(ssl);
    who.cipher = cipher;
    who.mapped_name = mapped;
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert || SSL_get_verify_result(ssl) != X509_V_OK) return who;
    who.certificate = true;
    who.this_connection = !SSL_session_reused(ssl);
    who.common_name = first_common_name(cert);
    who.certificate_der = der_of(cert);
    return who;
}

void copy_address(const inetaddr* a, sockaddr_storage& out) {
    out = {};
    if (a && a->is_valid()) std::memcpy(&out, a->sockaddr_ptr(), static_cast<size_t>(a->length()));
}

}  // namespace

client_end::client_end(const reporter& parent, connection_data& data, int handle, const login_kind& login,
                       std::shared_ptr<server_context> context, const proxy_protocol::endpoints* stated)
    : reporter(parent), relaysocket(parent, data, handle, control_channel_header(), data.ssl_context(), "client"),
      login_(login), context_(std::move(context)), held_(parent), arrival_(++context_->arrivals) {
    // What a connection of a header session is, its header says; until then it is a TLS one.
    set_type(login_.sends_header ? type_names::ssl_connection : type_names::data_connection);
    if (stated) {
        restate_peer(stated->source);
        stated_destination_ = stated->destination;
    }
}

client_end::client_end(const reporter& parent, connection_data& data, relay_stream* stream, const login_kind& login,
                       std::shared_ptr<server_context> context)
    : reporter(parent), relaysocket(parent, data, stream, control_channel_header(), "client"), login_(login),
      context_(std::move(context)), held_(parent), arrival_(++context_->arrivals) {
    set_type(login_.sends_header ? type_names::ssl_connection : type_names::data_connection);
}

client_end::~client_end() {
    if (waiting_token_) {
        auto it = context_->listeners.find(waiting_token_);
        if (it != context_->listeners.end()) it->second->forget(this);
    }
    if (!control_) return;
    shut_listener("its control connection has ended");
    // The control connection is no longer live: what it announced serves only the data
    // connections that had arrived by now.
    context_->registry.close_control(control_->control, context_->arrivals);
}

int client_end::handle_events(int readable, int writable, int error) {
    if (abandoned_) {
        report(*this, "data connection closed: %s\n", abandoned_);
        return -1;
    }
    if (failed_) return -1;
    int result = relaysocket::handle_events(readable, writable, error);
    if (result != 0) return result;
    return relay(readable, writable, error);
}

void client_end::setup_bound_passed() {
    report(*this, "connection from %s closed before its channel header: timed out\n", peer_address_text().c_str());
}

void client_end::abandon(const char* why) {
    waiting_token_ = 0;
    abandoned_ = why;
    set_deadline(now_ms());  // handle_events runs next cycle and ends the end
}

int client_end::established() {
    peer_name_text_ = carrier_peer_name();
    cipher_text_ = carrier_cipher_name();
    identity_ = client_identity(peer_name_text_, peer_address_text());
    const session_record& s = data().session();
    // The partner list and the partner networks (nothing without client authentication).
    peer_verdict verdict = judge_at_setup();
    if (!admitted(verdict)) return -1;
    if (!stream() && data().links() > 0) {
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl(), &protocol, &length);
        if (length == 2 && std::memcmp(protocol, "h2", 2) == 0) return become_link();
    }
    const std::string& partner_source = verdict.partner.source;
    if (!partner_source.empty() && !resolver::literal(partner_source)) {
        // orvconf refuses it; a file edited by other means may still hold one.
        report(*this, "partner entry of %s names a source address that is not an address: %s\n",
               peer_name_text_.c_str(), partner_source.c_str());
        count_failure(metrics::failure::connect);
        return -1;
    }
    origin_ = make_origin(partner_source);
    if (login_.sends_header) {
        // The header belongs to the set-up: a client that sends part of it is not held longer.
        stage_ = client_stage::reading_header;
        hold_setup_bound();
        return 0;
    }
    release_pending();  // the client has proved itself: certificate and partner list
    // The connect line waits for the service end: it names the service's address.
    return open_service(service_host(s), service_port(s), login_protocol::plain, origin_) ? 0 : -1;
}

int client_end::become_link() {
    release_pending();  // certificate and partner list: the client has proved itself
    if (context_->links.adopt(*this, identity_, context_)) {
        // The link logs what it carries, stream by stream: this end was no connection.
        if (class pair* p = get_pair()) p->dissolve();
    }
    return -1;
}

std::shared_ptr<const client_origin> client_end::make_origin(const std::string& partner_source) {
    std::optional<proxy_protocol::send_mode> proxy = data().send_proxy();
    // Nothing to pass on, nothing to make: a connection without either costs what it did.
    if (!proxy && partner_source.empty()) return nullptr;
    auto o = std::make_shared<client_origin>();
    if (proxy) {
        if (stream()) {
            // The link's ends: its client, and where it reached us.
            o->ends.source = stream()->peer_address();
            o->ends.destination = stream()->local_address();
        } else {
            copy_address(peer_address().get(), o->ends.source);  // the stated client, when there is one
            if (stated_destination_) o->ends.destination = *stated_destination_;
            else copy_address(local_address().get(), o->ends.destination);
        }
        if (proxy->identity) o->identity = tls_identity(carrier_tls(), cipher_text_, mapped_name_);
    }
    if (!partner_source.empty()) {
        o->source = resolver::literal(partner_source);
        o->source_what = "the source address of partner " + peer_name_text_;
    }
    return o;
}

rwbuf* client_end::read_target() {
    switch (stage_) {
        case client_stage::relaying: return relaysocket::read_target();
        case client_stage::ftp_control: {
            // Nothing more is read while the FTP server has not taken what it was sent, or while
            // as many commands as may await replies do: a client that never reads its replies
            // costs no more than that.
            relaysocket* to = partner();
            if (to && (to->partner_input().length() >= backlog_limit || control_->replies.full())) return nullptr;
            return &held_;
        }
        default: return &held_;
    }
}

int client_end::on_input() {
    switch (stage_) {
        case client_stage::reading_header: return take_header();
        case client_stage::ftp_control: return ftp_commands();
        case client_stage::relaying: return relaysocket::on_input();
        default: return 0;  // held until the partner exists
    }
}

int client_end::take_header() {
    if (held_.length() < static_cast<int>(sizeof(channel_header))) {
        if (!input_done()) return 0;
        report(*this, "connection from %s closed before its channel header\n", peer_address_text().c_str());
        return -1;
    }
    release_setup_bound();
    release_pending();  // the client has proved itself: certificate, partner list, header
    channel_header h;
    std::copy_n(held_.bytes(), h.size(), h.begin());
    held_.consume(static_cast<int>(h.size()));
    const session_record& s = data().session();
    set_type(type_for(h));
    header_decision d = decide_header(h, identity_, peer_name_text_, s.server, context_->registry, now_ms(), arrival_);
    // A data header (not a control one) asked for an announced connection.
    if (d.action != header_action::open_control && h[0] == 0) {
        count_announcement(login_.protocol, d.action == header_action::refuse
                                                ? metrics::announcement_outcome::refused
                                                : metrics::announcement_outcome::honoured);
    }
    switch (d.action) {
        case header_action::refuse:
            report(*this, "%s\n", d.reason.c_str());
            count_failure(metrics::failure::unannounced);
            return -1;
        case header_action::open_control: {
            control_ = std::make_shared<control_link>();
            control_->control = context_->registry.open_control(identity_, origin_);
            if (!open_service(service_host(s), service_port(s), login_.protocol, origin_)) return -1;
            if (login_.protocol == login_protocol::ftp) {
                stage_ = client_stage::ftp_control;
                return ftp_commands();
            }
            return pass_held_bytes();
        }
        case header_action::connect_to:
            // The data connection carries its control connection's client.
            if (!open_service(d.host, d.port, login_protocol::plain, d.origin ? d.origin : origin_)) return -1;
            return pass_held_bytes();
        case header_action::join_listener: {
            auto it = context_->listeners.find(d.token);
            if (it == context_->listeners.end()) {
                report(*this, "refused data connection from %s: %s its listener has closed\n",
                       peer_name_text_.empty() ? identity_.c_str() : peer_name_text_.c_str(),
                       header_target_text(h).c_str());
                count_failure(metrics::failure::unannounced);
                return -1;
            }
            stage_ = client_stage::awaiting_join;
            waiting_token_ = d.token;
            it->second->offer(this);  // may join at once
            return 0;
        }
    }
    return -1;
}

const char* client_end::type_for(const channel_header& h) const {
    if (h[0] > 1) return type_names::ssl_connection;  // an invalid header names nothing
    bool control = h[0] == 1;
    switch (login_.protocol) {
        case login_protocol::ftp: return control ? type_names::ftp_control : type_names::ftp_data;
        case login_protocol::progress: return control ? type_names::progress_client : type_names::data_connection;
        case login_protocol::oracle: return control ? type_names::oracle_client : type_names::data_connection;
        case login_protocol::plain: break;
    }
    return type_names::data_connection;
}

relaysocket* client_end::make_service_end(login_protocol watch) {
    switch (watch) {
        case login_protocol::plain: return new (std::nothrow) simpledata(*this, data(), header());
        case login_protocol::ftp: return new (std::nothrow) ftp_reply_end(*this, data(), context_, control_);
        case login_protocol::progress:
        case login_protocol::oracle:
            return new (std::nothrow) announcing_service_end(*this, data(), watch, context_, control_);
    }
    return nullptr;
}

bool client_end::open_service(const std::string& host, uint16_t port_host, login_protocol watch,
                              const std::shared_ptr<const client_origin>& origin) {
    relaysocket* service = make_service_end(watch);
    if (service && service->ok()) {
        if (origin && origin->source) service->connect_from(*origin->source, origin->source_what);
        std::optional<proxy_protocol::send_mode> proxy = data().send_proxy();
        if (proxy && origin) {
            // Made once, and first in the buffer: it leaves before any byte of the client's, as
            // soon as the connection is up.
            std::string h;
            proxy_protocol::write(h, proxy->v, &origin->ends, proxy->identity ? &origin->identity : nullptr);
            service->partner_input().append(h.data(), static_cast<int>(h.size()));
        }
        service->start_connect_to(host, port_host, false);
    }
    if (!service || !service->ok() || selectors().empty()) {
        report(*this, "unable to connect to %s:%u\n", host.c_str(), static_cast<unsigned>(port_host));
        count_failure(metrics::failure::connect);
        delete service;
        return false;
    }
    attach_service(service);
    // Passed on: the registry keeps a control connection's origin for its data connections, and
    // this end needs its own no more (v2's identity holds the whole certificate).
    origin_.reset();
    return true;
}

void client_end::attach_service(relaysocket* service) {
    make_partners(this, service);
    selectors().front()->add(service);
    // The log's "server" side: its address and the bytes sent to the service.
    if (get_pair()) get_pair()->attach_server_side(service);
    if (stage_ != client_stage::ftp_control) stage_ = client_stage::relaying;
}

int client_end::pass_held_bytes() {
    stage_ = client_stage::relaying;
    if (!held_.empty() && partner()) {
        partner()->partner_input() += held_;
        held_.consume(held_.length());
    }
    if (partner()) partner()->push();
    return 0;
}

void client_end::join(int handle) {
    waiting_token_ = 0;
    relaysocket* service = new (std::nothrow) simpledata(*this, data(), handle, header());
    if (!service || !service->ok() || selectors().empty()) {
        report(*this, "unable to relay the FTP server's data connection\n");
        delete service;
        abandon("the FTP server's data connection could not be relayed");
        return;
    }
    attach_service(service);
    // An accepted end never runs a connect step: the complete connect line is written here.
    notify_connected();
    pass_held_bytes();
    push();
}

// ---- FTP control lines ------------------------------------------------------------------------

void client_end::shut_listener(const char* why) {
    if (!control_ || control_->listener == 0) return;
    auto it = context_->listeners.find(control_->listener);
    if (it != context_->listeners.end()) it->second->shut(why);
    control_->listener = 0;
}

std::string client_end::rewrite_active(uint32_t address, uint16_t port, bool eprt) {
    // One data connection at a time: the previous PORT's listener has served its turn.
    shut_listener("a later PORT or EPRT replaced it");
    // The FTP server reaches us by the address our connection to it comes from.
    std::unique_ptr<inetaddr> local = partner() ? partner()->local_address() : nullptr;
    std::unique_ptr<inetaddr> server = partner() ? partner()->peer_address() : nullptr;
    if (!local || !server || selectors().empty()) return {};
    auto* listener = new (std::nothrow) port_listener(*this, context_, local->addr_net(), server->addr_net());
    if (!listener || !listener->ok()) {
        delete listener;
        return {};
    }
    selectors().front()->add(listener);
    control_->listener = listener->token();
    if (context_->registry.announce(control_->control, data_mode::active, address, port, now_ms(),
                                    context_->lifetime_ms, listener->token()))
        count_announcement(login_protocol::ftp, metrics::announcement_outcome::made);
    uint32_t ours = ntohl(local->addr_net());
    return eprt ? ftp::make_eprt_command(ours, listener->port()) : ftp::make_port_command(ours, listener->port());
}

client_end::command_outcome client_end::ftp_command(std::string_view line) {
    ftp::command_line c = ftp::parse_command(line);
    if (c.verb != ftp::command_verb::port && c.verb != ftp::command_verb::eprt)
        return {std::string(line), false, c.verb};
    // Never passed on unchanged: the FTP server would connect into its own network for the client.
    if (!c.active || c.out_of_range || (c.active->protocol != 1 && c.active->protocol != 2))
        return {"501 Syntax error in parameters or arguments.\r\n", true, c.verb};
    // An IPv6 client (EPRT |2|) is announced as 0.0.0.0 and its port: the channel header of its
    // data connection names it so, the header having room for IPv4 only.
    uint32_t address = c.active->protocol == 1 ? c.active->address : 0;
    std::string rewritten = rewrite_active(address, c.active->port, c.verb == ftp::command_verb::eprt);
    if (rewritten.empty()) return {"425 Can't open data connection.\r\n", true, c.verb};
    return {std::move(rewritten), false, c.verb};
}

int client_end::ftp_commands() {
    relaysocket* to = partner();
    ftp::reply_order& replies = control_->replies;
    bool answered = false;
    for (;;) {
        std::string_view held(held_.bytes(), static_cast<size_t>(held_.length()));
        ftp::line_take t = ftp::next_line(held, input_done());
        if (t.status == ftp::line_status::need_more) break;
        if (t.status == ftp::line_status::too_long) {
            report(*this, "FTP control line from %s longer than %d bytes, control connection closed\n",
                   peer_address_text().c_str(), static_cast<int>(ftp::max_line));
            return -1;
        }
        // The rest waits until replies have answered some of the commands sent.
        if (!to || replies.full()) break;
        std::string_view line = held.substr(0, t.length);
        if (t.status == ftp::line_status::last_bytes) {
            // The client's last, unfinished line: passed on as it is.
            to->partner_input().append(line.data(), static_cast<int>(line.size()));
        } else {
            command_outcome c = ftp_command(line);
            if (!c.to_client) {
                to->partner_input().append(c.text.data(), static_cast<int>(c.text.size()));
                replies.command_sent(c.verb);
            } else if (replies.answered_here(c.text)) {
                partner_input().append(c.text.data(), static_cast<int>(c.text.size()));
                answered = true;
            }
        }
        held_.consume(static_cast<int>(t.length));
    }
    if (to) to->push();
    if (answered) push();
    return 0;
}

void client_end::replies_answered() {
    if (stage_ != client_stage::ftp_control || held_.empty()) return;
    if (ftp_commands() == -1) {
        failed_ = true;
        set_deadline(now_ms());  // handle_events runs next cycle and ends the end
    }
    request_update();
}

}  // namespace orv
