// The editors' lock between real processes: turns, the bounded wait and its message, the lock
// file's life, and what may stand at its name.
#include "store/config_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "store_test_util.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::memory_sink;
using test::read_file;
using test::scratch_dir;
using test::write_file;

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A child process that takes the lock of `path` (waiting up to `wait`), says on a pipe whether it
// got it, holds it for `hold` and lets go. The parent reads the answer through took().
class other_editor {
public:
    other_editor(const std::string& path, std::chrono::milliseconds hold, std::chrono::milliseconds wait = 0ms) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            config_lock lock;
            memory_sink sink;
            char got = lock.acquire(path, wait, sink.get()) ? '1' : '0';
            if (::write(fds[1], &got, 1) != 1) ::_exit(2);
            std::this_thread::sleep_for(hold);
            lock.release();
            ::_exit(got == '1' ? 0 : 1);
        }
        ::close(fds[1]);
        answer_fd_ = fds[0];
    }
    ~other_editor() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (answer_fd_ >= 0) ::close(answer_fd_);
    }
    pid_t pid() const { return pid_; }
    bool took() {
        char got = '0';
        return ::read(answer_fd_, &got, 1) == 1 && got == '1';
    }
    // The child's exit status once it has ended.
    int status() {
        int status = -1;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int answer_fd_ = -1;
};

TEST(ConfigLock, SecondEditorGetsItsTurnWhenTheFirstLetsGo) {
    scratch_dir dir;
    const std::string path = dir.file("rc");
    other_editor first(path, 300ms);
    ASSERT_TRUE(first.took());
    EXPECT_TRUE(exists(config_lock::lock_path(path)));
    memory_sink sink;
    config_lock lock;
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(lock.acquire(path, 5s, sink.get())) << sink.text();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(sink.text(), "");
    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(exists(config_lock::lock_path(path))) << "the lock file is left behind";
}

TEST(ConfigLock, GivesUpAfterTheWaitNamingTheFileAndTheHolder) {
    scratch_dir dir;
    const std::string path = dir.file("rc");
    other_editor holder(path, 10s);
    ASSERT_TRUE(holder.took());
    memory_sink sink;
    config_lock lock;
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.acquire(path, 200ms, sink.get()));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(sink.text(), "Unable to lock config file " + path + ": still locked by process " +
                               std::to_string(holder.pid()) + " after 0.2 seconds\n");
    EXPECT_TRUE(exists(config_lock::lock_path(path))) << "the holder's lock file was removed by the one who gave up";
}

// The holder removes the lock file as it lets go, while a waiter has the old one open: the waiter
// must not take the lock of a file that is gone, or a third editor would lock the new one beside it.
TEST(ConfigLock, WaiterOnARemovedLockFileStartsOver) {
    scratch_dir dir;
    const std::string path = dir.file("rc");
    other_editor first(path, 300ms);
    ASSERT_TRUE(first.took());
    memory_sink sink;
    config_lock lock;
    ASSERT_TRUE(lock.acquire(path, 5s, sink.get())) << sink.text();
    EXPECT_EQ(first.status(), 0);
    other_editor third(path, 0ms, 100ms);
    EXPECT_FALSE(third.took()) << "two editors hold the lock at once";
    EXPECT_TRUE(exists(config_lock::lock_path(path)));
}

TEST(ConfigLock, LockFileLeftByAKilledEditorIsTaken) {
    scratch_dir dir;
    const std::string path = dir.file("rc");
    write_file(config_lock::lock_path(path), "");
    memory_sink sink;
    config_lock lock;
    EXPECT_TRUE(lock.acquire(path, 0ms, sink.get())) << sink.text();
    lock.release();
    EXPECT_FALSE(exists(config_lock::lock_path(path)));
}

TEST(ConfigLock, WhatIsNotAPlainFileAtTheLockNameIsRefused) {
    scratch_dir dir;
    const std::string path = dir.file("rc");
    const std::string lock_name = config_lock::lock_path(path);
    const std::string victim = dir.file("victim");
    struct planted {
        const char* what;
        bool (*plant)(const std::string& name, const std::string& victim);
    } cases[] = {
        {"a symlink", [](const std::string& n, const std::string& v) { return ::symlink(v.c_str(), n.c_str()) == 0; }},
        {"a dangling symlink",
         [](const std::string& n, const std::string& v) { return ::symlink((v + ".none").c_str(), n.c_str()) == 0; }},
        {"a FIFO", [](const std::string& n, const std::string&) { return ::mkfifo(n.c_str(), 0600) == 0; }},
        {"a folder", [](const std::string& n, const std::string&) { return ::mkdir(n.c_str(), 0700) == 0; }},
    };
    for (const planted& c : cases) {
        write_file(victim, "victim");
        ASSERT_TRUE(c.plant(lock_name, victim)) << c.what;
        memory_sink sink;
        config_lock lock;
        EXPECT_FALSE(lock.acquire(path, 0ms, sink.get())) << c.what;
        EXPECT_EQ(sink.text(), "Unable to set filename\n") << c.what;
        EXPECT_EQ(read_file(victim), "victim") << c.what;
        EXPECT_FALSE(exists(victim + ".none")) << c.what;
        std::filesystem::remove(lock_name);
    }
}

TEST(ConfigLock, FolderThatDoesNotExist) {
    scratch_dir dir;
    memory_sink sink;
    config_lock lock;
    EXPECT_FALSE(lock.acquire(dir.file("missing/rc"), 0ms, sink.get()));
    EXPECT_EQ(sink.text(), "Unable to set filename\n");
}

}  // namespace
}  // namespace orv
