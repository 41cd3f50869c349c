/*
 * Runs staggered, non-blocking TCP connects over queued IPv4 and IPv6 addresses and keeps the
 * first that succeeds. add fills one queue per family. start_next opens a socket for the next
 * address and puts it in the race's epoll set to wait for writability. step reaps finished
 * attempts and starts the next ones; the owner calls it when handle() is readable or due_ms()
 * passes. The winner stays in winner_ until take_winner hands it over, and the destructor closes
 * whatever is still running or unclaimed.
 */
#include "net/connect_race.h"

#include <cerrno>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace orv {

int bind_source(int fd, const sockaddr_storage& from) {
    // The port is chosen at the connect, by the whole four-tuple, rather than at the bind among
    // those free for any peer: many connections from one source address would run out of them.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // bind needs the exact address length for the family, and sockaddr_storage is larger than
    // either.
    socklen_t len = from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&from), len);
}

connect_race::connect_race() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) error_ = errno;
}

connect_race::~connect_race() {
    for (int fd : running_) ::close(fd);
    // A winner that was never taken is still owned here and is closed with the rest.
    if (winner_ >= 0) ::close(winner_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void connect_race::add(const sockaddr_storage& to) {
    if (to.ss_family != AF_INET && to.ss_family != AF_INET6) return;
    // The first address ever added decides which family starts; later addresses only join their
    // queue.
    if (!first_family_) first_family_ = next_family_ = to.ss_family;
    (to.ss_family == AF_INET6 ? queued_v6_ : queued_v4_).push_back(to);
}

int64_t connect_race::due_ms() const {
    if (winner_ >= 0 || (queued_v4_.empty() && queued_v6_.empty())) return -1;
    // With nothing running, the next attempt is due now (0); otherwise it is due at the time
    // start_next set. Once the race is won, or nothing is queued, the answer is -1.
    return running_.empty() ? 0 : next_start_ms_;
}

void connect_race::drop(int fd) {
    // The descriptor leaves the epoll set before it is closed, and is then removed from running_.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    for (size_t i = 0; i < running_.size(); ++i) {
        if (running_[i] == fd) {
            running_.erase(running_.begin() + static_cast<long>(i));
            break;
        }
    }
}

bool connect_race::start_next(int64_t now_ms) {
    while (!queued_v4_.empty() || !queued_v6_.empty()) {
        // Families alternate while both have addresses left.
        std::deque<sockaddr_storage>* from = next_family_ == AF_INET6 ? &queued_v6_ : &queued_v4_;
        // When the preferred family's queue is empty the other queue is used, so families
        // alternate only while both have addresses.
        if (from->empty()) from = from == &queued_v6_ ? &queued_v4_ : &queued_v6_;
        sockaddr_storage to = from->front();
        from->pop_front();
        // The next attempt prefers the family opposite to this one, giving v6, v4, v6, ... while
        // both queues last.
        next_family_ = to.ss_family == AF_INET6 ? AF_INET : AF_INET6;
        socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error_ = errno;
            continue;
        }
        if (source_ && bind_source(fd, *source_) != 0) {
            error_ = errno;
            ::close(fd);
            continue;
        }
        // A connect that completes at once wins straight away; step then closes the other
        // attempts.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0) {
            winner_ = fd;
            return true;
        }
        if (errno != EINPROGRESS) {
            error_ = errno;
            ::close(fd);
            continue;  // a refusal at once: the next address at once
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            error_ = errno;
            ::close(fd);
            continue;
        }
        running_.push_back(fd);
        // Only an attempt that is actually pending sets the delay. Attempts that fail at once loop
        // straight on to the next address without waiting.
        next_start_ms_ = now_ms + attempt_delay_ms;
        return true;
    }
    return false;
}

connect_race::outcome connect_race::step(int64_t now_ms) {
    if (winner_ >= 0) return outcome::connected;
    if (epoll_fd_ < 0) return outcome::failed;
    epoll_event events[8];
    int n = running_.empty() ? 0 : epoll_wait(epoll_fd_, events, 8, 0);
    bool one_failed = false;
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the outcome of the non-blocking connect: a socket that is writable, with
        // no error and no ERR or HUP flag, has connected.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0 && (events[i].events & (EPOLLERR | EPOLLHUP)) == 0) {
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
            for (size_t k = 0; k < running_.size(); ++k) {
                if (running_[k] == fd) running_.erase(running_.begin() + static_cast<long>(k));
            }
            winner_ = fd;
            for (int other : running_) ::close(other);
            running_.clear();
            return outcome::connected;
        }
        // A failure flag without a pending error is recorded as a refusal, so error() is not 0
        // after this attempt fails.
        if (err == 0) err = ECONNREFUSED;
        error_ = err;
        drop(fd);
        one_failed = true;
    }
    // A failure lets the next address go at once; otherwise it waits for its delay.
    if (running_.empty() || one_failed || now_ms >= next_start_ms_) {
        if (start_next(now_ms) && winner_ >= 0) {
            for (int other : running_) {
                epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, other, nullptr);
                ::close(other);
            }
            running_.clear();
            return outcome::connected;
        }
    }
    // Failing needs finish_list(). While the list is still open, a race with nothing left keeps
    // running and waits for late addresses.
    if (running_.empty() && queued_v4_.empty() && queued_v6_.empty() && list_done_) return outcome::failed;
    return outcome::running;
}

int connect_race::take_winner() {
    int fd = winner_;
    winner_ = -1;
    return fd;
}

}  // namespace orv
