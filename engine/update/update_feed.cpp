/*
 * Turns a feed body into a Feed in two steps: json::parse builds a value tree, then read_feed and
 * read_release walk it, taking each struct either as an object with named members or as an array
 * of its members' values in order. Error texts follow one wording, with the position added by
 * json::at. newer_release then parses the release's version and returns it for display only when
 * it is strictly greater than the current one.
 */
#include "engine/update/update_feed.hpp"

#include <fmt/format.h>

#include "core/download/json_reader.hpp"

namespace quillmar::engine {
namespace {

namespace json = core::json;
using Type = json::Value::Type;

// Array form: exactly [version, url], where url may be null.
std::expected<Release, std::string> read_release(const json::Value& v) {
    if (v.type == Type::Array) {
        if (v.items.size() != 2) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct Release with 2 elements{}",
                            v.items.size(), json::at(v.end)));
        }
        auto version = json::as_string(v.items[0]);
        if (!version) {
            return std::unexpected(version.error());
        }
        auto url = json::as_optional_string(v.items[1]);
        if (!url) {
            return std::unexpected(url.error());
        }
        return Release{std::move(*version), std::move(*url)};
    }
    // Any type other than array or object is refused, naming what was found.
    if (v.type != Type::Object) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct Release{}",
                                           v.describe(), json::at(v.end)));
    }
    Release release;
    bool has_version = false;
    // Members other than "version" and "url" are skipped.
    for (const auto& [name, member] : v.members) {
        if (name == "version") {
            auto version = json::as_string(member);
            if (!version) {
                return std::unexpected(version.error());
            }
            release.version = std::move(*version);
            has_version = true;
        } else if (name == "url") {
            auto url = json::as_optional_string(member);
            if (!url) {
                return std::unexpected(url.error());
            }
            release.url = std::move(*url);
        }
    }
    // version is required; url stays empty when absent.
    if (!has_version) {
        return std::unexpected(fmt::format("missing field `version`{}", json::at(v.end)));
    }
    return release;
}

// null means no release, unlike a malformed one, which is an error.
std::expected<std::optional<Release>, std::string> read_optional_release(const json::Value& v) {
    if (v.type == Type::Null) {
        return std::optional<Release>();
    }
    auto release = read_release(v);
    if (!release) {
        return std::unexpected(release.error());
    }
    return std::optional<Release>(std::move(*release));
}

std::expected<Feed, std::string> read_feed(const json::Value& root) {
    // The array form of a Feed holds exactly one element, the windows release.
    if (root.type == Type::Array) {
        if (root.items.size() != 1) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct Feed with 1 element{}",
                            root.items.size(), json::at(root.end)));
        }
        auto windows = read_optional_release(root.items[0]);
        if (!windows) {
            return std::unexpected(windows.error());
        }
        return Feed{std::move(*windows)};
    }
    if (root.type != Type::Object) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct Feed{}",
                                           root.describe(), json::at(root.end)));
    }
    Feed feed;
    // Only "windows" is read; when it is absent feed.windows stays empty, so {"linux": ...} yields
    // no release.
    for (const auto& [name, member] : root.members) {
        if (name == "windows") {
            auto windows = read_optional_release(member);
            if (!windows) {
                return std::unexpected(windows.error());
            }
            feed.windows = std::move(*windows);
        }
    }
    return feed;
}

}  // namespace

std::expected<Feed, Error> read_update_feed(std::string_view body) {
    // Syntax errors from the parser already carry their own position.
    auto root = json::parse(body);
    if (!root) {
        return std::unexpected(Error(std::move(root.error())));
    }
    auto feed = read_feed(*root);
    if (!feed) {
        return std::unexpected(Error(std::move(feed.error())));
    }
    return std::move(*feed);
}

std::optional<UpdateInfo> newer_release(const Feed& feed, const Version& current,
                                        std::string_view page_url) {
    if (!feed.windows) {
        return std::nullopt;
    }
    const auto version = parse_version(feed.windows->version);
    // A version that does not parse, or one equal or older (e.g. "0.1.0+build.7" against 0.1.0),
    // gives none.
    if (!version || *version <= current) {
        return std::nullopt;
    }
    // The shown text only loses leading v/V, keeping suffixes such as "-beta.2" and any
    // surrounding spaces that parsing trimmed.
    std::string_view shown = feed.windows->version;
    while (!shown.empty() && (shown.front() == 'v' || shown.front() == 'V')) {
        shown.remove_prefix(1);
    }
    return UpdateInfo{std::string(shown), std::string(page_url), feed.windows->url};
}

}  // namespace quillmar::engine
