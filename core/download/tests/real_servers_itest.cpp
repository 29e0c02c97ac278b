// Downloads against real peers: nginx (ranges, TLS with the test CA), tinyproxy (HTTP CONNECT)
// and microsocks (SOCKS5, names resolved by the proxy).

#include "core/async/runtime.hpp"
#include "core/download/segmented_download.hpp"
#include "tests/support/content.hpp"
#include "tests/support/real_servers.hpp"

#include <gtest/gtest.h>

namespace quillmar::core {
namespace {

using quillmar::test::content_sha256;
using quillmar::test::real_servers;
using quillmar::test::sha256_file;
using quillmar::test::TempDir;

constexpr std::uint64_t MiB = 1048576;

asio::awaitable<DownloadResult> download(std::string url, std::filesystem::path folder,
                                         HttpClient client, std::uint64_t connections,
                                         ProgressSender progress) {
    DownloadOptions options;
    options.connections = connections;
    co_return co_await segmented_download(std::move(url), std::move(folder), std::nullopt,
                                          std::move(options), std::move(client),
                                          CancellationToken(), std::move(progress));
}

class RealServersTest : public ::testing::Test {
  protected:
    HttpClient client(std::optional<std::string_view> proxy = {}) {
        HttpClientOptions options;
        options.ca_file = real_servers().ca_file;
        auto c = build_http_client(proxy, options);
        EXPECT_TRUE(c) << c.error().to_string();
        return *c;
    }

    // Downloads `url` and checks the file against the generated content.
    void expect_download(const std::string& url, HttpClient c, std::uint64_t seed,
                         std::uint64_t size, std::uint64_t connections = 4) {
        auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
        auto result =
            rt.block_on(download(url, dir.path(), std::move(c), connections, std::move(tx)));
        ASSERT_TRUE(result) << url << ": " << result.error().to_string();
        ASSERT_TRUE(std::holds_alternative<Completed>(*result));
        const auto path = std::get<Completed>(*result).path;
        EXPECT_EQ(sha256_file(path), content_sha256(seed, size)) << url;
        EXPECT_TRUE(rx.borrow().resumable);
        std::filesystem::remove(path);
    }

    Runtime rt{RuntimeOptions{.worker_threads = 4, .blocking_threads = 4}};
    TempDir dir{"quillmar-real-"};
};

TEST_F(RealServersTest, NginxPlainAndTls) {
    const auto& servers = real_servers();
    const auto path = servers.put_generated("core-download/nginx-12m.bin", 41, 12 * MiB + 7);
    expect_download(servers.http_url(path), client(), 41, 12 * MiB + 7, 8);
    expect_download(servers.https_url(path), client(), 41, 12 * MiB + 7, 4);
    // "localhost" is in the certificate too.
    expect_download("https://localhost:" + std::to_string(servers.https_port) + path, client(), 41,
                    12 * MiB + 7, 2);
}

TEST_F(RealServersTest, TlsWithoutTheTestCaIsRefused) {
    const auto& servers = real_servers();
    const auto path = servers.put_generated("core-download/untrusted.bin", 42, 1000);
    auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
    auto result = rt.block_on(download(servers.https_url(path), dir.path(),
                                       *build_http_client(std::nullopt), 2, std::move(tx)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::Http);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(RealServersTest, ThroughHttpProxyWithConnect) {
    const auto& servers = real_servers();
    const auto path = servers.put_generated("core-download/proxied.bin", 43, 5 * MiB);
    auto proxied = client(servers.http_proxy_url());
    expect_download(servers.http_url(path), proxied, 43, 5 * MiB);
    expect_download(servers.https_url(path), proxied, 43, 5 * MiB);
    // The proxy text may leave out the scheme.
    const auto bare = servers.http_proxy_url().substr(std::string("http://").size());
    expect_download(servers.https_url(path), client(bare), 43, 5 * MiB, 2);
}

TEST_F(RealServersTest, ThroughSocks5hProxy) {
    const auto& servers = real_servers();
    const auto path = servers.put_generated("core-download/socks.bin", 44, 5 * MiB);
    // The proxy resolves "localhost" itself.
    expect_download("https://localhost:" + std::to_string(servers.https_port) + path,
                    client(servers.socks5h_url()), 44, 5 * MiB);
    expect_download(servers.http_url(path), client(servers.socks5_url()), 44, 5 * MiB);
}

TEST_F(RealServersTest, UnreachableProxyIsATransientConnectFailure) {
    const auto& servers = real_servers();
    const auto path = servers.put_generated("core-download/noproxy.bin", 45, 1000);
    auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
    auto result = rt.block_on(download(servers.http_url(path), dir.path(),
                                       client("socks5h://127.0.0.1:1"), 2, std::move(tx)));
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().http_error());
    EXPECT_TRUE(result.error().http_error()->connect);
    EXPECT_TRUE(result.error().is_transient());
}

}  // namespace
}  // namespace quillmar::core
