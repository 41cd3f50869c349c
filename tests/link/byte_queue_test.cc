// byte_queue: bytes keep their order through appends, adopted buffers and reads of any size;
// whole blocks change hands without a copy where they can (the same block arrives), and are
// copied where they cannot.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/byte_queue.h"
#include "net/rwbuf.h"

namespace orv {
namespace {

std::string pattern(int n, int seed) {
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

std::string drain(byte_queue& q, int step) {
    std::string out;
    std::string chunk(static_cast<size_t>(step), '\0');
    while (int n = q.take(chunk.data(), step)) out.append(chunk.data(), static_cast<size_t>(n));
    return out;
}

// Appends and adoptions in any mix come out in order, whatever the size of each read.
TEST(byte_queue, bytes_keep_their_order_through_appends_adoptions_and_reads) {
    struct step {
        bool adopt;
        int bytes;
    };
    const std::vector<std::vector<step>> cases = {
        {{false, 1}, {false, 70000}, {false, 5}},
        {{true, 65536}, {false, 10}, {true, 3}, {false, 200000}},
        {{true, 100}, {true, 100}, {true, 100}},
        {{false, 0}, {true, 0}, {false, 65536}},
    };
    for (int read_size : {1, 4096, 65535, 1 << 20}) {
        for (size_t c = 0; c < cases.size(); ++c) {
            byte_queue q;
            std::string want;
            int seed = 0;
            for (const step& s : cases[c]) {
                std::string bytes = pattern(s.bytes, ++seed);
                want += bytes;
                if (s.adopt) {
                    rwbuf b(reporter{});
                    if (s.bytes) {
                        ASSERT_EQ(b.append(bytes.data(), s.bytes), 1);
                    }
                    EXPECT_EQ(q.adopt(&b), s.bytes);
                    EXPECT_TRUE(b.empty());
                    EXPECT_EQ(b.capacity(), 0);
                } else {
                    EXPECT_TRUE(q.append(bytes.data(), bytes.size()));
                }
            }
            EXPECT_EQ(q.size(), static_cast<int>(want.size()));
            EXPECT_EQ(drain(q, read_size), want) << "case " << c << ", reads of " << read_size;
            EXPECT_TRUE(q.empty());
        }
    }
}

// An adopted buffer's block goes on to an empty reader whole: the very same bytes in memory. A
// reader that holds data, or a block larger than the read, gets a copy of what fits.
TEST(byte_queue, whole_blocks_change_hands_and_the_rest_is_copied) {
    byte_queue q;
    rwbuf from(reporter{});
    std::string first = pattern(5000, 1);
    ASSERT_EQ(from.append(first.data(), 5000), 1);
    const char* block = from.bytes();
    const int64_t capacity = from.capacity();
    ASSERT_EQ(q.adopt(&from), 5000);
    EXPECT_EQ(q.allocated(), capacity);

    // Appended bytes fill the adopted block's free room behind its data.
    std::string second = pattern(100, 2);
    ASSERT_TRUE(q.append(second.data(), second.size()));

    rwbuf to(reporter{});
    EXPECT_EQ(q.take_into(&to, 65536), 5100);
    EXPECT_EQ(to.bytes(), block);
    EXPECT_EQ(std::string(to.bytes(), static_cast<size_t>(to.length())), first + second);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.allocated(), 0);

    // The reader holds data: the next block is copied behind it.
    std::string third = pattern(300, 3);
    ASSERT_TRUE(q.append(third.data(), third.size()));
    EXPECT_EQ(q.take_into(&to, 65536), 300);
    EXPECT_EQ(std::string(to.bytes(), static_cast<size_t>(to.length())), first + second + third);

    // A block larger than the read: only what was asked for, copied; the rest stays queued.
    rwbuf small(reporter{});
    std::string fourth = pattern(70000, 4);
    ASSERT_TRUE(q.append(fourth.data(), fourth.size()));
    EXPECT_EQ(q.take_into(&small, 1000), 1000);
    EXPECT_EQ(std::string(small.bytes(), 1000), fourth.substr(0, 1000));
    EXPECT_EQ(q.size(), 69000);
    EXPECT_EQ(q.allocated(), 5 * byte_queue::block_bytes);  // whole blocks, never less than held
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.allocated(), 0);

    // What a byte costs is counted: a small block per byte queued at least.
    ASSERT_TRUE(q.append("x", 1));
    EXPECT_EQ(q.allocated(), byte_queue::block_bytes);
    ASSERT_TRUE(q.append("y", 1, 65536));  // fits the first block: nothing more
    EXPECT_EQ(q.allocated(), byte_queue::block_bytes);
    q.clear();
    EXPECT_EQ(q.take_into(&small, 1000), 0);
}

}  // namespace
}  // namespace orv
