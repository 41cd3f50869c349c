// The editors' turn on a configuration file: an exclusive advisory lock that an editor holds from
// the moment it loads the file until its save is in place, so that no two editors change what they
// loaded side by side and one of the changes is lost. Readers take no lock (the agents, orvconf's
// read-only commands): a save replaces the file in one rename, so they read the old file or the
// new one, whole.
//
// The lock is a POSIX record lock on the companion file PATH.lock rather than on PATH itself:
// - a save renames a new inode over PATH, so a lock on PATH's inode would stay with the old one,
//   and an editor that waited on it would hold it while another locked the new file;
// - a file that does not exist yet has no inode to lock, and two editors may both create it;
// - the loader opens and closes PATH, and closing any descriptor of a file drops the process's
//   record locks on it.
// A record lock rather than flock(): a waiter that gives up can name the holder (F_GETLK), and
// it is what NFS locks.
//
// The holder removes PATH.lock just before it lets go, so that none stays beside the file. A
// waiter may thus win a lock on a file that is no longer at that name (removed while it waited):
// after locking it checks that the name still leads to the file it locked, and starts over when
// not. A lock file left by an editor that was killed is held by nobody and taken by the next.
#pragma once

#include <chrono>
#include <string>

#include <openssl/bio.h>

namespace orv {

class config_lock {
public:
    config_lock() = default;
    ~config_lock() { release(); }
    config_lock(const config_lock&) = delete;
    config_lock& operator=(const config_lock&) = delete;

    // Takes the lock of the configuration file `path`, waiting up to `wait` while another process
    // holds it. False after writing the reason to `sink`: "Unable to set filename" when the lock
    // file cannot be opened (a folder that cannot be written, as for the save's temporary file; a
    // symlink or a file that is not a plain one in its place), "Unable to lock config file PATH:
    // still locked by process PID after N seconds" when the wait ran out.
    bool acquire(const std::string& path, std::chrono::milliseconds wait, BIO* sink);

    bool held() const { return fd_ >= 0; }

    // Removes the lock file and lets go; does nothing when not held.
    void release();

    // The companion file that carries the lock of `path`.
    static std::string lock_path(const std::string& path) { return path + ".lock"; }

private:
    enum class attempt { locked, busy, moved, failed };

    attempt try_lock(int fd, int& error) const;
    void report_busy(const std::string& path, int fd, std::chrono::milliseconds wait, BIO* sink) const;

    std::string lock_path_;
    int fd_ = -1;  // the open lock file while held
};

}  // namespace orv
