#pragma once
// yt-dlp's own updater ("-U"), run in the background for the copy in the tools folder at most
// once in three days (the marker file "yt-dlp.checked" dates the last attempt). A yt-dlp found
// on the search path is never touched.
//
// A task of its own on the engine runtime; it reports nothing and outlives the probe that
// started it. At most one update runs in the process at a time.
#include <filesystem>

#include <asio/awaitable.hpp>

#include "core/async/clock.hpp"

namespace quillmar::engine::ytdlp {

inline constexpr auto kSelfUpdatePeriod = std::chrono::hours(72);
inline constexpr auto kSelfUpdateTimeLimit = std::chrono::seconds(120);

// base / "tools" / "yt-dlp.checked".
std::filesystem::path self_update_marker(const std::filesystem::path& base);

// True when the marker was written less than the period before `now` (and not after it).
bool self_update_is_recent(const std::filesystem::path& marker, core::SystemTime now);

asio::awaitable<void> ytdlp_self_update(std::filesystem::path base);

}  // namespace quillmar::engine::ytdlp
