#include "agent/forwarder.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <systemd/sd-daemon.h>

#include "agent/background_reading.h"
#include "agent/connection_data.h"
#include "agent/connection_log.h"
#include "agent/expiry.h"
#include "agent/main_acceptor.h"
#include "agent/pair.h"
#include "agent/program.h"
#include "agent/relaysocket.h"
#include "metrics/registry.h"
#include "net/periodic.h"
#include "net/resolver.h"
#include "net/selector.h"
#include "net/signal_watch.h"
#include "store/cert_time.h"
#include "store/password_input.h"
#include "store/secure_file.h"
#include "store/session_fields.h"

namespace orv {

namespace {

// The expiry of the session's certificates is looked at once a day while the pass runs.
constexpr int64_t expiry_check_ms = 24LL * 3600 * 1000;

std::string text_of(const char* value) { return value ? value : ""; }

// The listening address as the acceptor binds it.
std::string listen_address(const connection_data& data) {
    return data.listen_host() + " " + text_of(data.session().port);
}

// The DER bytes of a certificate or a list, to tell a changed one from a renamed one.
template <typename T>
std::string der_of(const T* object, int (*encode)(const T*, unsigned char**)) {
    if (!object) return {};
    unsigned char* out = nullptr;
    int n = encode(object, &out);
    std::string der = n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(out);
    return der;
}

std::string der_of(X509* cert) { return der_of<X509>(cert, i2d_X509); }

// The session's revocation lists, names and contents.
std::string lists_of(const connection_data& data) {
    std::string all;
    for (const session_crl& l : data.revocations().lists())
        all += l.name + '\0' + der_of<X509_CRL>(l.crl.get(), i2d_X509_CRL);
    return all;
}

// How the reload line names a changed session value.
const char* change_name(const char* key) {
    if (std::strcmp(key, "cert") == 0) return "certificate";
    if (std::strcmp(key, "root") == 0) return "root";
    if (std::strcmp(key, "key") == 0) return "key";
    return key;
}

void add_change(std::string& list, const char* what) {
    if (list.find(what) != std::string::npos) return;
    if (!list.empty()) list += ", ";
    list += what;
}

// Queued library error lines look like "140...:error:...": digits, then a colon.
bool is_library_error_line(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    return i > 0 && i < line.size() && line[i] == ':';
}

void tell_service_manager(const char* state) { sd_notify(0, state); }

// Where the session's metrics endpoint listens, empty when it has none.
std::string metrics_text(const connection_data& data) {
    return data.metrics_endpoint() ? data.metrics_endpoint()->text() : std::string();
}

std::optional<int64_t> time_of(const ASN1_TIME* t) {
    std::optional<time_t> v = certificate_time(t);
    return v ? std::optional<int64_t>(*v) : std::nullopt;
}

std::optional<int64_t> expiry_of(X509* cert) { return time_of(cert ? X509_get0_notAfter(cert) : nullptr); }

unsigned long long now_monotonic_usec() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<unsigned long long>(t.tv_sec) * 1000000ULL + static_cast<unsigned long long>(t.tv_nsec) / 1000;
}

}  // namespace

int wait_timeout_for(int accept_timeout, int timeout) {
    int wait = accept_timeout > 0 ? accept_timeout : -1;
    if (timeout > 0 && timeout < accept_timeout) wait = timeout;
    return wait;
}

std::string describe_changes(const configuration_reading& before, const configuration_reading& after) {
    const session_record& a = before.data->session();
    const session_record& b = after.data->session();
    std::string list;
    for (const session_field& f : session_fields) {
        bool same = f.kind == field_kind::text ? text_of(a.*f.text) == text_of(b.*f.text) : a.*f.number == b.*f.number;
        if (!same) add_change(list, change_name(f.key));
    }
    // The same names may stand for new contents.
    if (der_of(before.data->user_certificate()) != der_of(after.data->user_certificate()))
        add_change(list, "certificate");
    if (der_of(before.data->root_certificate()) != der_of(after.data->root_certificate())) add_change(list, "root");
    if (text_of(before.store->key_text(a.key)) != text_of(after.store->key_text(b.key))) add_change(list, "key");
    if (before.data->partners() != after.data->partners()) add_change(list, "partners");
    if (lists_of(*before.data) != lists_of(*after.data)) add_change(list, "crls");
    return list.empty() ? "nothing changed" : list;
}

std::string first_message(const std::string& captured) {
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        if (end == std::string::npos) end = captured.size();
        std::string line = captured.substr(start, end - start);
        if (!line.empty() && !is_library_error_line(line)) return line;
        start = end + 1;
    }
    return "unknown reason";
}

forwarder::forwarder(const agent_program& program, const std::string& path,
                     std::shared_ptr<const password_source> password, const char* session_name, bool daemon,
                     int signal_fd)
    : program_(program) {
    request_.path = path;
    request_.session_name = session_name ? session_name : "";
    request_.role = program.role;
    request_.password = std::move(password);
    if (!build(daemon, signal_fd)) {
        if (failure_ == pass_failure::none) failure_ = pass_failure::other;
        clear_ok();
    }
}

namespace {

// Whoever may change the file may change where the tunnel leads and which partners it accepts
// (its keys stay sealed by the password): worth a warning, not a refusal.
void warn_if_writable_by_others(const reporter& r, const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWOTH))
        report(r, "WAR configuration file %s is writable by others (mode %04o)\n", path.c_str(),
               static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

void forwarder::attach(const std::shared_ptr<configuration_reading>& reading) {
    // Every end of a connection made from this reading keeps it alive.
    reading->data->set_keeper(reading);
    reading->data->set_resolver(resolver_.get());
    if (program_.extend_session) reading->data->set_extension(program_.extend_session(reading->data->session()));
    reading->data->adopt_sink(*this);
}

bool forwarder::build(bool daemon, int signal_fd) {
    log_bio_ = daemon ? new_daemon_log() : new_console_log();
    if (!log_bio_) return false;
    sink_.set_bio(log_bio_.get());
    set_sink(&sink_);

    resolver_.reset(new (std::nothrow) resolver(*this));
    if (!resolver_ || !resolver_->ok()) return false;
    current_ = read_configuration(request_, *this, failure_);
    if (!current_) return false;
    attach(current_);
    static bool mode_checked = false;  // once per process, not at every pass
    if (!mode_checked) warn_if_writable_by_others(*this, request_.path);
    mode_checked = true;
    acceptor_ = program_.make_acceptor(*this, current_->data.get());
    if (acceptor_) acceptor_->watch(&acceptor_);
    if (!acceptor_ || !acceptor_->ok()) {
        report(*this, "unable to create main acceptor\n");
        return false;
    }
    selector_.reset(new (std::nothrow) selector(*this));
    if (!selector_) {
        report(*this, "unable to create selector\n");
        return false;
    }
    const session_record& s = current_->data->session();
    selector_->set_wait_timeout(wait_timeout_for(s.accept_timeout, s.timeout));
    selector_->add(acceptor_);
    if (!resolver_->attach(*selector_)) {
        report(*this, "out of memory\n");
        return false;
    }
    acceptor_->serving();
    if (signal_fd >= 0) {
        signal_watch* watch = new (std::nothrow) signal_watch(*this, signal_fd, *selector_, this);
        if (!watch) {
            report(*this, "out of memory\n");
            return false;
        }
        selector_->add_background(watch);
    }
    periodic* daily = new (std::nothrow) periodic(*this, expiry_check_ms, [this] { check_expiry(); });
    if (!daily) {
        report(*this, "out of memory\n");
        return false;
    }
    selector_->add_background(daily);
    if (current_->data->metrics_endpoint()) {
        metrics::endpoint_listener* endpoint = open_metrics(*this, *current_->data);
        if (!endpoint) return false;
        replace_metrics(endpoint);
    }
    check_expiry();
    return true;
}

metrics::endpoint_listener* forwarder::open_metrics(const reporter& r, const connection_data& data) {
    auto* endpoint = new (std::nothrow) metrics::endpoint_listener(r, *data.metrics_endpoint(), *this);
    if (!endpoint || !endpoint->ok()) {
        report(r, "unable to create metrics endpoint %s\n", data.session().metrics);
        delete endpoint;
        return nullptr;
    }
    return endpoint;
}

void forwarder::replace_metrics(metrics::endpoint_listener* next) {
    metrics::endpoint_listener* old = metrics_;
    if (old) old->watch(nullptr);
    metrics_ = next;
    if (next) {
        next->adopt_sink(*this);
        next->watch(&metrics_);
        selector_->add_background(next);
    }
    delete old;
}

metrics::live_view forwarder::view() {
    metrics::live_view v;
    v.program = program_.role == connection_role::server ? "orvserver" : "orvclient";
    v.version = agent_version_text;
    v.server = program_.role == connection_role::server;
    v.open_connections = static_cast<int64_t>(live_pairs().size());
    if (!current_) return v;
    connection_data& data = *current_->data;
    if (const session_extension* own = data.extension()) own->describe(v, iodesc::now_ms());
    v.user_certificate_expiry = expiry_of(data.user_certificate());
    v.root_certificate_expiry = expiry_of(data.root_certificate());
    const session_crl* list = data.revocations().in_force(std::time(nullptr));
    if (list) v.crl_next_update = time_of(X509_CRL_get0_nextUpdate(list->crl.get()));
    return v;
}

std::string forwarder::unhealthy_reason() {
    if (!acceptor_) return "not listening";
    if (acceptor_->paused()) return "out of descriptors: not accepting";
    if (program_.role == connection_role::client && current_) {
        metrics::live_view v = view();
        if (v.far_agents > 0 && v.far_agents_passed_over == v.far_agents) return "every far agent is passed over";
    }
    return {};
}

forwarder::~forwarder() {
    // Registered or not, a live acceptor goes first; one the selector has destroyed already
    // (one-connection sessions) has cleared the pointer.
    delete acceptor_;
    // The metrics endpoint goes with the selector (which clears metrics_), and so does a reload's
    // reading in flight (its thread, let go, runs on to its end alone). The ends go with the
    // selector, and with the last of them the readings they held; the resolver they may cancel
    // lookups on goes after them.
    selector_.reset();
    current_.reset();
    resolver_.reset();
    sink_.set_bio(nullptr);
    log_bio_.reset();
}

void forwarder::run() {
    if (ok() && selector_) selector_->run();
}

void forwarder::check_expiry() {
    if (current_) report_expiry(*this, *current_->data, std::time(nullptr));
}

void forwarder::reload_requested() {
    if (reading_) {
        // The file may have changed after the running reading read it: one more after it.
        reload_again_ = true;
        return;
    }
    // What systemd 252 understands: RELOADING=1 until READY=1 (MONOTONIC_USEC for later versions).
    std::string reloading = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(now_monotonic_usec());
    tell_service_manager(reloading.c_str());
    start_reload();
}

void forwarder::start_reload() {
    if (background_reading::running() > 0) {
        // A reading let go at the bound is still waiting for its inputs (a file system that
        // hangs): another would only wait beside it.
        refuse_reload("an earlier reading of the configuration is still waiting for its files");
        return;
    }
    reading_request request = request_;
    auto read = [request](const reporter& capture, std::atomic<reading_phase>& phase) {
        pass_failure why = pass_failure::none;
        return read_configuration(request, capture, why, &phase);
    };
    auto* reading =
        new (std::nothrow) background_reading(*this, std::move(read), reading_input_bound_ms,
                                              [this](reading_outcome outcome) { finish_reload(std::move(outcome)); });
    if (!reading || !reading->ok()) {
        delete reading;
        refuse_reload("unable to start reading the configuration");
        return;
    }
    reading_ = reading;
    reading->watch(&reading_);
    // Not in the background: a one-connection pass reports its reload before it ends.
    selector_->add(reading);
}

void forwarder::finish_reload(reading_outcome outcome) {
    if (outcome.timed_out) {
        const char* password_file = request_.password->file();
        std::string what = outcome.phase == reading_phase::password && password_file
                               ? "password file " + std::string(password_file)
                               : "configuration file " + request_.path;
        refuse_reload("unable to read " + what + " within " + std::to_string(reading_input_bound_ms / 1000) +
                      " seconds");
        return;
    }
    // What the loop does to put it in service (binding a moved listener) is captured too: a
    // refused reload says why in one line, and the library's queued errors behind that reason
    // stay out of the log.
    bio_ptr captured(BIO_new(BIO_s_mem()));
    logsink capture_sink(captured.get());
    reporter capture(&capture_sink);
    if (outcome.reading && captured && apply(capture, std::move(outcome.reading))) {
        reload_over();
        return;
    }
    ERR_clear_error();
    char* text = nullptr;
    long n = captured ? BIO_get_mem_data(captured.get(), &text) : 0;
    if (n > 0) outcome.messages.append(text, static_cast<size_t>(n));
    refuse_reload(first_message(outcome.messages));
}

bool forwarder::apply(const reporter& r, std::shared_ptr<configuration_reading> next) {
    main_acceptor* replacement = nullptr;
    metrics::endpoint_listener* new_metrics = nullptr;
    bool metrics_moved = metrics_text(*current_->data) != metrics_text(*next->data);
    if (metrics_moved && next->data->metrics_endpoint()) {
        // Like the main listener: the new endpoint listens before the old one closes, and a new
        // address that cannot be bound refuses the reload.
        new_metrics = open_metrics(r, *next->data);
        if (!new_metrics) return false;
    }
    if (acceptor_ && listen_address(*current_->data) != listen_address(*next->data)) {
        // Listening on the new address before the old one closes: no moment without a listener.
        replacement = program_.make_acceptor(r, next->data.get());
        if (!replacement || !replacement->ok()) {
            report(r, "unable to create main acceptor\n");
            delete replacement;
            delete new_metrics;
            return false;
        }
    }
    ERR_clear_error();
    std::string changes = describe_changes(*current_, *next);
    attach(next);
    if (replacement) {
        replacement->adopt_sink(*this);
        replacement->take_over(*acceptor_);
        main_acceptor* old = acceptor_;
        old->watch(nullptr);
        acceptor_ = replacement;
        acceptor_->watch(&acceptor_);
        selector_->add(acceptor_);
        delete old;
    } else if (acceptor_) {
        acceptor_->adopt(next->data.get());
    }
    if (acceptor_) acceptor_->serving();
    if (metrics_moved) replace_metrics(new_metrics);
    const session_record& s = next->data->session();
    selector_->set_wait_timeout(wait_timeout_for(s.accept_timeout, s.timeout));
    current_ = std::move(next);
    report(*this, "INF configuration reloaded: %s\n", changes.c_str());
    metrics::process().count(metrics::reload_result::done);
    rejudge_open_connections();
    check_expiry();
    return true;
}

void forwarder::rejudge_open_connections() {
    verify_cache cache;
    std::shared_ptr<void> hold = current_;
    // Closing an end only changes its state and its partner's: every pair stays until the
    // selector destroys its ends later.
    for (pair* p : live_pairs()) {
        if (relaysocket* end = p->client_side()) end->rejudge(*current_->data, hold, cache);
        if (relaysocket* end = p->server_side()) end->rejudge(*current_->data, hold, cache);
    }
}

void forwarder::refuse_reload(const std::string& reason) {
    metrics::process().count(metrics::reload_result::refused);
    report(*this, "configuration reload refused, the running configuration stays in service: %s\n", reason.c_str());
    reload_over();
}

void forwarder::reload_over() {
    if (reload_again_) {
        reload_again_ = false;
        start_reload();
        return;
    }
    tell_service_manager("READY=1");
}

void forwarder::dump_requested() {
    std::vector<pair*> open = live_pairs();
    report(*this, "INF open connections: %d\n", static_cast<int>(open.size()));
    for (pair* p : open) report(*this, "%s", format_open_line(*p).c_str());
}

}  // namespace orv
