// Readings of the configuration file: what a pass starts from and what a reload puts in service.
//
// A reading takes the password (kept, or read again from ORV_PASSWORD_FILE), the file's bytes,
// then opens them (for a strong file a scrypt derivation of some 0.2 s and 64 MiB), validates the
// session, resolves its listening addresses and builds its TLS context. A pass reads before it
// listens; a reload reads on a thread of its own (background_reading), so that the event loop
// goes on relaying while it does. A reading shares nothing with the loop while it runs: it works
// from copies of its request and writes its messages through the reporter it is given.
//
// Nothing a reading does waits on another process: the password file and the configuration file
// are opened without waiting and read only when they are regular files, so a FIFO, a device or a
// file under another process's lease is refused at once with its line.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "agent/connection_data.h"
#include "store/config_store.h"
#include "store/config_tree.h"

namespace orv {

class password_buffer;

// Where a pass and each of its reloads take the configuration file's password from. Shared by
// the passes and the readings in flight, which may outlive a pass (and, detached, the loop): the
// password stays where it is kept for as long as one of them holds it.
class password_source {
public:
    virtual ~password_source() = default;
    // Puts the password into `out`; false after the reason has been reported through `r`. Called
    // from any thread: it keeps no state of a reading.
    virtual bool get(const reporter& r, password_buffer& out) const = 0;
    // The file the password is read from at every reading; null when it is kept in memory.
    virtual const char* file() const = 0;
};

// Why a pass could not be built.
enum class pass_failure {
    none,
    configuration,  // the file or the session cannot work until someone changes it
    other           // anything else (a port in use, say): worth another try
};

// One reading of the configuration file: the tree, its store and the session loaded from them.
struct configuration_reading {
    std::unique_ptr<config_tree> tree;
    std::unique_ptr<config_store> store;
    std::unique_ptr<connection_data> data;
    ~configuration_reading();
};

// What a reading reads: copied into each one, so that it owns all it uses.
struct reading_request {
    std::string path;
    std::string session_name;
    connection_role role = connection_role::client;
    std::shared_ptr<const password_source> password;
};

// How far a reading has come. Its inputs (the password and the file's bytes) come from outside
// the process and could take any time on a file system that hangs; what follows is bounded by
// the file's own key derivation parameters, which the store caps.
enum class reading_phase { password, file, inputs_read };

// Reads as `request` says, writing every message through `r`; null (with `why` set) when the
// reading fails. `phase`, when given, follows the reading's progress. The session is neither kept
// alive by its ends nor given a resolver yet: the pass that puts it in service does that.
std::shared_ptr<configuration_reading> read_configuration(const reading_request& request, const reporter& r,
                                                          pass_failure& why,
                                                          std::atomic<reading_phase>* phase = nullptr);

}  // namespace orv
