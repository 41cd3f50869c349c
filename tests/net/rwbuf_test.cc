// rwbuf: what each operation promises of the block, the start and the length (room for what was
// reserved, data kept through growth and compaction, growth bounded), consuming without moving,
// the block held only while used, reuse of the consumed prefix, erase and insert, refusals.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/rwbuf.h"
#include "tests/net/net_test_util.h"

namespace orv {
namespace {

std::string contents(rwbuf& b) {
    int len = 0;
    char* p = b.data(&len);
    return p ? std::string(p, len) : std::string();
}

void fill(rwbuf& b, int n, char c) {
    char* at = b.reserve(n);
    ASSERT_NE(at, nullptr);
    memset(at, c, n);
    ASSERT_EQ(b.commit(n), 1);
}

// What every operation must leave true: the data lies inside the block, an empty buffer has its
// data at offset 0, and the block is a whole number of grains.
void expect_invariant(const rwbuf& b, const std::string& where) {
    EXPECT_GE(b.start(), 0) << where;
    EXPECT_GE(b.length(), 0) << where;
    EXPECT_LE(b.start() + b.length(), b.capacity()) << where;
    if (b.length() == 0) {
        EXPECT_EQ(b.start(), 0) << where;
    }
    EXPECT_EQ(b.capacity() % b.grain(), 0) << where;
}

// What an operation must do to the block: keep it (same block and capacity), slide the data to
// offset 0 inside it, grow it, or give it back.
enum class block { kept, slid, grown, released };

// How a step's size (insert's second number, every other operation's first) counts: as bytes,
// or past a size the buffer has at that moment, so that each step lands on the edge it is about
// whatever the block sizes are.
enum class amount {
    bytes,
    past_room,   // the room left past the data
    past_spare,  // what reusing the consumed prefix may hand out and still keep a grain to spare
    past_start,  // the consumed prefix
};

// One operation, how its size counts, and what it must do to the block.
struct step {
    const char* op;  // "reserve", "commit", "fill" (reserve + write + commit), "consume", "erase", "insert"
    amount counts;
    int a;
    int b;
    block effect;
};

int resolve(const rwbuf& b, amount counts, int a) {
    switch (counts) {
        case amount::bytes: return a;
        case amount::past_room: return b.capacity() - b.start() - b.length() + a;
        case amount::past_spare: return b.capacity() - b.length() - b.grain() + a;
        case amount::past_start: return b.start() + a;
    }
    return a;
}

// Does `op` to `b` and the same to `model`, the data the buffer must then hold.
void apply(rwbuf& b, std::string& model, const std::string& op, int a, int n, const std::string& where) {
    if (op == "reserve") {
        char* at = b.reserve(a);
        ASSERT_NE(at, nullptr) << where;
        EXPECT_EQ(at, b.bytes() + b.length()) << where;
        EXPECT_GE(b.capacity() - b.start() - b.length(), a) << where;
        memset(at, 'r', a);
    } else if (op == "commit") {
        ASSERT_EQ(b.commit(a), 1) << where;
        model.append(a, 'r');
    } else if (op == "fill") {
        fill(b, a, 'f');
        model.append(a, 'f');
    } else if (op == "consume") {
        ASSERT_EQ(b.consume(a), 1) << where;
        model.erase(0, a);
    } else if (op == "erase") {
        ASSERT_EQ(b.erase(a, n), 1) << where;
        if (a < static_cast<int>(model.size())) model.erase(a, n);
    } else if (op == "insert") {
        char* gap = b.insert(a, n);
        ASSERT_NE(gap, nullptr) << where;
        memset(gap, 'i', n);
        if (a > static_cast<int>(model.size())) model.resize(a, '\0');
        model.insert(a, n, 'i');
    } else {
        FAIL() << "unknown step " << op;
    }
}

TEST(rwbuf, capacity_start_and_length_after_each_operation) {
    const step steps[] = {
        {"reserve", amount::bytes, 5000, 0, block::grown},  // first use
        {"commit", amount::bytes, 100, 0, block::kept},
        {"reserve", amount::past_room, 0, 0, block::kept},     // exactly the room left: no change
        {"reserve", amount::past_room, 1, 0, block::grown},    // one byte more, nothing consumed
        {"fill", amount::bytes, 4000, 0, block::kept},         // within the room reserved
        {"consume", amount::bytes, 1000, 0, block::kept},      // only the start moves
        {"erase", amount::bytes, 100, 50, block::kept},        // relative to the data
        {"insert", amount::past_start, 0, -400, block::kept},  // at 0, in the consumed prefix
        {"insert", amount::past_start, 0, 100, block::kept},   // larger than the prefix: the data moves up
        {"consume", amount::bytes, 2000, 0, block::kept},
        {"reserve", amount::past_spare, 0, 0, block::slid},  // prefix and room leave a grain: reused
        {"fill", amount::bytes, 100, 0, block::kept},
        {"consume", amount::bytes, 2200, 0, block::kept},     // a prefix over a grain
        {"reserve", amount::past_spare, 1, 0, block::grown},  // one byte short of a spare grain
        {"erase", amount::bytes, 4000, 1000, block::kept},    // past the end: nothing
        {"erase", amount::bytes, 30, 1000, block::kept},      // cut to the end
        {"insert", amount::bytes, 10, 20, block::kept},
        {"insert", amount::bytes, 100, 10, block::kept},  // past the end: length becomes pos + n
        {"consume", amount::bytes, 0, 0, block::kept},
        {"consume", amount::bytes, 110, 0, block::released},  // everything: the block is given back
        {"insert", amount::bytes, 0, 100, block::grown},      // an empty buffer starts over with a fresh block
        {"erase", amount::bytes, 0, 100, block::released},    // everything: given back too
    };
    test::captured_log log;
    rwbuf b(reporter(&log.sink()));
    EXPECT_EQ(b.capacity(), 0);  // no block until first used
    EXPECT_EQ(b.start(), 0);
    EXPECT_EQ(b.length(), 0);
    EXPECT_EQ(b.grain(), rwbuf::default_grain);
    std::string model;
    for (const step& s : steps) {
        const std::string op = s.op;
        const int capacity = b.capacity();
        const int start = b.start();
        const char* block_was = b.bytes() - start;
        // insert takes its size second, everything else first.
        int a = op == "insert" ? s.a : resolve(b, s.counts, s.a);
        int n = op == "insert" ? resolve(b, s.counts, s.b) : s.b;
        std::string where = op + " " + std::to_string(a) + " " + std::to_string(n);
        apply(b, model, op, a, n, where);
        EXPECT_EQ(b.length(), static_cast<int>(model.size())) << where;
        EXPECT_EQ(contents(b), model) << where;
        expect_invariant(b, where);
        switch (s.effect) {
            case block::kept:
                EXPECT_EQ(b.capacity(), capacity) << where;
                EXPECT_EQ(b.bytes() - b.start(), block_was) << where;
                if (op == "consume") {
                    EXPECT_EQ(b.start(), start + a) << where;
                } else if (op == "insert" && a == 0 && n <= start) {
                    EXPECT_EQ(b.start(), start - n) << where;
                } else {
                    EXPECT_EQ(b.start(), start) << where;
                }
                break;
            case block::slid:
                EXPECT_EQ(b.capacity(), capacity) << where;
                EXPECT_EQ(b.bytes() - b.start(), block_was) << where;
                EXPECT_EQ(b.start(), 0) << where;
                break;
            case block::grown:
                // Room for the request and at most two grains past it.
                EXPECT_GT(b.capacity(), capacity) << where;
                EXPECT_LE(b.capacity() - b.length() - (op == "reserve" ? a : 0), 2 * b.grain()) << where;
                break;
            case block::released: EXPECT_EQ(b.capacity(), 0) << where; break;
        }
    }
    EXPECT_EQ(log.text(), "");
}

TEST(rwbuf, bytes_move_as_each_operation_says) {
    rwbuf b(reporter{}, 16);
    EXPECT_EQ(b.capacity(), 0);
    ASSERT_EQ(b.append("abcdefghij", 10), 1);
    b.consume(3);
    EXPECT_EQ(contents(b), "defghij");
    b.erase(1, 2);
    EXPECT_EQ(contents(b), "dghij");
    memcpy(b.insert(2, 3), "XYZ", 3);
    EXPECT_EQ(contents(b), "dgXYZhij");
    memcpy(b.insert(8, 2), "!!", 2);  // at the end: an append
    EXPECT_EQ(contents(b), "dgXYZhij!!");
    // A gap past the end is zero-filled, never left with whatever the block held.
    memcpy(b.insert(12, 1), "?", 1);
    EXPECT_EQ(contents(b), std::string("dgXYZhij!!\0\0?", 13));
    b.erase(0, 100);
    EXPECT_EQ(b.length(), 0);
    EXPECT_EQ(b.capacity(), 0);
    int len = -1;
    EXPECT_EQ(b.data(&len), nullptr);
    EXPECT_EQ(len, 0);
}

// Writing a large buffer out in pieces must cost no copies.
TEST(rwbuf, a_partial_consume_moves_no_byte) {
    rwbuf b(reporter{}, 16);
    ASSERT_EQ(b.append("abcdefghijklmnopqrstuvwxyz", 26), 1);
    const int capacity = b.capacity();
    int len = 0;
    char* before = b.data(&len);
    ASSERT_NE(before, nullptr);
    for (int n : {1, 5, 10}) {
        char* was = b.data(&len);
        ASSERT_EQ(b.consume(n), 1);
        EXPECT_EQ(b.data(&len), was + n) << n;
        EXPECT_EQ(b.capacity(), capacity) << n;
    }
    EXPECT_EQ(b.data(&len), before + 16);
    EXPECT_EQ(b.start(), 16);
    EXPECT_EQ(contents(b), "qrstuvwxyz");
}

TEST(rwbuf, a_buffer_holds_a_block_only_while_it_holds_data) {
    rwbuf b(reporter{});
    EXPECT_EQ(b.capacity(), 0);
    EXPECT_TRUE(b.empty());
    int len = -1;
    EXPECT_EQ(b.data(&len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(b.consume(0), 1);  // nothing to consume is no error, and allocates nothing
    EXPECT_EQ(b.capacity(), 0);

    rwbuf empty_copy(b);
    EXPECT_EQ(empty_copy.capacity(), 0);

    ASSERT_EQ(b.append("abc", 3), 1);
    const int capacity = b.capacity();
    EXPECT_GE(capacity, 3);
    ASSERT_EQ(b.consume(2), 1);
    EXPECT_EQ(b.capacity(), capacity);  // kept while data remains
    ASSERT_EQ(b.consume(1), 1);
    EXPECT_EQ(b.capacity(), 0);
    EXPECT_EQ(b.start(), 0);

    // Assigning an empty buffer gives the block back too.
    ASSERT_EQ(b.append("abc", 3), 1);
    b = empty_copy;
    EXPECT_EQ(b.capacity(), 0);
    EXPECT_EQ(b.length(), 0);
}

// reserve slides the data down into the consumed prefix, once, when prefix and free tail
// together leave a grain to spare past the request; otherwise it grows the block.
TEST(rwbuf, reserve_reuses_the_consumed_prefix_when_it_leaves_a_spare_grain) {
    struct reuse_case {
        int consumed;  // of 30 bytes (grain 16)
        amount counts;
        int more;  // bytes asked past that size
        bool reuses;
    };
    const reuse_case cases[] = {
        {28, amount::past_spare, 0, true},   // exactly a grain to spare
        {28, amount::past_spare, 1, false},  // one byte short of a spare grain
        {20, amount::past_room, 0, true},    // the room past the data is enough: nothing moves at all
        {29, amount::past_spare, 0, true},
    };
    for (const reuse_case& c : cases) {
        rwbuf b(reporter{}, 16);
        std::string all = "0123456789abcdefghijklmnopqrst";
        ASSERT_EQ(b.append(all.data(), 30), 1);
        ASSERT_EQ(b.consume(c.consumed), 1);
        const int capacity = b.capacity();
        const char* block = b.bytes() - b.start();
        const int room = b.capacity() - b.start() - b.length();
        const int reserve = resolve(b, c.counts, c.more);
        // Past the spare, the request is more than the room: only the prefix can make it fit.
        if (c.counts == amount::past_spare) {
            ASSERT_GT(reserve, room) << c.consumed << " " << reserve;
        }
        char* at = b.reserve(reserve);
        ASSERT_NE(at, nullptr) << c.consumed << " " << reserve;
        EXPECT_EQ(contents(b), all.substr(c.consumed)) << c.consumed << " " << reserve;
        EXPECT_EQ(at, b.bytes() + b.length()) << c.consumed << " " << reserve;
        EXPECT_GE(b.capacity() - b.start() - b.length(), reserve) << c.consumed << " " << reserve;
        if (!c.reuses) {
            EXPECT_GT(b.capacity(), capacity) << c.consumed << " " << reserve;
            continue;
        }
        EXPECT_EQ(b.capacity(), capacity) << c.consumed << " " << reserve;
        EXPECT_EQ(b.bytes() - b.start(), block) << c.consumed << " " << reserve;
        if (room >= reserve) {
            EXPECT_EQ(b.start(), c.consumed);
        } else {
            EXPECT_EQ(b.start(), 0) << c.consumed << " " << reserve;
        }
        EXPECT_EQ(b.commit(reserve), 1) << c.consumed << " " << reserve;
    }
}

// A header put in front of queued bytes lands in the consumed prefix when it fits there.
TEST(rwbuf, insert_at_the_front_reuses_the_consumed_prefix_when_it_fits) {
    struct front_case {
        int consumed;  // of "abcdefghij"
        int n;
        bool in_prefix;
    };
    const front_case cases[] = {{3, 2, true}, {3, 3, true}, {3, 4, false}, {0, 1, false}};
    for (const front_case& c : cases) {
        rwbuf b(reporter{}, 16);
        ASSERT_EQ(b.append("abcdefghij", 10), 1);
        ASSERT_EQ(b.consume(c.consumed), 1);
        const int capacity = b.capacity();
        const char* was = b.bytes();
        char* gap = b.insert(0, c.n);
        ASSERT_NE(gap, nullptr) << c.consumed << " " << c.n;
        memset(gap, '*', c.n);
        EXPECT_EQ(contents(b), std::string(c.n, '*') + std::string("abcdefghij").substr(c.consumed))
            << c.consumed << " " << c.n;
        EXPECT_EQ(b.capacity(), capacity) << c.consumed << " " << c.n;
        if (c.in_prefix) {
            EXPECT_EQ(gap, was - c.n) << c.consumed << " " << c.n;
            EXPECT_EQ(b.start(), c.consumed - c.n) << c.consumed << " " << c.n;
        }
    }
}

TEST(rwbuf, growth_keeps_data_and_an_emptied_buffer_gives_its_block_back) {
    rwbuf b(reporter{});
    std::string all;
    for (int i = 0; i < 100; ++i) {
        std::string chunk(1000, static_cast<char>('a' + i % 26));
        ASSERT_EQ(b.append(chunk.data(), 1000), 1);
        all += chunk;
        // Growth adds room for the request and at most two grains past it.
        EXPECT_GE(b.capacity(), b.length()) << i;
        EXPECT_LE(b.capacity() - b.length(), 2 * b.grain()) << i;
        EXPECT_EQ(b.capacity() % b.grain(), 0) << i;
    }
    EXPECT_EQ(contents(b), all);
    b.consume(b.length());
    EXPECT_EQ(b.capacity(), 0);
}

// A relay that writes out most of what it queues reuses one block instead of growing.
TEST(rwbuf, a_steady_stream_keeps_its_block) {
    rwbuf b(reporter{});
    std::string queued(500, '-');
    ASSERT_EQ(b.append(queued.data(), 500), 1);
    const char* block = b.bytes() - b.start();
    int growths = 0;
    for (int i = 0; i < 200; ++i) {
        std::string chunk(3000, static_cast<char>('a' + i % 26));
        ASSERT_EQ(b.append(chunk.data(), 3000), 1);
        if (b.bytes() - b.start() != block) {
            ++growths;
            block = b.bytes() - b.start();
        }
        ASSERT_EQ(b.consume(3000), 1);
        queued = (queued + chunk).substr(3000);
        ASSERT_EQ(contents(b), queued) << i;
    }
    // Grown once at most, for good, and to no more than the most it held plus two grains.
    EXPECT_LE(growths, 1);
    EXPECT_LE(b.capacity(), 500 + 3000 + 2 * b.grain());
}

TEST(rwbuf, copies_and_appends_duplicate_the_data) {
    rwbuf a(reporter{}, 64);
    a.append("hello", 5);
    rwbuf copy(a);
    EXPECT_EQ(copy.grain(), 64);
    EXPECT_NE(copy.bytes(), a.bytes());  // a block of its own
    EXPECT_EQ(contents(copy), "hello");
    copy.append(" world", 6);
    EXPECT_EQ(contents(a), "hello");

    rwbuf assigned(reporter{});
    assigned = copy;
    EXPECT_EQ(contents(assigned), "hello world");
    EXPECT_EQ(assigned.grain(), 64);

    a += copy;
    EXPECT_EQ(contents(a), "hellohello world");
    a += a;
    EXPECT_EQ(contents(a), "hellohello worldhellohello world");
}

TEST(rwbuf, counts_that_would_leave_the_block_are_refused) {
    rwbuf b(reporter{});
    b.append("abc", 3);
    EXPECT_EQ(b.consume(4), 0);
    EXPECT_EQ(b.consume(-1), 0);
    EXPECT_EQ(b.commit(b.capacity()), 0);
    EXPECT_EQ(b.commit(-2), 0);
    EXPECT_EQ(b.erase(-1, 1), 0);
    EXPECT_EQ(b.insert(-1, 1), nullptr);
    EXPECT_EQ(b.reserve(-5), nullptr);
    EXPECT_EQ(contents(b), "abc");
    EXPECT_TRUE(b.ok());

    // With the data off offset 0, the room left is what lies past it.
    ASSERT_EQ(b.consume(1), 1);
    EXPECT_EQ(b.commit(b.capacity() - b.start() - b.length() + 1), 0);
    EXPECT_EQ(contents(b), "bc");

    // A buffer without a block has no room at all.
    rwbuf fresh(reporter{});
    EXPECT_EQ(fresh.commit(1), 0);
    EXPECT_EQ(fresh.consume(1), 0);
    EXPECT_EQ(fresh.capacity(), 0);
    EXPECT_TRUE(fresh.ok());
}

TEST(rwbuf, an_impossible_size_clears_the_ok_flag_and_later_work_is_refused) {
    test::captured_log log;
    rwbuf b(reporter(&log.sink()));
    EXPECT_EQ(b.reserve(0x7FFFFFF0), nullptr);
    EXPECT_FALSE(b.ok());
    EXPECT_EQ(log.text(), "out of memory\n");
    EXPECT_EQ(b.commit(1), 0);
    int len = 0;
    EXPECT_EQ(b.data(&len), nullptr);
    EXPECT_EQ(log.text(), "out of memory\nrwbuf is not ok\nrwbuf is not ok\n");
}

// A block changes hands whole: what hand_over gives is the same memory take receives, and each
// refuses what would break a buffer (data already held, an empty or misfit block).
TEST(rwbuf, a_block_changes_hands_whole_or_not_at_all) {
    rwbuf from(reporter{});
    rwbuf::block out;
    EXPECT_FALSE(from.hand_over(&out));  // nothing to give
    fill(from, 100, 'x');
    ASSERT_EQ(from.consume(10), 1);
    const char* data = from.bytes();
    const int capacity = from.capacity();
    ASSERT_TRUE(from.hand_over(&out));
    EXPECT_EQ(from.capacity(), 0);
    EXPECT_TRUE(from.empty());
    expect_invariant(from, "after hand_over");
    EXPECT_EQ(out.bytes.get() + out.start, data);
    EXPECT_EQ(out.capacity, capacity);
    EXPECT_EQ(out.length, 90);

    struct refusal {
        const char* why;
        int start, length, capacity;  // -1: as given
        bool holds_data;
    };
    const refusal refusals[] = {
        {"the taker holds data", -1, -1, -1, true},
        {"no data in the block", 0, 0, -1, false},
        {"data past the block", -1, capacity, -1, false},
        {"not whole grains", -1, -1, capacity - 1, false},
    };
    for (const refusal& r : refusals) {
        rwbuf to(reporter{});
        if (r.holds_data) fill(to, 5, 'y');
        rwbuf::block in;
        in.bytes = std::move(out.bytes);
        in.start = r.start < 0 ? out.start : r.start;
        in.length = r.length < 0 ? out.length : r.length;
        in.capacity = r.capacity < 0 ? out.capacity : r.capacity;
        EXPECT_FALSE(to.take(std::move(in))) << r.why;
        EXPECT_NE(in.bytes, nullptr) << r.why << ": the block stays with its owner";
        EXPECT_EQ(to.length(), r.holds_data ? 5 : 0) << r.why;
        out.bytes = std::move(in.bytes);
    }

    rwbuf to(reporter{});
    ASSERT_TRUE(to.take(std::move(out)));
    EXPECT_EQ(out.bytes, nullptr);
    EXPECT_EQ(to.bytes(), data);
    EXPECT_EQ(contents(to), std::string(90, 'x'));
    expect_invariant(to, "after take");
    // It is the buffer's own block now: room behind the data is used, and it goes when emptied.
    ASSERT_EQ(to.append("z", 1), 1);
    EXPECT_EQ(to.bytes(), data);
    ASSERT_EQ(to.consume(91), 1);
    EXPECT_EQ(to.capacity(), 0);
}

}  // namespace
}  // namespace orv
