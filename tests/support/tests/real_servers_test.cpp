// The real-servers fixture works: nginx over HTTP and TLS with the test CA, ranges, the
// throttled server, and both proxies. Fetched with libcurl's easy interface.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/content.hpp"
#include "tests/support/real_servers.hpp"

namespace quillmar::test {
namespace {

struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string error;
};

struct FetchOptions {
    std::string proxy;
    std::string range;
    bool verify_with_test_ca = true;
};

// A libcurl write callback that appends each piece to the std::string passed as WRITEDATA.
// Returning the full byte count tells libcurl everything was taken, and any other count would
// abort the transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    Fetched out;
    // The buffer starts zeroed, so out.error stays empty unless libcurl writes a message into it.
    char error[CURL_ERROR_SIZE] = {};
    const std::string ca = real_servers().ca_file.string();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // The environment's proxy settings must not reroute loopback traffic.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, options.proxy.c_str());
    // With no proxy given, the empty CURLOPT_PROXY and a NOPROXY of "*" keep environment settings
    // from applying. With a proxy given, an empty NOPROXY sends even loopback hosts through it.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, options.proxy.empty() ? "*" : "");
    if (options.verify_with_test_ca) {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
    }  // else the system's trust store, which does not know the test CA
    if (!options.range.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_RANGE, options.range.c_str());
    }
    out.code = curl_easy_perform(curl.get());
    // The status stays 0 when no response arrived, for example after a failed TLS verification.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
    out.error = error;
    return out;
}

// Uses the name "localhost" in place of the host that https_url uses, so the tests cover both
// names on the server certificate.
std::string localhost_https_url(std::string_view path) {
    return "https://localhost:" + std::to_string(real_servers().https_port) + std::string(path);
}

class RealServersTest : public ::testing::Test {
  protected:
    // Runs once for the suite: libcurl's global setup happens before any easy handle is made, and
    // the 300000 bytes are uploaded once. The path returned by put_file is what every test then
    // fetches.
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        content_ = content_string(21, 0, 300000);
        path_ = real_servers().put_file("support-test/file.bin", content_);
    }
    static inline std::string content_;
    static inline std::string path_;
};

TEST_F(RealServersTest, HttpAndRanges) {
    const auto& s = real_servers();
    const auto whole = fetch(s.http_url(path_));
    ASSERT_EQ(whole.code, CURLE_OK) << whole.error;
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content_);
    // libcurl takes the range without the "bytes=" prefix. It is inclusive, so 1000 bytes are
    // expected.
    const auto part = fetch(s.http_url(path_), {.range = "1000-1999"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, content_.substr(1000, 1000));
    EXPECT_EQ(fetch(s.http_url("/support-test/missing")).status, 404);
}

TEST_F(RealServersTest, HttpsWithTheTestCaForBothNames) {
    const auto& s = real_servers();
    for (const auto& url : {s.https_url(path_), localhost_https_url(path_)}) {
        const auto r = fetch(url);
        ASSERT_EQ(r.code, CURLE_OK) << url << ": " << r.error;
        EXPECT_EQ(r.body, content_) << url;
    }
    // Without the test CA the certificate is not trusted: verification is really on.
    const auto untrusted = fetch(s.https_url(path_), {.verify_with_test_ca = false});
    EXPECT_NE(untrusted.code, CURLE_OK);
}

TEST_F(RealServersTest, ThroughTinyproxy) {
    const auto& s = real_servers();
    const auto plain = fetch(s.http_url(path_), {.proxy = s.http_proxy_url()});
    ASSERT_EQ(plain.code, CURLE_OK) << plain.error;
    EXPECT_EQ(plain.body, content_);
    // CONNECT to the TLS port, which is no usual one.
    const auto tunnel = fetch(localhost_https_url(path_), {.proxy = s.http_proxy_url()});
    ASSERT_EQ(tunnel.code, CURLE_OK) << tunnel.error;
    EXPECT_EQ(tunnel.body, content_);
}

TEST_F(RealServersTest, ThroughMicrosocks) {
    const auto& s = real_servers();
    // With socks5h the proxy resolves "localhost", while with socks5 libcurl resolves the host
    // name before connecting.
    const auto remote_names = fetch(localhost_https_url(path_), {.proxy = s.socks5h_url()});
    ASSERT_EQ(remote_names.code, CURLE_OK) << remote_names.error;
    EXPECT_EQ(remote_names.body, content_);
    const auto local_names = fetch(s.http_url(path_), {.proxy = s.socks5_url()});
    ASSERT_EQ(local_names.code, CURLE_OK) << local_names.error;
    EXPECT_EQ(local_names.body, content_);
}

TEST_F(RealServersTest, ThrottledServerAndGeneratedFiles) {
    const auto& s = real_servers();
    const auto path = s.put_generated("support-test/gen.bin", 8, 1 << 20);
    EXPECT_EQ(s.put_generated("support-test/gen.bin", 8, 1 << 20), path);  // kept, not rewritten
    // The file in the docroot is hashed directly, so the check does not depend on any server.
    EXPECT_EQ(sha256_file(s.docroot / "support-test/gen.bin"), content_sha256(8, 1 << 20));
    // The range 0-99999 is 100000 bytes, matching the first 100000 generated bytes for seed 8.
    const auto r = fetch(s.throttled_url(path), {.range = "0-99999"});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, content_string(8, 0, 100000));
}

}  // namespace
}  // namespace quillmar::test
