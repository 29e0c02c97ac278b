#include "core/hls/hls_state.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "core/download/part_file.hpp"
#include "core/download/side_files.hpp"
#include "core/download/task_state.hpp"
#include "core/hls/hls_download.hpp"

namespace quillmar::core::hls {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::array<const char*, 5> kMembers = {"hls_version", "url", "segments", "done", "bytes"};

std::optional<std::uint64_t> read_count(const json& value) {
    if (!value.is_number_unsigned()) {
        // A non-negative integer parsed from text is always number_unsigned; negative,
        // fractional and out-of-range numbers are not.
        return std::nullopt;
    }
    return value.get<std::uint64_t>();
}

std::optional<HlsState> from_values(const json& version, const json& url, const json& segments,
                                    const json& done, const json& bytes) {
    HlsState state;
    const auto v = read_count(version);
    if (!v || *v > UINT32_MAX || !url.is_string())
        return std::nullopt;
    const auto s = read_count(segments);
    const auto d = read_count(done);
    const auto b = read_count(bytes);
    if (!s || !d || !b)
        return std::nullopt;
    state.hls_version = static_cast<std::uint32_t>(*v);
    state.url = url.get<std::string>();
    state.segments = *s;
    state.done = *d;
    state.bytes = *b;
    return state;
}

std::optional<AesIv> iv_of(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    const auto bytes = base::from_hex(value.get_ref<const std::string&>());
    AesIv iv{};
    if (!bytes || bytes->size() != iv.size())
        return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), iv.begin());
    return iv;
}

}  // namespace

std::string hls_state_text(const HlsState& state) {
    ordered_json record;
    record["hls_version"] = state.hls_version;
    record["url"] = state.url;
    record["segments"] = state.segments;
    record["done"] = state.done;
    record["bytes"] = state.bytes;
    if (state.owner)
        record["owner"] = *state.owner;
    if (state.partial > 0) {
        record["partial"] = state.partial;
        record["partial_section"] = state.partial_section;
        if (state.partial_iv)
            record["partial_iv"] = base::to_hex(*state.partial_iv);
    }
    if (state.part)
        record["part"] = {{"device", state.part->device}, {"inode", state.part->inode}};
    // A link with broken UTF-8 is stored with replacement characters rather than failing:
    // the member is informational only.
    return record.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<HlsState> parse_hls_state(std::string_view text) {
    // nlohmann's lexer takes a NUL byte for the end of the input; no JSON text holds one.
    if (text.find('\0') != text.npos)
        return std::nullopt;
    // nlohmann keeps the last of two equal member names; a repeated member must refuse the
    // record, so the members of the outer object are watched while parsing.
    std::set<std::string> seen;
    bool duplicate = false;
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 &&
            !seen.insert(parsed.get<std::string>()).second) {
            duplicate = true;
        }
        return true;
    };
    json value;
    try {
        value = json::parse(text.begin(), text.end(), watch);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (duplicate)
        return std::nullopt;
    if (value.is_array()) {
        if (value.size() != kMembers.size())
            return std::nullopt;
        return from_values(value[0], value[1], value[2], value[3], value[4]);
    }
    if (!value.is_object())
        return std::nullopt;
    for (const char* member : kMembers) {
        if (!value.contains(member))
            return std::nullopt;
    }
    auto state = from_values(value["hls_version"], value["url"], value["segments"], value["done"],
                             value["bytes"]);
    if (state && value.contains("owner")) {
        const auto owner = read_count(value["owner"]);
        if (!owner || *owner > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        state->owner = static_cast<std::int64_t>(*owner);
    }
    if (state && value.contains("partial")) {
        const auto partial = read_count(value["partial"]);
        const auto section = value.contains("partial_section")
                                 ? read_count(value["partial_section"])
                                 : std::optional<std::uint64_t>(0);
        if (!partial || !section || *section > *partial)
            return std::nullopt;
        state->partial = *partial;
        state->partial_section = *section;
        if (value.contains("partial_iv")) {
            state->partial_iv = iv_of(value["partial_iv"]);
            if (!state->partial_iv)
                return std::nullopt;
        }
    }
    if (state && value.contains("part")) {
        state->part = recorded_part_file(text);
        if (!state->part)
            return std::nullopt;
    }
    return state;
}

std::expected<void, DownloadError> write_hls_state(const HlsState& state,
                                                   const std::filesystem::path& path) {
    return replace_state_file(path, hls_state_text(state));
}

std::expected<void, DownloadError> save_hls_state(
    std::string_view link, std::uint64_t segments, const std::filesystem::path& path,
    std::uint64_t done, std::uint64_t bytes, std::optional<std::int64_t> owner,
    std::uint64_t partial, std::uint64_t partial_section, std::optional<AesIv> partial_iv) {
    return write_hls_state(HlsState{1, std::string(link), segments, done, bytes, owner, partial,
                                    partial_section, partial_iv},
                           path);
}

std::optional<HlsState> load_hls_state(const std::filesystem::path& path) {
    // Any problem reading the record means there is none to use.
    const auto text = read_whole_file(path);
    if (!text || !*text)
        return std::nullopt;
    return parse_hls_state(**text);
}

std::expected<void, DownloadError> save_hls_state_at(
    std::string_view link, std::uint64_t segments, const base::HeldFolder& folder,
    const std::string& name, std::uint64_t done, std::uint64_t bytes,
    std::optional<std::int64_t> owner, std::uint64_t partial, std::uint64_t partial_section,
    std::optional<AesIv> partial_iv, std::optional<base::FileId> part) {
    return replace_state_file_at(
        folder, name,
        hls_state_text(HlsState{1, std::string(link), segments, done, bytes, owner, partial,
                                partial_section, partial_iv, part}));
}

std::optional<HlsState> load_hls_state_at(const base::HeldFolder& folder, const std::string& name) {
    const auto text = read_whole_file_at(folder, name);
    if (!text || !*text)
        return std::nullopt;
    return parse_hls_state(**text);
}

bool hls_state_fits(const HlsState& state, std::uint64_t length) {
    return state.hls_version == 1 && state.done <= state.segments && length >= state.bytes &&
           state.bytes >= state.done && (state.done > 0 || state.bytes == 0);
}

bool hls_partial_fits(const HlsState& state, std::uint64_t length) {
    return state.partial > state.partial_section && state.done < state.segments &&
           length - state.bytes >= state.partial &&
           (!state.partial_iv || (state.partial - state.partial_section) % 16 == 0);
}

std::optional<KeptBytes> kept_hls_bytes_at(const base::HeldFolder& folder, const std::string& name,
                                           std::int64_t owner) {
    const std::string state_name = state_name_of(name);
    if (!state_file_ours_at(folder, state_name, SideFileClaim{owner, true}))
        return std::nullopt;
    const auto state = load_hls_state_at(folder, state_name);
    const auto length = file_size_at(folder, part_name_of(name));
    if (!state || !length || !hls_state_fits(*state, *length))
        return std::nullopt;
    KeptBytes kept{state->bytes, estimate_hls_total(state->bytes, state->done, state->segments)};
    if (hls_partial_fits(*state, *length))
        kept.downloaded += state->partial;
    return kept;
}

}  // namespace quillmar::core::hls
