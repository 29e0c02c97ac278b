// Speed limits changed while a segmented download runs, on the clock seam.
#include "download_harness.hpp"

#include "core/async/clock.hpp"
#include "core/download/speed_limiter.hpp"

namespace quillmar::core::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(DownloadTest, LiftingTheLimitSpeedsUpARunningDownload) {
    ClockOverride clock(10.0);
    constexpr std::uint64_t kSize = 4 << 20;
    server.serve_generated("/big.bin", kSize, 21);
    auto own = SpeedLimiter::create(20000);
    auto o = options(8);
    o.limiters = {own, SpeedLimiter::create(0)};
    auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
    auto future = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
        return rt.block_on(start_download(server.url("/big.bin"), dir.path(), std::nullopt,
                                          std::move(o), client, CancellationToken(),
                                          std::move(tx)));
    });
    rt.block_on(sleep_for(3s));  // eight connections at work under 20000 B/s
    ASSERT_NE(future.wait_for(0s), std::future_status::ready);
    const auto lifted = steady_now();
    own->set_rate(0);
    const auto result = future.get();
    const double took = std::chrono::duration<double>(steady_now() - lifted).count();
    ASSERT_TRUE(result && std::holds_alternative<Completed>(*result))
        << (result ? "stopped" : result.error().to_string());
    EXPECT_EQ(sha256_file(dir / "big.bin"), content_sha256(21, kSize));
    // The rest comes at loopback speed; waits computed at 20000 B/s would last minutes.
    EXPECT_LT(took, 10.0);
}

}  // namespace
}  // namespace quillmar::core::testing
