#include "store/config_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orv {

namespace {

// The wait is polled rather than blocked in F_SETLKW: a blocking wait could be bounded only by a
// signal, and an editor's turn comes within milliseconds of the holder letting go either way.
constexpr std::chrono::milliseconds poll_interval{10};

struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fl;  // l_start 0, l_len 0: the whole file, however long it grows
}

// True when `name` still leads to the file open as `fd`.
bool still_named(int fd, const std::string& name) {
    struct stat open_st;
    struct stat named_st;
    return ::fstat(fd, &open_st) == 0 && ::lstat(name.c_str(), &named_st) == 0 && open_st.st_dev == named_st.st_dev &&
           open_st.st_ino == named_st.st_ino;
}

// Whoever may read and write the configuration file may take turns on it.
mode_t lock_file_mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
}

// The lock file, never through a symlink and only a plain file (O_NONBLOCK: a FIFO planted in its
// place must not hold the open).
int open_lock_file(const std::string& name, const std::string& path) {
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, lock_file_mode(path));
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

config_lock::attempt config_lock::try_lock(int fd, int& error) const {
    struct flock fl = whole_file(F_WRLCK);
    while (::fcntl(fd, F_SETLK, &fl) != 0) {
        error = errno;
        if (error == EINTR) continue;
        return error == EAGAIN || error == EACCES ? attempt::busy : attempt::failed;
    }
    return still_named(fd, lock_path_) ? attempt::locked : attempt::moved;
}

void config_lock::report_busy(const std::string& path, int fd, std::chrono::milliseconds wait, BIO* sink) const {
    struct flock fl = whole_file(F_WRLCK);
    double seconds = static_cast<double>(wait.count()) / 1000;
    // A holder in another PID namespace, or behind NFS, may have no PID to give.
    if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0) {
        BIO_printf(sink, "Unable to lock config file %s: still locked by process %ld after %g seconds\n", path.c_str(),
                   static_cast<long>(fl.l_pid), seconds);
    } else {
        BIO_printf(sink, "Unable to lock config file %s: still locked by another process after %g seconds\n",
                   path.c_str(), seconds);
    }
}

bool config_lock::acquire(const std::string& path, std::chrono::milliseconds wait, BIO* sink) {
    release();
    lock_path_ = lock_path(path);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int fd = open_lock_file(lock_path_, path);
        if (fd < 0) {
            BIO_printf(sink, "Unable to set filename\n");
            return false;
        }
        int error = 0;
        attempt a = try_lock(fd, error);
        while (a == attempt::busy && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(poll_interval);
            a = try_lock(fd, error);
        }
        switch (a) {
            case attempt::locked: fd_ = fd; return true;
            case attempt::moved:
                // The holder removed the file as it let go; the next one is made at the name.
                if (std::chrono::steady_clock::now() < deadline) {
                    ::close(fd);
                    continue;
                }
                report_busy(path, fd, wait, sink);
                break;
            case attempt::busy: report_busy(path, fd, wait, sink); break;
            case attempt::failed:
                BIO_printf(sink, "Unable to lock config file %s: %s\n", path.c_str(), std::strerror(error));
                break;
        }
        ::close(fd);
        return false;
    }
}

void config_lock::release() {
    if (fd_ < 0) return;
    // Removed while still held: whoever opens the name from now on makes a new file, and whoever
    // waits on this one finds it gone once it wins it.
    ::unlink(lock_path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace orv
