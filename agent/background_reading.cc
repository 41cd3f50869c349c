#include "agent/background_reading.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "net/logsink.h"
#include "base/openssl_ptr.h"

namespace orv {

namespace {

std::atomic<int> running_threads{0};

}  // namespace

struct background_reading::shared_state {
    // Written by the thread alone until `finished`; read by the loop after it.
    bio_ptr captured{BIO_new(BIO_s_mem())};
    logsink sink{captured.get()};
    reporter capture{&sink};
    std::atomic<reading_phase> phase{reading_phase::password};
    std::mutex lock;  // guards finished and reading
    bool finished = false;
    std::shared_ptr<configuration_reading> reading;
    int event_fd = -1;

    ~shared_state() {
        reading.reset();  // before the sink its session may still name
        if (event_fd >= 0) ::close(event_fd);
    }
};

namespace {

// What the thread starts with; it owns it. `run` goes before `keep`, which it points into.
struct thread_start {
    std::shared_ptr<void> keep;  // the shared state
    std::function<void()> run;   // the reading, then its hand-over
};

// The reading yields the processor to the loop: on a busy machine its key derivation, which may
// take long, must not take the loop's time slices (the nice value is the thread's own on Linux).
constexpr int reading_niceness = 10;

void* run_reading(void* arg) {
    std::unique_ptr<thread_start> start(static_cast<thread_start*>(arg));
    id_t self = static_cast<id_t>(gettid());
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, self);
    if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(nice_now + reading_niceness, 19));
    start->run();
    return nullptr;  // what the reading made goes here, unless the loop took it
}

}  // namespace

background_reading::background_reading(const reporter& parent, work read, int64_t input_bound_ms, finish done)
    : iodesc(parent, -1), state_(std::make_shared<shared_state>()), done_(std::move(done)),
      input_due_ms_(now_ms() + input_bound_ms) {
    state_->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!state_->captured || state_->event_fd < 0) {
        report_sockerr(*this, "unable to create event descriptor");
        clear_ok();
        return;
    }
    handle_ = state_->event_fd;
    auto* start = new (std::nothrow) thread_start;
    if (!start) {
        report(*this, "out of memory\n");
        clear_ok();
        return;
    }
    start->keep = state_;
    shared_state* s = state_.get();  // alive while the thread holds `keep`
    start->run = [s, read = std::move(read)] {
        std::shared_ptr<configuration_reading> made = read(s->capture, s->phase);
        ERR_clear_error();  // this thread's queue: what mattered went out with the messages
        {
            std::lock_guard<std::mutex> hold(s->lock);
            s->reading = std::move(made);
            s->finished = true;
        }
        // Before the loop hears of it: a reload it starts next must not count this one.
        --running_threads;
        uint64_t one = 1;
        // The loop may have let go already: then nobody reads this, and nothing is lost.
        if (::write(s->event_fd, &one, sizeof one) < 0) return;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    ++running_threads;
    int error = pthread_create(&thread, &attributes, run_reading, start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        --running_threads;
        delete start;
        report_sockerr(*this, "unable to start a thread", error);
        clear_ok();
        return;
    }
    set_deadline(input_due_ms_);
}

background_reading::~background_reading() {
    if (watcher_ && *watcher_ == this) *watcher_ = nullptr;
    // While the handle is still open: the eventfd may outlive this object, held by the thread.
    forget_handle();
    handle_ = -1;
}

int background_reading::running() { return running_threads.load(); }

int background_reading::wants_events(int* read, int* write, int* error) {
    *read = 1;
    *write = *error = 0;
    return handle_ >= 0 ? 1 : 0;
}

int background_reading::handle_events(int readable, int, int) {
    if (handle_ < 0) return -1;
    if (readable) {
        uint64_t count = 0;
        if (::read(handle_, &count, sizeof count) < 0 && errno != EAGAIN) return -1;
    }
    reading_outcome outcome;
    bool finished = false;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        if (state_->finished) outcome.reading = std::move(state_->reading);
        finished = state_->finished;
    }
    outcome.phase = state_->phase.load();
    if (finished) {
        char* text = nullptr;
        long n = BIO_get_mem_data(state_->captured.get(), &text);
        if (n > 0) outcome.messages.assign(text, static_cast<size_t>(n));
        return hand_over(std::move(outcome));
    }
    if (outcome.phase != reading_phase::inputs_read && now_ms() >= input_due_ms_) {
        // The thread may still be writing its messages: they are not read now.
        outcome.timed_out = true;
        return hand_over(std::move(outcome));
    }
    return 0;
}

int background_reading::hand_over(reading_outcome outcome) {
    if (watcher_ && *watcher_ == this) *watcher_ = nullptr;
    watcher_ = nullptr;
    set_deadline(-1);
    finish done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(outcome));
    return -1;
}

}  // namespace orv
