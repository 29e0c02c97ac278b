#pragma once
// Real peers for integration tests: nginx (HTTP, HTTPS with a test CA, and a throttled HTTP
// server), microsocks (SOCKS5) and tinyproxy (HTTP proxy, CONNECT to any port), all on
// 127.0.0.1, started once per ctest run by the CTest fixture "real_servers".
//
// A test that uses them registers with the fixture:
//     quillmar_add_gtest(my_tests LABEL integration SOURCES ...
//                        LIBS quillmar::testsupport
//                        PROPERTIES FIXTURES_REQUIRED real_servers)
// (the CMake variable QUILLMAR_REAL_SERVERS_FIXTURE holds the name). ctest then runs the
// setup before and the stop after. Running such a test binary by hand needs the servers up:
//     tests/support/real_servers_setup.sh <build>/real-servers      (and _stop.sh afterwards)
//
// The servers' folder is <build>/real-servers; setup writes servers.env there and the test
// reads it through real_servers(). Files put into docroot are served by all three nginx
// servers at "/<relative path>" (byte ranges, ETag and Last-Modified as nginx makes them).
// Tests running in parallel share the docroot: use names unique to the test.
//
// Any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::test {

inline constexpr std::string_view kRealServersFixture = "real_servers";

struct RealServers {
    std::string host;                   // "127.0.0.1"
    std::uint16_t http_port = 0;        // nginx, plain HTTP
    std::uint16_t https_port = 0;       // nginx, TLS; certificate for localhost and 127.0.0.1
    std::uint16_t throttled_port = 0;   // nginx, plain HTTP, each connection at 4 MiB/s
    std::uint16_t socks5_port = 0;      // microsocks, no authentication
    std::uint16_t http_proxy_port = 0;  // tinyproxy
    std::filesystem::path ca_file;      // PEM of the test CA that signed the server certificate
    std::filesystem::path docroot;      // folder served by nginx; tests write files into it
    std::filesystem::path root;         // the servers' folder (logs, configs)

    // "http://127.0.0.1:<http_port>" + path; path starts with '/'.
    std::string http_url(std::string_view path) const;
    // "https://127.0.0.1:<https_port>" + path (the certificate also names "localhost").
    std::string https_url(std::string_view path) const;
    // "http://127.0.0.1:<throttled_port>" + path
    std::string throttled_url(std::string_view path) const;
    // "socks5h://127.0.0.1:<socks5_port>" (name resolved by the proxy); socks5_url() likewise
    // with "socks5://".
    std::string socks5h_url() const;
    std::string socks5_url() const;
    // "http://127.0.0.1:<http_proxy_port>"
    std::string http_proxy_url() const;

    // Writes `data` to docroot/relative (creating folders) and returns the URL path
    // ("/" + relative). Throws std::runtime_error on an I/O error.
    std::string put_file(std::string_view relative, std::string_view data) const;
    // Writes the generated resource (content.hpp) of `size` bytes from `seed` into
    // docroot/relative; returns the URL path. Skips the write when a file of that size from
    // the same seed is already there (kept across runs for large benchmark files).
    std::string put_generated(std::string_view relative, std::uint64_t seed,
                              std::uint64_t size) const;
};

// The running servers, read once from servers.env. Throws std::runtime_error with a hint
// when the file is missing (the fixture did not run) or incomplete.
const RealServers& real_servers();

}  // namespace quillmar::test
