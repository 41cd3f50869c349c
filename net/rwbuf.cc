/*
 * Growable byte buffer that holds its live bytes at block_ + start_, with a consumed prefix before
 * them and spare room after. Writers call reserve, fill the room, then commit; readers call data,
 * then consume. insert, erase and append build on the same pair of offsets. A failed allocation
 * clears the ok flag, after which check_ok makes each later call report and fail until operator=
 * sets it again. hand_over and take move the whole block out or in without copying.
 */
#include "net/rwbuf.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace orv {

rwbuf::rwbuf(const reporter& parent, int grain) {
    adopt_sink(parent);
    // A grain below 1 is replaced by default_grain.
    grain_ = grain < 1 ? default_grain : grain;
}

rwbuf::rwbuf(const rwbuf& other) : reporter(other), ok_flag(other), grain_(other.grain_) {
    // The copy gets its own block, sized by the grain; the other's consumed prefix is not copied.
    if (other.length_ > 0) append(other.bytes(), other.length_);
}

rwbuf& rwbuf::operator=(const rwbuf& other) {
    if (this == &other) return *this;
    reporter::operator=(other);
    grain_ = other.grain_;
    // Release first and reset ok, so that an earlier failure of this buffer does not block the
    // append below.
    release();
    set_ok();
    if (other.length_ > 0) append(other.bytes(), other.length_);
    return *this;
}

rwbuf& rwbuf::operator+=(const rwbuf& other) {
    if (other.length_ > 0) {
        // Copy first: appending a buffer to itself would reserve under its own feet.
        std::string copy(other.bytes(), other.length_);
        append(copy.data(), static_cast<int>(copy.size()));
    }
    return *this;
}

rwbuf::~rwbuf() = default;

bool rwbuf::check_ok() {
    if (ok()) return true;
    report(*this, "rwbuf is not ok\n");
    return false;
}

void rwbuf::release() {
    block_.reset();
    capacity_ = start_ = length_ = 0;
}

bool rwbuf::reallocate(int new_capacity) {
    std::unique_ptr<char[]> block(new (std::nothrow) char[new_capacity]);
    if (!block) {
        report(*this, "out of memory\n");
        clear_ok();
        return false;
    }
    // Only the live bytes move, and start_ returns to 0.
    if (length_ > 0) memcpy(block.get(), block_.get() + start_, length_);
    block_ = std::move(block);
    capacity_ = new_capacity;
    start_ = 0;
    return true;
}

char* rwbuf::reserve(int n) {
    if (!check_ok() || n < 0) return nullptr;
    long long tail = static_cast<long long>(capacity_) - start_ - length_;
    // The capacity check makes an empty buffer allocate even for n of 0.
    if (tail >= n && capacity_ > 0) return block_.get() + start_ + length_;
    long long spare = static_cast<long long>(capacity_) - length_;
    // For example, with capacity 400, start 300, length 50, n 100 and grain 100: the tail of 50 is
    // short, but spare is 350, at least 200, so the data slides down.
    if (capacity_ > 0 && spare >= static_cast<long long>(n) + grain_) {
        // The consumed prefix is room enough: slide the data down once.
        memmove(block_.get(), block_.get() + start_, length_);
        start_ = 0;
        return block_.get() + length_;
    }
    // With grain 100, length 50 and n 200: 100 * (350 / 100 + 1) gives 400.
    long long wanted = static_cast<long long>(grain_) * ((static_cast<long long>(length_) + grain_ + n) / grain_ + 1);
    if (wanted > INT32_MAX) {
        report(*this, "out of memory\n");
        clear_ok();
        return nullptr;
    }
    if (!reallocate(static_cast<int>(wanted))) return nullptr;
    return block_.get() + length_;
}

bool rwbuf::hand_over(block* out) {
    if (!ok() || length_ == 0) return false;
    out->bytes = std::move(block_);
    out->capacity = capacity_;
    out->start = start_;
    out->length = length_;
    // The ok flag is kept and the buffer is left empty.
    capacity_ = start_ = length_ = 0;
    return true;
}

// Only an empty buffer takes a block, and its capacity must be a multiple of this buffer's grain.
bool rwbuf::take(block&& in) {
    if (!ok() || length_ != 0 || !in.bytes || in.length <= 0 || in.start < 0 ||
        static_cast<long long>(in.start) + in.length > in.capacity || in.capacity % grain_ != 0)
        return false;
    block_ = std::move(in.bytes);
    capacity_ = in.capacity;
    start_ = in.start;
    length_ = in.length;
    in = block{};
    return true;
}

int rwbuf::commit(int n) {
    // Only bytes inside the room from the last reserve can be committed.
    if (!check_ok() || n < 0 || n > capacity_ - start_ - length_) return 0;
    length_ += n;
    return 1;
}

char* rwbuf::data(int* len) {
    if (!check_ok()) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = length_;
    // An empty buffer gives nullptr even while ok.
    return length_ > 0 ? block_.get() + start_ : nullptr;
}

int rwbuf::consume(int n) {
    if (!check_ok() || n < 0 || n > length_) return 0;
    start_ += n;
    length_ -= n;
    // A fully consumed buffer frees its block, so the next reserve starts again at offset 0.
    if (length_ == 0) release();
    return 1;
}

int rwbuf::erase(int pos, int n) {
    if (!check_ok() || pos < 0 || n < 0) return 0;
    if (pos >= length_) return 1;
    // n is clipped at the end of the data.
    if (pos + static_cast<long long>(n) >= length_) n = length_ - pos;
    char* at = block_.get() + start_;
    memmove(at + pos, at + pos + n, length_ - pos - n);
    length_ -= n;
    if (length_ == 0) release();
    return 1;
}

char* rwbuf::insert(int pos, int n) {
    if (!check_ok() || pos < 0 || n < 0) return nullptr;
    if (pos == 0 && n <= start_ && length_ > 0) {
        // Room in front of the data: a header put before queued bytes moves nothing.
        start_ -= n;
        length_ += n;
        return block_.get() + start_;
    }
    if (pos >= length_) {
        // A gap past the data: reserve up to its end and zero what lies between, so the block
        // never holds bytes nobody wrote.
        int extra = pos - length_;
        // This bound keeps extra + n, and the reserve behind it, within int.
        if (static_cast<long long>(extra) + n > INT32_MAX / 2) return nullptr;
        char* at = reserve(extra + n);
        if (!at) return nullptr;
        memset(at, 0, extra);
        length_ = pos + n;
        return block_.get() + start_ + pos;
    }
    // reserve may reallocate, so `at` is read only after it.
    if (!reserve(n)) return nullptr;
    char* at = block_.get() + start_;
    memmove(at + pos + n, at + pos, length_ - pos);
    length_ += n;
    return at + pos;
}

int rwbuf::append(const void* bytes, int n) {
    char* at = reserve(n);
    if (!at) return 0;
    // An n of 0 still reserves and commits nothing, and returns 1.
    if (n > 0) memcpy(at, bytes, n);
    return commit(n);
}

}  // namespace orv
