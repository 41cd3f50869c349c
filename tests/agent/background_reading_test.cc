// background_reading: a reading on its own thread hands its outcome to the loop; one whose inputs
// are not read within the bound is refused there and its thread let go; the loop may let go
// first; only the loop ever calls the finish function.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/background_reading.h"
#include "tests/net/net_test_util.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// A gate a reading waits at until the test opens it (a stand-in for a file system that hangs).
class gate {
public:
    gate() { EXPECT_EQ(pipe(fds_), 0); }
    ~gate() {
        open();
        ::close(fds_[0]);
    }
    void wait() const {
        char c;
        while (::read(fds_[0], &c, 1) < 0) {
        }
    }
    void open() {
        if (fds_[1] < 0) return;
        ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

int thread_count() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}

// No reading runs, and its thread is gone too (the library's state of the thread is freed only as
// it exits, which a leak check at the test's end would otherwise race).
bool no_reading_runs() {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (background_reading::running() == 0 && thread_count() == 1) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

struct loop {
    test::captured_log log;
    reporter r{&log.sink()};
    selector s{r};
    std::optional<reading_outcome> outcome;
    int finished = 0;
    int64_t started_ms = iodesc::now_ms();
    int64_t finished_ms = -1;

    background_reading* start(background_reading::work work, int64_t bound_ms) {
        auto* reading = new background_reading(r, std::move(work), bound_ms, [this](reading_outcome o) {
            ++finished;
            finished_ms = iodesc::now_ms();
            outcome = std::move(o);
        });
        EXPECT_TRUE(reading->ok()) << log.text();
        s.add(reading);
        return reading;
    }
    bool run() {
        return test::run_until(s, [this] { return finished > 0; });
    }
};

TEST(background_reading, hands_the_outcome_and_the_messages_to_the_loop) {
    loop l;
    background_reading* slot = nullptr;
    background_reading* reading = l.start(
        [](const reporter& capture, std::atomic<reading_phase>& phase) {
            phase = reading_phase::inputs_read;
            report(capture, "invalid session: user certificate has expired\n");
            return std::shared_ptr<configuration_reading>();
        },
        5000);
    reading->watch(&slot);
    slot = reading;
    ASSERT_TRUE(l.run());
    EXPECT_EQ(l.finished, 1);
    EXPECT_FALSE(l.outcome->timed_out);
    EXPECT_EQ(l.outcome->reading, nullptr);
    EXPECT_EQ(l.outcome->messages, "invalid session: user certificate has expired\n");
    EXPECT_EQ(l.outcome->phase, reading_phase::inputs_read);
    EXPECT_EQ(slot, nullptr) << "the watcher is cleared when the outcome is handed over";
    EXPECT_EQ(l.s.count(), 0) << "the object goes once it has handed over";
    EXPECT_TRUE(no_reading_runs());
    EXPECT_EQ(l.log.text(), "") << "the reading's messages stay captured";
}

TEST(background_reading, inputs_past_the_bound_are_refused_and_the_thread_let_go) {
    // Each phase of the inputs is named when the bound passes in it.
    for (reading_phase stuck : {reading_phase::password, reading_phase::file}) {
        loop l;
        auto hung = std::make_shared<gate>();
        std::atomic<bool> ended{false};
        l.start(
            [hung, stuck, &ended](const reporter& capture, std::atomic<reading_phase>& phase) {
                phase = stuck;
                hung->wait();
                report(capture, "written after the loop let go\n");
                ended = true;
                return std::shared_ptr<configuration_reading>();
            },
            100);
        ASSERT_TRUE(l.run());
        EXPECT_TRUE(l.outcome->timed_out);
        EXPECT_EQ(l.outcome->phase, stuck);
        EXPECT_EQ(l.outcome->messages, "") << "not read while the thread may still write";
        EXPECT_GE(l.finished_ms - l.started_ms, 100);
        EXPECT_LT(l.finished_ms - l.started_ms, 2000);
        EXPECT_EQ(l.s.count(), 0);
        EXPECT_EQ(background_reading::running(), 1) << "the stuck thread still counts";
        hung->open();
        EXPECT_TRUE(no_reading_runs());
        EXPECT_TRUE(ended);
        EXPECT_EQ(l.finished, 1) << "the finish function is called once, by the loop";
    }
}

TEST(background_reading, a_slow_derivation_after_the_inputs_is_waited_for) {
    loop l;
    l.start(
        [](const reporter&, std::atomic<reading_phase>& phase) {
            phase = reading_phase::inputs_read;
            std::this_thread::sleep_for(400ms);
            return std::shared_ptr<configuration_reading>();
        },
        100);
    ASSERT_TRUE(l.run());
    EXPECT_FALSE(l.outcome->timed_out);
    EXPECT_GE(l.finished_ms - l.started_ms, 400);
    EXPECT_TRUE(no_reading_runs());
}

TEST(background_reading, the_loop_may_let_go_first) {
    auto hung = std::make_shared<gate>();
    int finished = 0;
    {
        loop l;
        l.start(
            [hung](const reporter& capture, std::atomic<reading_phase>& phase) {
                phase = reading_phase::inputs_read;
                hung->wait();
                report(capture, "the capture outlives the loop\n");
                return std::make_shared<configuration_reading>();
            },
            100);
        l.s.cycle();
        finished = l.finished;
    }  // the selector destroys the reading's end, as a SIGTERM does
    hung->open();
    EXPECT_TRUE(no_reading_runs());
    EXPECT_EQ(finished, 0);
}

}  // namespace
}  // namespace orv
