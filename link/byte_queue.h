// byte_queue: bytes on their way through a stream, either way: what it has received and its end
// has not read yet, or what its end wrote and the link has not sent yet. A stream with a wide
// window may hold megabytes while it is read a little at a time, so bytes are kept in blocks that
// are taken from the front and added at the back without ever moving what is held (a flat buffer
// that closes its gap by moving its data would copy megabytes per read). Blocks pass whole
// between a queue and a relay end's buffer where they can (adopt, take_into): bulk data then
// crosses the stream without a copy. Empty, it holds no memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "net/rwbuf.h"

namespace orv {

class byte_queue {
public:
    // The least a block that append() makes holds, unless told otherwise; blocks are whole
    // numbers of it (a relay end's buffer takes only blocks of whole grains).
    static constexpr int block_bytes = 16384;

    bool empty() const { return size_ == 0; }
    int size() const { return static_cast<int>(size_); }
    // The memory its blocks take.
    int64_t allocated() const { return allocated_; }

    // Copies `len` bytes to the back, in blocks of at least `least` bytes (rounded up to whole
    // block_bytes): false when out of memory.
    bool append(const void* data, size_t len, int least = block_bytes) {
        auto* from = static_cast<const char*>(data);
        while (len) {
            if (!tail_ || tail_->b.start + tail_->b.length == tail_->b.capacity) {
                size_t want = std::max<size_t>(len, static_cast<size_t>(std::max(least, 1)));
                int cap = static_cast<int>((want + block_bytes - 1) / block_bytes * block_bytes);
                std::unique_ptr<char[]> bytes(new (std::nothrow) char[cap]);
                if (!bytes || !push(rwbuf::block{std::move(bytes), cap, 0, 0})) return false;
            }
            rwbuf::block& b = tail_->b;
            size_t n = std::min(len, static_cast<size_t>(b.capacity - b.start - b.length));
            std::memcpy(b.bytes.get() + b.start + b.length, from, n);
            b.length += static_cast<int>(n);
            size_ += n;
            from += n;
            len -= n;
        }
        return true;
    }

    // Takes `buf`'s whole block to the back, without a copy: the count taken (0 when `buf` is
    // empty; -1, `buf` untouched, when out of memory).
    int adopt(rwbuf* buf) {
        int n = buf->length();
        if (n == 0) return 0;
        auto* node = new (std::nothrow) block_node;
        if (!node) return -1;
        std::unique_ptr<block_node> owned(node);
        if (!buf->hand_over(&node->b)) return -1;
        allocated_ += node->b.capacity;
        link(std::move(owned));
        size_ += static_cast<size_t>(n);
        return n;
    }

    // Moves up to `size` bytes from the front into `out`: the count moved.
    int take(char* out, int size) {
        int moved = 0;
        while (head_ && moved < size) {
            rwbuf::block& b = head_->b;
            int n = std::min(size - moved, b.length);
            std::memcpy(out + moved, b.bytes.get() + b.start, static_cast<size_t>(n));
            b.start += n;
            b.length -= n;
            moved += n;
            if (b.length == 0) pop();
        }
        size_ -= static_cast<size_t>(moved);
        return moved;
    }

    // Moves up to `max` bytes from the front to the back of `buf`: the front block itself when
    // `buf` is empty and the block fits, a copy otherwise. The count moved (0 when `buf` could
    // not take any).
    int take_into(rwbuf* buf, int max) {
        if (!head_ || max <= 0) return 0;
        if (buf->empty() && head_->b.length <= max) {
            int n = head_->b.length;
            int capacity = head_->b.capacity;
            if (buf->take(std::move(head_->b))) {
                allocated_ -= capacity;  // the node left behind is empty
                pop();
                size_ -= static_cast<size_t>(n);
                return n;
            }
        }
        int n = std::min(max, size());
        char* at = buf->reserve(n);
        if (!at) return 0;
        take(at, n);
        buf->commit(n);
        return n;
    }

    void clear() {
        while (head_) pop();
        size_ = 0;
    }

private:
    struct block_node {
        std::unique_ptr<block_node> next;
        rwbuf::block b;
    };
    bool push(rwbuf::block&& b) {
        allocated_ += b.capacity;
        auto* node = new (std::nothrow) block_node;
        if (!node) return false;
        node->b = std::move(b);
        link(std::unique_ptr<block_node>(node));
        return true;
    }
    void link(std::unique_ptr<block_node> node) {
        block_node* raw = node.get();
        if (tail_) tail_->next = std::move(node);
        else head_ = std::move(node);
        tail_ = raw;
    }
    void pop() {
        allocated_ -= head_->b.capacity;
        std::unique_ptr<block_node> next = std::move(head_->next);
        head_ = std::move(next);
        if (!head_) tail_ = nullptr;
    }

    std::unique_ptr<block_node> head_;
    block_node* tail_ = nullptr;
    size_t size_ = 0;
    int64_t allocated_ = 0;
};

}  // namespace orv
