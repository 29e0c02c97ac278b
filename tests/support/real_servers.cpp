/*
 * Reads the key=value file named at build time by QUILLMAR_REAL_SERVERS_ENV into one RealServers,
 * then builds URLs from its host and ports and writes test files into its docroot. load() turns
 * each required key into a field and throws on a missing or empty value or a bad port.
 * real_servers() keeps the result in a function-local static, so the file is read on the first
 * call only; a throw leaves the static unset and the next call tries again. Each write goes to a
 * pid-suffixed file beside the target and is renamed into place.
 */
#include "tests/support/real_servers.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "tests/support/content.hpp"

#ifndef QUILLMAR_REAL_SERVERS_ENV
#error "QUILLMAR_REAL_SERVERS_ENV must name the servers.env file written by the fixture setup"
#endif

namespace quillmar::test {
namespace {

std::map<std::string, std::string> read_env(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        // The message names the fixture and the setup script with this file's folder, so a test
        // run by hand tells how to start the servers.
        throw std::runtime_error(
            fmt::format("{} is missing: the real servers are not running. Run the test through "
                        "ctest (fixture \"{}\"), or start them with "
                        "tests/support/real_servers_setup.sh {}",
                        path.string(), kRealServersFixture, path.parent_path().string()));
    }
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        // Blank lines, '#' lines and lines without '=' are skipped. The key is everything before
        // the first '=' and the value is the rest, so a value may contain '='. Nothing is trimmed,
        // and a repeated key keeps its last value.
        if (line.empty() || line.front() == '#' || equals == std::string::npos) {
            continue;
        }
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::string required(const std::map<std::string, std::string>& values, const std::string& key,
                     const std::filesystem::path& file) {
    const auto it = values.find(key);
    // An empty value counts the same as a missing key.
    if (it == values.end() || it->second.empty()) {
        throw std::runtime_error(fmt::format("{} has no {}", file.string(), key));
    }
    return it->second;
}

std::uint16_t port_of(const std::map<std::string, std::string>& values, const std::string& key,
                      const std::filesystem::path& file) {
    const std::string text = required(values, key, file);
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be decimal digits giving 1..65535, so "8080x", " 80", "-1", "0" and
    // "70000" all throw.
    if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 65535) {
        throw std::runtime_error(fmt::format("{}: {} is not a port: {}", file.string(), key, text));
    }
    return static_cast<std::uint16_t>(value);
}

RealServers load() {
    const std::filesystem::path file(QUILLMAR_REAL_SERVERS_ENV);
    const auto values = read_env(file);
    RealServers s;
    s.host = required(values, "HOST", file);
    s.http_port = port_of(values, "HTTP_PORT", file);
    s.https_port = port_of(values, "HTTPS_PORT", file);
    s.throttled_port = port_of(values, "THROTTLED_PORT", file);
    s.socks5_port = port_of(values, "SOCKS5_PORT", file);
    s.http_proxy_port = port_of(values, "HTTP_PROXY_PORT", file);
    s.ca_file = required(values, "CA_FILE", file);
    s.docroot = required(values, "DOCROOT", file);
    s.root = required(values, "ROOT", file);
    return s;
}

std::filesystem::path docroot_path(const RealServers& s, std::string_view relative) {
    std::filesystem::path rel(relative);
    // Empty and absolute names and any ".." part are refused. Parent folders are created here,
    // before anything is written.
    if (rel.empty() || rel.is_absolute()) {
        throw std::runtime_error("docroot file name must be relative: " + std::string(relative));
    }
    for (const auto& part : rel) {
        if (part == "..") {
            throw std::runtime_error("docroot file name climbs out: " + std::string(relative));
        }
    }
    auto path = s.docroot / rel;
    std::filesystem::create_directories(path.parent_path());
    return path;
}

// The relative name is appended without escaping, so "a/b.bin" gives "/a/b.bin".
std::string url_path(std::string_view relative) {
    std::string out = "/";
    out.append(relative);
    return out;
}

// Partly written files would be served by nginx while being written: write beside, rename.
void publish(const std::filesystem::path& temporary, const std::filesystem::path& path) {
    std::error_code ec;
    // On failure the temporary is removed so no ".part-" file stays in the served folder.
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        throw std::runtime_error("cannot publish " + path.string());
    }
}

}  // namespace

std::string RealServers::http_url(std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, http_port, path);
}
std::string RealServers::https_url(std::string_view path) const {
    return fmt::format("https://{}:{}{}", host, https_port, path);
}
std::string RealServers::throttled_url(std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, throttled_port, path);
}
std::string RealServers::socks5h_url() const {
    return fmt::format("socks5h://{}:{}", host, socks5_port);
}
std::string RealServers::socks5_url() const {
    return fmt::format("socks5://{}:{}", host, socks5_port);
}
std::string RealServers::http_proxy_url() const {
    return fmt::format("http://{}:{}", host, http_proxy_port);
}

std::string RealServers::put_file(std::string_view relative, std::string_view data) const {
    const auto path = docroot_path(*this, relative);
    auto temporary = path;
    // The pid suffix keeps test programs running at once from writing the same temporary file.
    temporary += fmt::format(".part-{}", ::getpid());
    write_file(temporary, data);
    publish(temporary, path);
    return url_path(relative);
}

std::string RealServers::put_generated(std::string_view relative, std::uint64_t seed,
                                       std::uint64_t size) const {
    const auto path = docroot_path(*this, relative);
    std::error_code ec;
    // An existing file is reused only when it is a regular file of exactly `size` bytes. An error
    // from either call leads to a rewrite.
    if (std::filesystem::is_regular_file(path, ec) &&
        std::filesystem::file_size(path, ec) == size && !ec) {
        // Same size: compare a few bytes spread over the file to tell the seed.
        std::ifstream in(path, std::ios::binary);
        bool same = static_cast<bool>(in);
        for (int i = 0; same && size > 0 && i < 16; ++i) {
            // Samples 16 offsets: i * (size / 16) for i = 0..14, and the last byte for i = 15. For
            // size 1000, size / 16 is 62, giving 0, 62, ..., 868 and 999. A size of 0 skips the
            // loop, so an existing empty file always counts as the same.
            const std::uint64_t at = i == 15 ? size - 1 : size / 16 * static_cast<std::uint64_t>(i);
            in.seekg(static_cast<std::streamoff>(at));
            char c = 0;
            // A short read or any differing byte ends the loop and forces a rewrite.
            same = static_cast<bool>(in.get(c)) &&
                   static_cast<std::uint8_t>(c) == content_byte(seed, at);
        }
        if (same) {
            return url_path(relative);
        }
    }
    auto temporary = path;
    temporary += fmt::format(".part-{}", ::getpid());
    write_content_file(temporary, seed, size);
    publish(temporary, path);
    return url_path(relative);
}

const RealServers& real_servers() {
    // A function-local static is initialised once, even when several threads make the first call
    // at the same time.
    static const RealServers servers = load();
    return servers;
}

}  // namespace quillmar::test
