#pragma once
// The update feed: a small JSON document naming the latest release, and what it means for
// this engine's version.
//
// Pure functions: any thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/records.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/update/version.hpp"

namespace quillmar::engine {

// A newer release as the UI shows it: the feed's version text without leading "v"/"V", the
// product page, and the installer when the feed names one.
using UpdateInfo = api::UpdateInfo;

struct Release {
    std::string version;
    std::optional<std::string> url;
};

struct Feed {
    std::optional<Release> windows;  // none: the feed names no release
};

// Reads the feed: {"windows": {"version": "1.2.0", "url": "..."} | null}, each object also
// accepted as an array of its members' values in that order. Other members are ignored, a
// member given twice is an error. Errors carry the reader's text with line and column.
std::expected<Feed, Error> read_update_feed(std::string_view body);

// The release of the feed when it is newer than `current`; none when there is none, when its
// version is not a version, or when it is not newer.
std::optional<UpdateInfo> newer_release(const Feed& feed, const Version& current,
                                        std::string_view page_url);

}  // namespace quillmar::engine
