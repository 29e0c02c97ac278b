// The update check against real nginx over TLS (test CA) and, for answers nginx cannot give
// from static files, the loopback test server.
#include "engine/update/update_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/async/runtime.hpp"
#include "core/http/http_client.hpp"
#include "tests/support/real_servers.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

using quillmar::test::real_servers;
using quillmar::test::RealServers;
using quillmar::test::TestServer;

// Each test borrows the shared real servers through a reference and drives checks on its own
// runtime of two worker and two blocking threads; block_on waits for each check on the test
// thread.
class UpdateCheck : public ::testing::Test {
  protected:
    UpdateCheck() : servers_(real_servers()) {}

    // A folder of its own in nginx's docroot, standing for the update site's root.
    std::string fresh_site() {
        // The process id plus a counter shared by every test in the process keeps folders apart,
        // e.g. "/update-4120-0", then "/update-4120-1", so feeds from earlier tests or parallel
        // test processes never collide.
        static std::atomic<int> counter{0};
        // The leading slash makes the name usable as a URL path; callers write files under
        // site.substr(1), the same folder relative to the docroot.
        return "/update-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
    UpdateCheckOptions options_for(const std::string& site) const {
        // host only shapes error texts; base_url is nginx's HTTPS URL for the site folder, so the
        // check requests <site>/quillmar/latest.json there.
        return {.host = "updates.test", .base_url = servers_.https_url(site)};
    }
    core::HttpClient trusting_client() const {
        // No proxy, and the test CA file as trust, so nginx's test certificate verifies.
        auto client = core::build_http_client(std::nullopt, {.ca_file = servers_.ca_file});
        EXPECT_TRUE(client.has_value());
        return *client;
    }
    Result<std::optional<UpdateInfo>> check(core::HttpClient client, UpdateCheckOptions options) {
        return runtime_.block_on(check_for_update(std::move(client), std::move(options)));
    }
    // Each feed body gets a fresh folder, so one case can never read a feed written by another.
    Result<std::optional<UpdateInfo>> check_feed(const std::string& feed) {
        const std::string site = fresh_site();
        servers_.put_file(site.substr(1) + "/quillmar/latest.json", feed);
        return check(trusting_client(), options_for(site));
    }

    const RealServers& servers_;
    core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(UpdateCheck, NewerEqualAndOlderReleases) {
    const std::string site = fresh_site();
    servers_.put_file(site.substr(1) + "/quillmar/latest.json",
                      R"({"windows": {"version": "v0.2.0", "url": "https://dl.test/q.msi"}})");
    auto result = check(trusting_client(), options_for(site));
    ASSERT_TRUE(result.has_value()) << result.error().engine_error_text();
    ASSERT_TRUE(result->has_value());
    // The leading "v" is dropped from the shown text, and 0.2.0 is newer than the engine's 0.1.0,
    // so an update is reported.
    EXPECT_EQ((*result)->version, "0.2.0");
    // The page URL is base_url followed by "/quillmar/".
    EXPECT_EQ((*result)->page_url, servers_.https_url(site + "/quillmar/"));
    EXPECT_EQ((*result)->download_url, "https://dl.test/q.msi");

    // None is newer than 0.1.0: equal, older, equal once the "+build.7" suffix is cut, and text
    // that does not parse.
    for (const char* version : {"0.1.0", "0.0.9", "0.1.0+build.7", "not a version"}) {
        const auto same =
            check_feed(std::string(R"({"windows": {"version": ")") + version + R"("}})");
        ASSERT_TRUE(same.has_value()) << version << ": " << same.error().engine_error_text();
        EXPECT_FALSE(same->has_value()) << version;
    }
}

TEST_F(UpdateCheck, MissingFeedMeansNoUpdate) {
    // Nothing was written to this site, so nginx answers 404, which the check turns into no update
    // instead of an error.
    const auto result = check(trusting_client(), options_for(fresh_site()));
    ASSERT_TRUE(result.has_value()) << result.error().engine_error_text();
    EXPECT_FALSE(result->has_value());
}

TEST_F(UpdateCheck, FeedsOfAnotherShapeAreErrors) {
    auto result = check_feed(R"({"windows": {"url": "https://dl.test/q.msi"}})");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("missing field `version` at line 1"))
        << result.error().message();
    // A body that is not JSON still gets the reader's position in its message.
    result = check_feed("<html>maintenance</html>");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find(" at line 1 column "), std::string::npos);
    result = check_feed("");
    ASSERT_FALSE(result.has_value());
    // A feed without a release for this system is no error.
    result = check_feed(R"({"linux": {"version": "9.9.9"}})");
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

TEST_F(UpdateCheck, StatusOutsideSuccessNamesTheHost) {
    // nginx refuses to list a folder: 403.
    const std::string site = fresh_site();
    // A file below "latest.json/" makes latest.json a folder, and nginx refuses to list it with
    // 403.
    servers_.put_file(site.substr(1) + "/quillmar/latest.json/index.txt", "x");
    auto result = check(trusting_client(), options_for(site));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "updates.test answered HTTP 403 Forbidden");

    TestServer server;
    server.serve_body("/quillmar/latest.json", "{}", "application/json");
    // The fault replaces the served body's answer with status 503.
    server.add_fault("/quillmar/latest.json", {.status = 503});
    result = check(trusting_client(), {.host = "updates.test", .base_url = server.base_url()});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "updates.test answered HTTP 503 Service Unavailable");
    EXPECT_TRUE(result.error().causes().empty());
    // 599 has no reason phrase, so the check writes "<unknown status code>" in its place.
    server.add_fault("/quillmar/latest.json", {.status = 599});
    result = check(trusting_client(), {.host = "updates.test", .base_url = server.base_url()});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "updates.test answered HTTP 599 <unknown status code>");
    // The recorded request shows the check uses GET and asks caches not to answer from a stored
    // copy.
    const auto requests = server.requests_for("/quillmar/latest.json");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
}

TEST_F(UpdateCheck, OversizedFeedIsRefused) {
    TestServer server;
    const UpdateCheckOptions options{.host = "updates.test", .base_url = server.base_url()};
    // Exactly 1 MiB is still read as a feed (white space around the value is allowed).
    std::string feed = R"({"windows": {"version": "9.0.0"}})";
    // Spaces pad the feed to exactly 2^20 = 1,048,576 bytes, the largest body the check still
    // reads.
    feed.resize(std::size_t{1} << 20, ' ');
    server.serve_body("/quillmar/latest.json", feed, "application/json");
    auto result = check(trusting_client(), options);
    ASSERT_TRUE(result.has_value()) << result.error().engine_error_text();
    EXPECT_TRUE(result->has_value());

    // One byte over the limit turns the same feed into an error.
    feed += ' ';
    server.serve_body("/quillmar/latest.json", feed, "application/json");
    result = check(trusting_client(), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "the update feed is larger than 1 MiB");
    // A 64 MiB generated body (64 << 20 bytes) hits the same limit and the same text.
    server.serve_generated("/quillmar/latest.json", 64 << 20, /*seed=*/3);
    result = check(trusting_client(), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "the update feed is larger than 1 MiB");
}

TEST_F(UpdateCheck, UntrustedServerIsAnErrorNotAnAbsentUpdate) {
    const std::string site = fresh_site();
    servers_.put_file(site.substr(1) + "/quillmar/latest.json",
                      R"({"windows": {"version": "9.0.0"}})");
    // This client lacks the test CA, so the TLS handshake with nginx fails; the check must report
    // that as an error, not as "no update".
    auto plain_client = core::build_http_client(std::nullopt);
    ASSERT_TRUE(plain_client.has_value());
    const auto result = check(*plain_client, options_for(site));
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message().empty());
}

// What the program asks by default: the build's update site, over HTTPS. Seen through an HTTP
// proxy on loopback, which is asked for a tunnel to it (and refuses, so nothing leaves here).
TEST(UpdateHost, TheCheckAsksTheBuildsUpdateSiteOverHttps) {
    // The loopback server acts as the client's HTTP proxy, so an HTTPS request shows up there as a
    // CONNECT.
    TestServer proxy;
    auto client = core::build_http_client(proxy.base_url());
    ASSERT_TRUE(client.has_value());
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // Default options aim at update_host() over HTTPS; the proxy refuses the tunnel, so the check
    // fails.
    const auto result = runtime.block_on(check_for_update(*client));
    EXPECT_FALSE(result.has_value());

    const auto requests = proxy.requests();
    // Exactly one CONNECT to QUILLMAR_UPDATE_HOST on port 443 proves the default host and the
    // HTTPS port.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(requests[0].target, QUILLMAR_UPDATE_HOST ":443");
}

}  // namespace
}  // namespace quillmar::engine
