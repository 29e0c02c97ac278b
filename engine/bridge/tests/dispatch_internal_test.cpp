// The dispatchers' manager check through the seam the manager side fills.

#include <gtest/gtest.h>

#include <vector>

#include "engine/bridge/tests/functions_harness.hpp"
#include "engine/runtime_api/manager_probe.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

TEST(ManagerSeam, CallsStopAtTheCheckWhileTheSlotIsEmpty) {
    store_post_function(&Ports::post);
    EXPECT_EQ(text_of(call_sync(9)), manager_not_initialized);

    // A stream stopped by the check closes its port before the call's own reply goes out.
    auto [reply_port, stream] = open_stream(41);
    auto reply = Ports::instance().wait(reply_port);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0][0], 1);
    EXPECT_EQ(text_of(reply[0]), manager_not_initialized);
    EXPECT_EQ(Ports::instance().now(stream), (std::vector<Bytes>{{2}}));
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
