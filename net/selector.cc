/*
 * Runs the epoll event loop. Each registered object gets a serial that only grows, and every queue
 * (stale, buffered, woken, deadlines, ready) holds serials rather than pointers. A cycle first
 * asks stale objects for their wanted events and updates the kernel's interest set, then waits
 * until the nearest deadline or the wait timeout. It then collects readiness from epoll, from
 * objects with buffered input, from wake calls and from expired deadlines. Dispatch merges these
 * per serial into one handle_events call. Because serials are never reused, a queued serial whose
 * registration is gone is skipped by find, so removal needs no queue scrubbing.
 */
#include "net/selector.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <unistd.h>

namespace orv {

namespace {

// The bit positions matter: dispatch shifts ready_write right by 1 and ready_error right by 2 to
// turn them into the 0/1 arguments of handle_events.
constexpr unsigned char ready_read = 1;
constexpr unsigned char ready_write = 2;
constexpr unsigned char ready_error = 4;

constexpr uint32_t hangup_events = EPOLLERR | EPOLLHUP;

// What select() would have said for a handle, from epoll's answer and what was asked. A hang-up
// is an end of input to a reader (what is still queued can be read first). A hung-up handle whose
// owner asked for neither direction still gets the error flag: the kernel keeps reporting the
// hang-up, and leaving it unhandled would spin the loop.
unsigned char readiness(uint32_t wanted, bool wants_error, uint32_t got) {
    unsigned char bits = 0;
    if ((wanted & EPOLLIN) && (got & (EPOLLIN | hangup_events))) bits |= ready_read;
    if ((wanted & EPOLLOUT) && (got & (EPOLLOUT | hangup_events))) bits |= ready_write;
    if ((got & EPOLLERR) && wants_error) bits |= ready_error;
    // For example, wanted EPOLLIN and got EPOLLHUP gives ready_read at the read test, so this line
    // adds nothing. With wanted 0 and got EPOLLHUP, bits is still 0 here, so the error flag is
    // set.
    if ((got & hangup_events) && bits == 0) bits |= ready_error;
    return bits;
}

}  // namespace

selector::selector(const reporter& parent) {
    adopt_sink(parent);
    // If creation fails, epoll_ stays negative and the destructor skips close.
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        report_sockerr(*this, "unable to create event set");
        clear_ok();
    }
    // This is only a starting size; cycle grows it toward the number of registered objects.
    kernel_events_.resize(256);
}

selector::~selector() {
    // Destroying one object may destroy others (partners), so take the first survivor each time.
    while (!by_serial_.empty()) {
        // The map's first entry has the lowest serial, which gives registration order.
        iodesc* d = by_serial_.begin()->second.object;
        remove(d);
        dispose(d);
    }
    if (epoll_ >= 0) ::close(epoll_);
}

void selector::dispose(iodesc* d) { delete d; }

void selector::after_wait() {}

void selector::before_wait() {}

bool selector::contains(const iodesc* d) const { return d && serial_of_.count(d) != 0; }

selector::registration* selector::find(uint64_t serial) {
    auto it = by_serial_.find(serial);
    return it == by_serial_.end() ? nullptr : &it->second;
}

void selector::add(iodesc* d) {
    if (!d || contains(d)) return;
    // Serials start at 1 and only increase, which is what lets stale queue entries be told apart
    // from live ones.
    uint64_t serial = next_serial_++;
    registration& r = by_serial_.emplace(serial, registration{d}).first->second;
    serial_of_.emplace(d, serial);
    d->selectors_.push_back(this);
    // Marked stale so that refresh asks wants_events before the first wait; until then the object
    // has no kernel interest.
    r.stale = true;
    stale_.push_back(serial);
    // A deadline the object already carries, set before registration or kept from another
    // selector, is queued again here.
    if (d->deadline() >= 0) set_deadline(d, d->deadline());
}

void selector::add_background(iodesc* d) {
    if (!d || contains(d)) return;
    add(d);
    // The contains check above matters: add would return silently for a registered object, and the
    // background count would then be raised twice.
    by_serial_.find(serial_of_.at(d))->second.background = true;
    ++background_count_;
}

void selector::remove(iodesc* d) {
    auto found = d ? serial_of_.find(d) : serial_of_.end();
    if (found == serial_of_.end()) return;
    auto it = by_serial_.find(found->second);
    // background_count_ must track by_serial_ exactly, because cycle compares the two sizes to
    // decide whether to keep running.
    if (it->second.background) --background_count_;
    if (it->second.handle >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.handle, nullptr);
    // Queued serials of this registration are skipped from now on: serials are never reused.
    by_serial_.erase(it);
    serial_of_.erase(found);
    auto& list = d->selectors_;
    // add pushed this selector onto the list, so find always hits an entry here.
    list.erase(std::find(list.begin(), list.end(), this));
}

void selector::update(iodesc* d) {
    auto found = d ? serial_of_.find(d) : serial_of_.end();
    if (found == serial_of_.end()) return;
    registration& r = by_serial_.find(found->second)->second;
    // The stale flag keeps each serial in stale_ at most once, however many updates arrive in a
    // cycle.
    if (!r.stale) {
        r.stale = true;
        stale_.push_back(found->second);
    }
}

void selector::forget_handle(iodesc* d) {
    auto found = d ? serial_of_.find(d) : serial_of_.end();
    if (found == serial_of_.end()) return;
    registration& r = by_serial_.find(found->second)->second;
    if (r.handle >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, r.handle, nullptr);
    r.handle = -1;
    // With handle -1 and events 0, the next refresh adds whatever handle wants_events names with
    // EPOLL_CTL_ADD instead of modifying an entry.
    r.events = 0;
    update(d);
}

void selector::set_deadline(iodesc* d, int64_t at_ms) {
    if (d) d->deadline_ = at_ms;  // kept by the object too, for a later registration
    auto found = d ? serial_of_.find(d) : serial_of_.end();
    if (found == serial_of_.end()) return;
    registration& r = by_serial_.find(found->second)->second;
    // r.deadline is the value that counts; queue entries are checked against it. Setting 1000 and
    // then 2000 leaves both queued, and the 1000 entry is dropped when it surfaces.
    r.deadline = at_ms;
    // Earlier entries for the same object stay in the queue and are skipped when they come up.
    if (at_ms >= 0) deadlines_.push({at_ms, found->second});
}

void selector::set_interest(registration& r, uint64_t serial, int handle, uint32_t events) {
    // When the handle has changed, the old one leaves the set before the new one is added.
    if (handle != r.handle && r.handle >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, r.handle, nullptr);
        r.handle = -1;
    }
    if (handle < 0) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = serial;
    if (r.handle < 0) {
        // r.handle is set only if the add succeeds, so no DEL is later issued for a handle the set
        // does not hold.
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, handle, &ev) == 0) r.handle = handle;
    } else if (events != r.events) {
        epoll_ctl(epoll_, EPOLL_CTL_MOD, handle, &ev);
    }
    r.events = events;
}

void selector::refresh_one(uint64_t serial, registration& r) {
    r.stale = false;
    iodesc* d = r.object;
    // An object whose ok flag is cleared is destroyed here instead of being polled.
    if (!d->ok()) {
        destroy(d);
        return;
    }
    int read = 0, write = 0, error = 0;
    bool wanted = d->wants_events(&read, &write, &error) != 0;
    // An object that wants nothing passes handle -1, which removes its handle from the kernel set
    // in set_interest.
    int handle = wanted ? d->handle() : -1;
    uint32_t events = (read ? uint32_t(EPOLLIN) : 0u) | (write ? uint32_t(EPOLLOUT) : 0u);
    r.wants_error = error != 0;
    set_interest(r, serial, handle, events);
    // epoll cannot report input that is already held inside the object. Queuing it in buffered_
    // makes wait_ms return 0 and collect_ready report it as readable.
    if (wanted && read && d->has_buffered_input()) buffered_.push_back(serial);
}

void selector::refresh() {
    // Refreshing may destroy objects (ok flag cleared), which may mark others stale.
    while (!stale_.empty()) {
        // Swapping the batch out lets refresh_one's destroys and updates append new serials to
        // stale_; the outer loop picks those up.
        std::vector<uint64_t> batch;
        batch.swap(stale_);
        for (uint64_t serial : batch)
            if (registration* r = find(serial); r && r->stale) refresh_one(serial, *r);
    }
}

void selector::wake(iodesc* d) {
    auto it = serial_of_.find(d);
    if (it == serial_of_.end()) return;
    registration* r = find(it->second);
    // The woken flag keeps a serial in woken_ once per cycle.
    if (!r || r->woken) return;
    r->woken = true;
    woken_.push_back(it->second);
}

int selector::wait_ms() {
    // Work that is known without the kernel makes the wait a poll with timeout 0.
    if (!buffered_.empty() || !woken_.empty()) return 0;
    long long wait = wait_timeout_ < 0 ? -1 : static_cast<long long>(wait_timeout_) * 1000;
    // The heap's top is the earliest entry, so one live entry is enough. For example, a wait
    // timeout of 1 s gives 1000 ms; a deadline 250 ms away lowers it to 250, and a passed deadline
    // lowers it to 0.
    while (!deadlines_.empty()) {
        auto [at, serial] = deadlines_.top();
        registration* r = find(serial);
        if (!r || r->deadline != at) {
            deadlines_.pop();
            continue;
        }
        long long until = std::max<long long>(0, at - iodesc::now_ms());
        if (wait < 0 || until < wait) wait = until;
        break;
    }
    // epoll_wait takes an int, so a huge wait timeout is clamped to INT_MAX.
    return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

void selector::collect_ready(int n) {
    ready_.clear();
    for (int i = 0; i < n; ++i) {
        const epoll_event& ev = kernel_events_[i];
        // Events for serials removed after the wait started are skipped.
        registration* r = find(ev.data.u64);
        if (!r) continue;
        unsigned char bits = readiness(r->events, r->wants_error, ev.events);
        ready_.push_back({ev.data.u64, bits});
    }
    for (uint64_t serial : buffered_) ready_.push_back({serial, ready_read});
    buffered_.clear();
    for (uint64_t serial : woken_) {
        registration* r = find(serial);
        if (!r) continue;
        r->woken = false;
        // Woken objects are dispatched as writable, as wake promises.
        ready_.push_back({serial, ready_write});
    }
    woken_.clear();
}

void selector::collect_deadlines() {
    int64_t now = iodesc::now_ms();
    while (!deadlines_.empty() && deadlines_.top().first <= now) {
        auto [at, serial] = deadlines_.top();
        deadlines_.pop();
        registration* r = find(serial);
        if (!r || r->deadline != at) continue;
        // The deadline is spent in both places, so a later add does not queue it again.
        r->deadline = -1;
        r->object->deadline_ = -1;
        // No readiness bits are set, which gives the handle_events(0, 0, 0) call for a passed
        // deadline.
        ready_.push_back({serial, 0});
    }
}

void selector::destroy(iodesc* d) {
    // It may have left (or been taken) already; only what is still ours is ours to destroy.
    if (contains(d)) {
        remove(d);
        dispose(d);
    }
}

void selector::dispatch() {
    // Registration order; one call per object and cycle, with the readiness merged.
    std::sort(ready_.begin(), ready_.end(),
              [](const ready_event& a, const ready_event& b) { return a.serial < b.serial; });
    // For example, a kernel read event and a wake for the same serial merge to bits 3, giving
    // handle_events(1, 1, 0).
    for (size_t i = 0; i < ready_.size();) {
        uint64_t serial = ready_[i].serial;
        unsigned char bits = 0;
        for (; i < ready_.size() && ready_[i].serial == serial; ++i) bits |= ready_[i].bits;
        registration* r = find(serial);
        if (!r) continue;  // destroyed earlier in this dispatch
        iodesc* d = r->object;
        if (!d->ok() || d->handle_events(bits & ready_read, (bits & ready_write) >> 1, (bits & ready_error) >> 2) == -1)
            destroy(d);
        else update(d);
    }
}

bool selector::cycle() {
    refresh();
    // This returns before waiting when only background objects, or none at all, remain, or when
    // stop was called.
    if (by_serial_.size() == background_count_ || stopped_) return false;
    // The event array grows toward the registered count but stops at 4096; further ready handles
    // come back in later waits.
    if (kernel_events_.size() < 4096 && kernel_events_.size() < serial_of_.size())
        kernel_events_.resize(std::min<size_t>(4096, serial_of_.size()));
    int timeout = wait_ms();
    before_wait();
    int n = epoll_wait(epoll_, kernel_events_.data(), static_cast<int>(kernel_events_.size()), timeout);
    // errno is saved before after_wait, which a subclass may override with code that changes it.
    int wait_error = errno;
    after_wait();
    if (n < 0) {
        // A signal interrupted the wait, so nothing is collected or dispatched and the loop goes
        // round again. Other failures dispatch with n = 0, so timers, buffered input and wakes
        // still run.
        if (wait_error == EINTR) return true;
        n = 0;
    }
    collect_ready(n);
    collect_deadlines();
    dispatch();
    return !stopped_;
}

void selector::run() {
    // The extra calls keep the hooks alternating: after_wait opens every stretch of work,
    // before_wait closes it, including the first and last stretch.
    after_wait();
    while (cycle()) {
    }
    before_wait();
}

}  // namespace orv
