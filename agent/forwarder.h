// One pass of an agent program's restart loop (the programs' shared start-up is agent/program).
//
// Each pass of the restart loop builds one forwarder: log BIO and logsink, a reading of the
// configuration file (tree, store and connection_data), main acceptor, selector. The pass runs
// the selector until nothing is registered (one connection with `multicall` 0, the life of the
// process otherwise), then destroys it all and starts over with a fresh reading of the file. A
// pass that cannot be built ends the program.
//
// SIGHUP reloads within the pass: the file is read and the session validated as a start does,
// but on a thread of its own (agent/background_reading), so that the loop goes on relaying while
// the password file and the configuration file are read and a strong file's key is derived; the
// loop puts the reading in service when the thread is done. When that succeeds new connections use
// the new reading, while open connections keep the one they started with (each end holds it
// alive) until they end; but the new reading judges every open connection's peer as it would
// judge a new one, and those it refuses are closed. A reload that fails, or whose inputs are not read within
// reading_input_bound_ms, leaves the running reading in service, untouched, and says why in one
// line. A SIGHUP while a reading runs asks for one more reading after it, of the file as it then
// is. An unchanged `bindaddr` and `port` keep the listening socket; a changed one is listening
// before the old one closes.
#pragma once

#include <memory>
#include <string>

#include "metrics/endpoint.h"
#include "agent/reading.h"
#include "net/logsink.h"
#include "net/reporter.h"
#include "net/signal_watch.h"
#include "store/config_store.h"
#include "store/config_tree.h"
#include "base/openssl_ptr.h"

namespace orv {

class background_reading;
class connection_data;
struct agent_program;
struct reading_outcome;

inline constexpr const char* agent_version_text = "1.2.5";
class main_acceptor;
class resolver;
class selector;

// How long a reload may take to read its inputs (the password file and the configuration file)
// before it is refused; what follows (a strong file's key derivation, the TLS context) is bounded
// by the file's own parameters.
inline constexpr int64_t reading_input_bound_ms = 5000;

class forwarder : public virtual reporter,
                  public virtual ok_flag,
                  public signal_handler,
                  public metrics::scrape_source {
public:
    // `signal_fd` reports the operator's signals (-1 for none); it outlives the forwarder.
    // `program` says which acceptor and which role the pass builds (it outlives the forwarder),
    // `password` where the password comes from (shared with the readings).
    forwarder(const agent_program& program, const std::string& path, std::shared_ptr<const password_source> password,
              const char* session_name, bool daemon, int signal_fd = -1);
    virtual ~forwarder();

    forwarder(const forwarder&) = delete;
    forwarder& operator=(const forwarder&) = delete;

    // Runs the selector until it has nothing left; does nothing when construction failed.
    void run();
    // Why construction failed (none when it did not).
    pass_failure failure() const { return failure_; }

    // SIGHUP: starts a reload, with the service manager told (RELOADING=1, then READY=1 when it
    // is over); while one runs, asks for one more after it.
    void reload_requested() override;
    // SIGUSR1: one line per open connection.
    void dump_requested() override;

    // The metrics endpoint's questions.
    metrics::live_view view() override;
    std::string unhealthy_reason() override;

private:
    bool build(bool daemon, int signal_fd);
    // Makes `reading`'s session serve connections of this pass (its ends keep it alive).
    void attach(const std::shared_ptr<configuration_reading>& reading);
    // Starts a reading on its thread for a reload; refuses the reload when none can start.
    void start_reload();
    // In the loop, when the reading is over: puts it in service, or refuses the reload.
    void finish_reload(reading_outcome outcome);
    // Puts `next` in service (messages of the attempt through `r`); false when it cannot be.
    bool apply(const reporter& r, std::shared_ptr<configuration_reading> next);
    void refuse_reload(const std::string& reason);
    // After a reload: every open connection's peer judged by the new session, as a new
    // connection would be; those it refuses are closed (each with its line), those still setting
    // up are judged by it when their set-up completes.
    void rejudge_open_connections();
    // After a reload is over: the next one asked for meanwhile, or the service manager told.
    void reload_over();
    void check_expiry();
    // A listening metrics endpoint for the session of `data` (reports through `r`); null when
    // that fails.
    metrics::endpoint_listener* open_metrics(const reporter& r, const connection_data& data);
    // Puts `next` (null: none) in the place of the running metrics endpoint, registered.
    void replace_metrics(metrics::endpoint_listener* next);

    const agent_program& program_;
    reading_request request_;
    logsink sink_;
    bio_ptr log_bio_;
    main_acceptor* acceptor_ = nullptr;  // owned until the selector takes it; cleared when destroyed
    // The metrics endpoint, when the session has one; the selector owns it, and it clears this
    // pointer when destroyed.
    metrics::endpoint_listener* metrics_ = nullptr;
    std::unique_ptr<resolver> resolver_;  // outlives the selector and its connections
    std::unique_ptr<selector> selector_;
    std::shared_ptr<configuration_reading> current_;  // what new connections use
    // The reload's reading in flight, when one is; the selector owns it, and it clears this
    // pointer when it goes.
    background_reading* reading_ = nullptr;
    bool reload_again_ = false;  // a SIGHUP came while reading_ ran
    pass_failure failure_ = pass_failure::none;
};

// Selector wait timeout from the session's accept_timeout and timeout (seconds, -1 for none).
int wait_timeout_for(int accept_timeout, int timeout);

// What differs between two readings' sessions, for the reload line: "certificate, partners",
// "nothing changed" when nothing does.
std::string describe_changes(const configuration_reading& before, const configuration_reading& after);

// The first message of a refused reload's captured output (the queued library errors before it
// left out).
std::string first_message(const std::string& captured);

}  // namespace orv
