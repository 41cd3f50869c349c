/*
 * Reads one configuration: the file must exist, then the password is taken, the file's bytes are
 * read and opened into a tree, a store is built on the tree, and the session's connection_data is
 * built from the store. Each failure reports through the reporter and returns null; only full
 * success clears why. When given, phase moves to file before the bytes are read and to inputs_read
 * after.
 */
#include "agent/reading.h"

#include <new>

#include <unistd.h>

#include "net/logsink.h"
#include "store/password_input.h"
#include "store/secure_file.h"

namespace orv {

namespace {

constexpr const char* key_cipher_name = "des3";

}  // namespace

configuration_reading::~configuration_reading() {
    // The session refers into the tree through the store: it goes first.
    data.reset();
    // The store is built on the tree, so it goes before the tree as well.
    store.reset();
    tree.reset();
}

std::shared_ptr<configuration_reading> read_configuration(const reading_request& request, const reporter& r,
                                                          pass_failure& why, std::atomic<reading_phase>* phase) {
    // Set first, so every early return, including a failed password input, counts as a
    // configuration failure.
    why = pass_failure::configuration;
    const char* path = request.path.c_str();
    if (access(path, F_OK) != 0) {
        report(r, "unable to open configuration file %s\n", path);
        return nullptr;
    }
    password_buffer password;  // wiped when the reading is made
    if (!request.password || !request.password->get(r, password)) return nullptr;
    if (phase) phase->store(reading_phase::file);
    BIO* sink = r.sink() ? r.sink()->bio() : nullptr;
    std::optional<std::string> file = read_secure_file(request.path, sink);
    if (phase) phase->store(reading_phase::inputs_read);
    auto reading = std::make_shared<configuration_reading>();
    // A file that could not be read leaves tree null and gets the same message as one that failed
    // to open.
    if (file)
        reading->tree =
            open_secure_config(*file, request.path, password.c_str(), file_cipher_name, file_digest_name, sink);
    if (!reading->tree) {
        report(r, "unable to open configuration file %s\n", path);
        return nullptr;
    }
    reading->store = std::make_unique<config_store>(*reading->tree);
    reading->store->load_random_seed();
    // With nothrow, a failed allocation gives null and is reported the same way as a session that
    // fails ok().
    reading->data.reset(new (std::nothrow) connection_data(r, *reading->store, request.session_name.c_str(),
                                                           password.c_str(), key_cipher_name, request.role));
    if (!reading->data || !reading->data->ok()) {
        report(r, "unable to create connection_data structure\n");
        return nullptr;
    }
    why = pass_failure::none;
    return reading;
}

}  // namespace orv
