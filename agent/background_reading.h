// background_reading: a reading of the configuration on a thread of its own, and its end in the
// event loop. A reload must not hold the loop: reading the password file and the configuration
// file, a strong file's key derivation (some 0.2 s and 64 MiB) and building the TLS context
// happen on the thread, while the loop goes on relaying; the loop learns that the reading is over
// through an eventfd, the handle of this object, and takes its outcome there.
//
// The thread and this object share one state: the reading's captured messages, its phase, its
// outcome and the eventfd, which goes with the last of the two to let go. So either may end
// first. When the loop stops (SIGTERM) or the reading's inputs take longer than the bound, this
// object lets go and the thread runs on detached to its end, then drops what it made; nothing of
// it touches the loop or the pass any more. Such a thread still counts in running(), so that a
// file system that hangs cannot gather more of them than one.
//
// The selector owns this object (registered so that it keeps a pass alive: a one-connection pass
// reports its reload before it ends); it returns -1 to go once it has handed over the outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/reading.h"
#include "net/iodesc.h"

namespace orv {

// What a reading ended with, handed to the loop.
struct reading_outcome {
    std::shared_ptr<configuration_reading> reading;  // null when it failed or timed out
    std::string messages;                            // everything it wrote, library errors included
    bool timed_out = false;                          // its inputs took longer than the bound
    reading_phase phase = reading_phase::password;   // where it was then
};

class background_reading : public iodesc {
public:
    // Reads on the thread; writes its messages through `capture` and its progress to `phase`.
    using work = std::function<std::shared_ptr<configuration_reading>(const reporter& capture,
                                                                      std::atomic<reading_phase>& phase)>;
    // Called in the loop, once, with the outcome; it may start another reading.
    using finish = std::function<void(reading_outcome)>;

    // Starts `read` on a thread of its own. When its inputs are not read within `input_bound_ms`,
    // `done` gets an outcome that timed out and the thread is let go. On failure (no eventfd, no
    // thread) reports why through `parent` and clears the ok flag; `done` is then never called.
    background_reading(const reporter& parent, work read, int64_t input_bound_ms, finish done);
    ~background_reading() override;

    // `*slot` is set to null when this object goes, while it still points here (null: none).
    void watch(background_reading** slot) { watcher_ = slot; }

    // The outcome once the eventfd says so, or the timed-out outcome at the bound: -1 after
    // handing either over; 0 while the reading runs.
    int handle_events(int readable, int writable, int error) override;
    int wants_events(int* read, int* write, int* error) override;

    // Reading threads of the process still running, those let go included.
    static int running();

private:
    struct shared_state;

    // Hands `outcome` to `done` once; the slot is cleared first, so `done` may start another.
    int hand_over(reading_outcome outcome);

    std::shared_ptr<shared_state> state_;
    finish done_;
    int64_t input_due_ms_;
    background_reading** watcher_ = nullptr;
};

}  // namespace orv
