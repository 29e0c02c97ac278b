/*
 * Maps each engine API enum to the name the UI spells for it by indexing a fixed array with the
 * value's underlying number. Each valueName overload lists its names in the enum's value order and
 * hands them to nameIn. nameIn checks at compile time that there is one name per value and answers
 * an empty view for any number past the end.
 */
#include "app/src/api/records.hpp"

#include <array>

namespace quillmar::ui {
namespace {

template <class E, std::size_t N>
std::string_view nameIn(const std::array<std::string_view, N>& names, E value) {
    // Adding an enum value without adding its name, or the reverse, stops the build here, so names
    // can never shift against values.
    static_assert(N == static_cast<std::size_t>(wire::EnumInfo<E>::count));
    const auto index = static_cast<std::size_t>(value);
    // A value cast from a number outside the enum, such as 6 for Category's six names, yields an
    // empty view instead of reading past the array.
    return index < N ? names[index] : std::string_view{};
}

}  // namespace

std::string_view valueName(Category value) {
    static constexpr std::array<std::string_view, 6> names{"video",      "music",    "documents",
                                                           "compressed", "programs", "other"};
    return nameIn(names, value);
}

std::string_view valueName(ChecksumKind value) {
    static constexpr std::array<std::string_view, 3> names{"md5", "sha1", "sha256"};
    return nameIn(names, value);
}

std::string_view valueName(DownloadKind value) {
    static constexpr std::array<std::string_view, 3> names{"file", "hls", "ytdlp"};
    return nameIn(names, value);
}

std::string_view valueName(DownloadStatus value) {
    static constexpr std::array<std::string_view, 6> names{"queued",    "downloading", "paused",
                                                           "scheduled", "completed",   "failed"};
    return nameIn(names, value);
}

std::string_view valueName(IncomingKind value) {
    static constexpr std::array<std::string_view, 2> names{"showWindow", "download"};
    return nameIn(names, value);
}

std::string_view valueName(IncomingReply value) {
    static constexpr std::array<std::string_view, 3> names{"accepted", "cancelled", "useBrowser"};
    return nameIn(names, value);
}

std::string_view valueName(PowerAction value) {
    static constexpr std::array<std::string_view, 4> names{"nothing", "exitApp", "sleep",
                                                           "shutDown"};
    return nameIn(names, value);
}

std::string_view valueName(StartMode value) {
    static constexpr std::array<std::string_view, 3> names{"now", "paused", "scheduled"};
    return nameIn(names, value);
}

}  // namespace quillmar::ui
