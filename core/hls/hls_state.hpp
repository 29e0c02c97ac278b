#pragma once
// The resume record of an HLS download, kept as JSON in the download's state side file: how
// many segments the partial-data file holds completely and how long that valid prefix is.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/held_folder.hpp"
#include "base/private_folder.hpp"
#include "core/download/kept_bytes.hpp"
#include "core/errors/download_error.hpp"
#include "core/hls/aes128.hpp"

namespace quillmar::core::hls {

struct HlsState {
    std::uint32_t hls_version = 1;
    std::string url;             // the link as given; informational, never compared
    std::uint64_t segments = 0;  // segment count of the media playlist
    std::uint64_t done = 0;      // segments completely in the partial-data file
    std::uint64_t bytes = 0;     // length of the valid prefix of the partial-data file
    // The engine download the record belongs to; written only when known.
    std::optional<std::int64_t> owner = {};
    // Bytes past `bytes` that the file holds of segment `done`, kept so that a stream stopped
    // more often than a segment takes still gets ahead: its initialisation section when it
    // brings a new one (`partial_section` bytes), then the first bytes of its body. Written only
    // when there are some.
    std::uint64_t partial = 0;
    std::uint64_t partial_section = 0;
    // When segment `done` is encrypted: the cipher block before the first byte not kept, the IV
    // of the rest. A part of an encrypted segment without it is not kept.
    std::optional<AesIv> partial_iv = {};
    // The partial-data file the record describes (see TaskState::part); written when known.
    std::optional<base::FileId> part = {};
    bool operator==(const HlsState&) const = default;
};

// The file text: an indented object with the five members in order (then "owner" when the
// record has one, "partial" and "partial_section" when it keeps part of a segment, and
// "partial_iv" as 32 hex digits when that segment is encrypted), no final line break.
std::string hls_state_text(const HlsState& state);

// The record in `text` (object with members in any order, or an array of the five values),
// or nothing when it is not a valid record.
std::optional<HlsState> parse_hls_state(std::string_view text);

// Writes the record to a new temporary file beside `path` (replace_state_file), then renames it
// over `path`.
std::expected<void, DownloadError> write_hls_state(const HlsState& state,
                                                   const std::filesystem::path& path);

// write_hls_state of a version-1 record built from the arguments.
std::expected<void, DownloadError> save_hls_state(std::string_view link, std::uint64_t segments,
                                                  const std::filesystem::path& path,
                                                  std::uint64_t done, std::uint64_t bytes,
                                                  std::optional<std::int64_t> owner = {},
                                                  std::uint64_t partial = 0,
                                                  std::uint64_t partial_section = 0,
                                                  std::optional<AesIv> partial_iv = {});

// The stored record, or nothing when the file is missing, unreadable or not a valid record.
std::optional<HlsState> load_hls_state(const std::filesystem::path& path);

// The same for `name` in a held folder.
std::expected<void, DownloadError> save_hls_state_at(
    std::string_view link, std::uint64_t segments, const base::HeldFolder& folder,
    const std::string& name, std::uint64_t done, std::uint64_t bytes,
    std::optional<std::int64_t> owner = {}, std::uint64_t partial = 0,
    std::uint64_t partial_section = 0, std::optional<AesIv> partial_iv = {},
    std::optional<base::FileId> part = {});
std::optional<HlsState> load_hls_state_at(const base::HeldFolder& folder, const std::string& name);

// Whether a version-1 record's counts agree with each other and a partial-data file of `length`
// bytes holds everything it counts: every segment it counts added at least one byte, and no
// bytes are counted without a segment.
bool hls_state_fits(const HlsState& state, std::uint64_t length);
// Whether, in a record that fits, the part of segment `done` it keeps counts too: it has body
// bytes past its section, the file holds it, and with an IV it ends on a cipher block's end.
bool hls_partial_fits(const HlsState& state, std::uint64_t length);

// Of the HLS download of `name` in `folder`, engine download `owner`: the bytes of its record
// (the part of a segment with them) when the record is its own, consistent and the
// partial-data file holds them, with the estimated total; nothing otherwise. Whether the
// playlist still has as many segments is found out by the resume alone.
std::optional<KeptBytes> kept_hls_bytes_at(const base::HeldFolder& folder, const std::string& name,
                                           std::int64_t owner);

}  // namespace quillmar::core::hls
