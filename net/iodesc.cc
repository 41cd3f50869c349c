/*
 * Default behaviour of the objects a selector waits on: no stream and no events, with update,
 * wake, deadline and handle-forgetting requests passed on to each selector in selectors_, a list
 * the selector keeps up itself as a friend.
 */
#include "net/iodesc.h"

#include "net/selector.h"

#include <ctime>

namespace orv {

iodesc::iodesc(const reporter& parent, int handle) : handle_(handle) {
    adopt_sink(parent);
    // Wall-clock seconds for the log; deadlines use now_ms instead.
    creation_time_ = time(nullptr);
}

iodesc::~iodesc() {
    // Copy first: each remove edits selectors_.
    std::vector<selector*> registered = selectors_;
    for (selector* s : registered) s->remove(this);
}

int iodesc::close() {
    // The number is only dropped; the descriptor itself is not closed here.
    handle_ = -1;
    return 0;
}

int iodesc::read_into(rwbuf*, int) { return -1; }
int iodesc::write_from(rwbuf*) { return -1; }
int iodesc::read(char*, int) { return -1; }
int iodesc::write(const char*, int) { return -1; }
int iodesc::handle_events(int, int, int) { return 0; }

int iodesc::wants_events(int* read, int* write, int* error) {
    *read = *write = *error = 0;
    return 0;
}

int iodesc::is_busy() { return 0; }
int iodesc::has_buffered_input() { return 0; }

int64_t iodesc::now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC does not jump with changes to the system time; 5 s and 250000000 ns give
    // 5250 ms.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void iodesc::request_update() {
    for (selector* s : selectors_) s->update(this);
}

void iodesc::request_wake() {
    for (selector* s : selectors_) s->wake(this);
}

void iodesc::set_deadline(int64_t at_ms) {
    // The value is stored before the selectors are told, so deadline() already reads it; with no
    // selector it is only stored.
    deadline_ = at_ms;
    for (selector* s : selectors_) s->set_deadline(this, at_ms);
}

void iodesc::forget_handle() {
    for (selector* s : selectors_) s->forget_handle(this);
}

}  // namespace orv
