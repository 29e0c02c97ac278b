#include "core/hls/buffer_pool.hpp"

#include <gtest/gtest.h>

namespace quillmar::core::hls {
namespace {

TEST(HlsBufferPool, ReusesTheBestFittingBuffer) {
    BufferPool pool(2, 1000);
    Bytes small = pool.take(100);
    Bytes large = pool.take(500);
    small.assign(100, 'a');
    const char* large_data = large.data();
    pool.give(std::move(small));
    pool.give(std::move(large));
    pool.give(Bytes(10, 'x'));    // beyond the two kept
    pool.give(Bytes(2000, 'y'));  // too large to keep

    const Bytes fits = pool.take(300);  // the 500 one, not the 100 one
    EXPECT_EQ(fits.data(), large_data);
    EXPECT_TRUE(fits.empty());
    const Bytes grown = pool.take(800);  // the 100 one, grown
    EXPECT_GE(grown.capacity(), 800U);
    EXPECT_TRUE(grown.empty());
}

}  // namespace
}  // namespace quillmar::core::hls
