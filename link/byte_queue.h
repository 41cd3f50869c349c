// byte_queue: what a stream has received and its end has not read yet. A stream with a wide
// window may hold megabytes while its end reads a little at a time, so bytes are kept in blocks
// that are taken from the front and added at the back without ever moving what is held (a flat
// buffer that closes its gap by moving its data would copy megabytes per read). Empty, it holds
// no memory.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace orv {

class byte_queue {
public:
    static constexpr int block_bytes = 16384;

    bool empty() const { return size_ == 0; }
    int size() const { return static_cast<int>(size_); }

    // False when out of memory (nothing added).
    bool append(const unsigned char* data, size_t len) {
        while (len) {
            if (!tail_ || tail_->end == tail_->cap) {
                int cap = static_cast<int>(std::max<size_t>(len, block_bytes));
                auto* b = new (std::nothrow) block;
                char* bytes = b ? new (std::nothrow) char[cap] : nullptr;
                if (!bytes) {
                    delete b;
                    return false;
                }
                b->bytes.reset(bytes);
                b->cap = cap;
                block* raw = b;
                if (tail_) tail_->next.reset(b);
                else head_.reset(b);
                tail_ = raw;
            }
            size_t n = std::min(len, static_cast<size_t>(tail_->cap - tail_->end));
            std::memcpy(tail_->bytes.get() + tail_->end, data, n);
            tail_->end += static_cast<int>(n);
            size_ += n;
            data += n;
            len -= n;
        }
        return true;
    }

    // Moves up to `size` bytes from the front into `out`: the count moved.
    int take(char* out, int size) {
        int moved = 0;
        while (head_ && moved < size) {
            int n = std::min(size - moved, head_->end - head_->begin);
            std::memcpy(out + moved, head_->bytes.get() + head_->begin, static_cast<size_t>(n));
            head_->begin += n;
            moved += n;
            if (head_->begin == head_->end) pop();
        }
        size_ -= static_cast<size_t>(moved);
        return moved;
    }

    void clear() {
        while (head_) pop();
        size_ = 0;
    }

private:
    struct block {
        std::unique_ptr<block> next;
        std::unique_ptr<char[]> bytes;
        int begin = 0;
        int end = 0;
        int cap = 0;
    };
    void pop() {
        std::unique_ptr<block> next = std::move(head_->next);
        head_ = std::move(next);
        if (!head_) tail_ = nullptr;
    }

    std::unique_ptr<block> head_;
    block* tail_ = nullptr;
    size_t size_ = 0;
};

}  // namespace orv
