/*
 * Saves and restores a segmented download's resume record as JSON text. Writing serializes the
 * record with nlohmann's ordered_json, then writes it to a new file under a random name, flushes
 * it and renames it over the state file, so no torn file is left under the name. Reading turns the
 * text into a tree with the project's json reader, then into a TaskState through the file-local
 * readers, which accept an object form or a six-element array form. Each operation comes in a path
 * form and a held-folder form that works through the folder's descriptor. recorded_part_file reads
 * only the part identity and ignores the rest of the record.
 */
#include "core/download/task_state.hpp"

#include "core/download/json_reader.hpp"
#include "core/download/part_file.hpp"
#include "core/download/side_files.hpp"

#include "base/ascii.hpp"
#include "base/atomic_write.hpp"
#include "base/file_io.hpp"
#include "base/part_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace quillmar::core {

namespace {

using nlohmann::ordered_json;

// Wraps a reader's message as a State error, so every failure to read a record reaches callers as
// the same kind of DownloadError.
std::unexpected<DownloadError> state_error(std::string text) {
    return std::unexpected(DownloadError::state(std::move(text)));
}

// Accepts a segment as a three-element array [start, end, downloaded] or as an object whose three
// named members are all required and whose other members are skipped. Each message ends with
// json::at(v.end), the reader's position suffix.
std::expected<Segment, std::string> read_segment(const json::Value& v) {
    Segment seg;
    if (v.type == json::Value::Type::Array) {
        if (v.items.size() != 3) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct Segment with 3 elements{}",
                            v.items.size(), json::at(v.end)));
        }
        // All three values are converted first; the checks below then report the first failure in
        // the order start, end, downloaded.
        auto start = json::as_u64(v.items[0]);
        auto end = json::as_u64(v.items[1]);
        auto downloaded = json::as_u64(v.items[2]);
        if (!start)
            return std::unexpected(start.error());
        if (!end)
            return std::unexpected(end.error());
        if (!downloaded)
            return std::unexpected(downloaded.error());
        return Segment{*start, *end, *downloaded};
    }
    if (v.type != json::Value::Type::Object) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct Segment{}",
                                           v.describe(), json::at(v.end)));
    }
    // Presence is tracked apart from the values because 0 is a valid value for every field.
    bool has_start = false, has_end = false, has_downloaded = false;
    for (const auto& [name, member] : v.members) {
        // Points at the member to fill, so one conversion below serves all three names.
        std::uint64_t* field = nullptr;
        if (name == "start") {
            field = &seg.start;
            has_start = true;
        } else if (name == "end") {
            field = &seg.end;
            has_end = true;
        } else if (name == "downloaded") {
            field = &seg.downloaded;
            has_downloaded = true;
        } else {
            continue;
        }
        auto n = json::as_u64(member);
        if (!n)
            return std::unexpected(n.error());
        *field = *n;
    }
    // Only the first missing name in this order is reported: an object holding just "end" reports
    // `start`.
    const char* missing = !has_start        ? "start"
                          : !has_end        ? "end"
                          : !has_downloaded ? "downloaded"
                                            : nullptr;
    if (missing) {
        return std::unexpected(fmt::format("missing field `{}`{}", missing, json::at(v.end)));
    }
    return seg;
}

// Anything but an array is refused. An empty array gives an empty list, and the first bad segment
// fails the whole list.
std::expected<std::vector<Segment>, std::string> read_segments(const json::Value& v) {
    if (v.type != json::Value::Type::Array) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a sequence{}", v.describe(), json::at(v.end)));
    }
    std::vector<Segment> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        auto seg = read_segment(item);
        if (!seg)
            return std::unexpected(seg.error());
        out.push_back(*seg);
    }
    return out;
}

// Both device and inode are required, and other members are skipped.
std::expected<base::FileId, std::string> read_part(const json::Value& member) {
    if (member.type != json::Value::Type::Object) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct PartFile{}",
                                           member.describe(), json::at(member.end)));
    }
    base::FileId id;
    bool has_device = false, has_inode = false;
    for (const auto& [name, value] : member.members) {
        if (name == "device" || name == "inode") {
            auto v = json::as_u64(value);
            if (!v)
                return std::unexpected(v.error());
            (name == "device" ? id.device : id.inode) = *v;
            (name == "device" ? has_device : has_inode) = true;
        }
    }
    // When both are missing, the message names device. With device present but inode absent, it
    // names inode.
    if (!has_device || !has_inode) {
        return std::unexpected(fmt::format("missing field `{}`{}", has_device ? "inode" : "device",
                                           json::at(member.end)));
    }
    return id;
}

// The array form must hold exactly six values in the order version, url, size, etag,
// last_modified, segments, so it can carry neither owner nor part. In the object form, etag,
// last_modified, part and owner may be absent and then keep their defaults.
std::expected<TaskState, std::string> read_task_state(const json::Value& root) {
    TaskState state;
    if (root.type == json::Value::Type::Array) {
        if (root.items.size() != 6) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct TaskState with 6 elements{}",
                            root.items.size(), json::at(root.end)));
        }
        auto version = json::as_u32(root.items[0]);
        if (!version)
            return std::unexpected(version.error());
        auto url = json::as_string(root.items[1]);
        if (!url)
            return std::unexpected(url.error());
        auto size = json::as_u64(root.items[2]);
        if (!size)
            return std::unexpected(size.error());
        auto etag = json::as_optional_string(root.items[3]);
        if (!etag)
            return std::unexpected(etag.error());
        auto last_modified = json::as_optional_string(root.items[4]);
        if (!last_modified)
            return std::unexpected(last_modified.error());
        auto segments = read_segments(root.items[5]);
        if (!segments)
            return std::unexpected(segments.error());
        return TaskState{*version,         std::move(*url),           *size,
                         std::move(*etag), std::move(*last_modified), std::move(*segments)};
    }
    if (root.type != json::Value::Type::Object) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct TaskState{}",
                                           root.describe(), json::at(root.end)));
    }
    bool has_version = false, has_url = false, has_size = false, has_segments = false;
    for (const auto& [name, member] : root.members) {
        if (name == "version") {
            auto v = json::as_u32(member);
            if (!v)
                return std::unexpected(v.error());
            state.version = *v;
            has_version = true;
        } else if (name == "url") {
            auto v = json::as_string(member);
            if (!v)
                return std::unexpected(v.error());
            state.url = std::move(*v);
            has_url = true;
        } else if (name == "size") {
            auto v = json::as_u64(member);
            if (!v)
                return std::unexpected(v.error());
            state.size = *v;
            has_size = true;
        } else if (name == "etag") {
            auto v = json::as_optional_string(member);
            if (!v)
                return std::unexpected(v.error());
            state.etag = std::move(*v);
        } else if (name == "last_modified") {
            auto v = json::as_optional_string(member);
            if (!v)
                return std::unexpected(v.error());
            state.last_modified = std::move(*v);
        } else if (name == "segments") {
            auto v = read_segments(member);
            if (!v)
                return std::unexpected(v.error());
            state.segments = std::move(*v);
            has_segments = true;
        } else if (name == "part") {
            auto v = read_part(member);
            if (!v)
                return std::unexpected(v.error());
            state.part = *v;
        } else if (name == "owner") {
            auto v = json::as_u64(member);
            if (!v)
                return std::unexpected(v.error());
            // The owner is stored signed, so any value above the int64 maximum is refused. For
            // example, 9223372036854775807 is accepted and 9223372036854775808 is refused.
            if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected(
                    fmt::format("owner {} out of range{}", *v, json::at(member.end)));
            }
            state.owner = static_cast<std::int64_t>(*v);
        }
    }
    // The same first-missing rule as for segments: version, then url, size and segments.
    const char* missing = !has_version    ? "version"
                          : !has_url      ? "url"
                          : !has_size     ? "size"
                          : !has_segments ? "segments"
                                          : nullptr;
    if (missing) {
        return std::unexpected(fmt::format("missing field `{}`{}", missing, json::at(root.end)));
    }
    return state;
}

}  // namespace

// ordered_json keeps members in insertion order, so the text always lists version, url, size,
// etag, last_modified and segments, then owner and part only when set, indented by two spaces. Any
// nlohmann exception, such as dump meeting a string that is not valid UTF-8, becomes a State
// error.
std::expected<std::string, DownloadError> serialize_task_state(const TaskState& state) {
    try {
        ordered_json j;
        j["version"] = state.version;
        j["url"] = state.url;
        j["size"] = state.size;
        // An absent validator is written as an explicit null rather than left out, so the six base
        // members are always present.
        j["etag"] = state.etag ? ordered_json(*state.etag) : ordered_json(nullptr);
        j["last_modified"] =
            state.last_modified ? ordered_json(*state.last_modified) : ordered_json(nullptr);
        auto segments = ordered_json::array();
        for (const auto& s : state.segments) {
            ordered_json seg;
            seg["start"] = s.start;
            seg["end"] = s.end;
            seg["downloaded"] = s.downloaded;
            segments.push_back(std::move(seg));
        }
        j["segments"] = std::move(segments);
        if (state.owner) {
            j["owner"] = *state.owner;
        }
        if (state.part) {
            j["part"] = {{"device", state.part->device}, {"inode", state.part->inode}};
        }
        return j.dump(2);
    } catch (const std::exception& e) {
        return state_error(e.what());
    }
}

// Works in two stages, text to tree and then tree to record. Either stage's message becomes a
// State error unchanged.
std::expected<TaskState, DownloadError> parse_task_state(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree) {
        return state_error(std::move(tree.error()));
    }
    auto state = read_task_state(*tree);
    if (!state) {
        return state_error(std::move(state.error()));
    }
    return std::move(*state);
}

// A missing file is not an error: it yields an empty optional, so callers can tell "no state yet"
// from a failed read. Every other open or read failure is Io.
std::expected<std::optional<std::string>, DownloadError> read_whole_file(
    const std::filesystem::path& path) {
    auto file = base::open_own_file(path, O_RDONLY);
    if (!file) {
        if (file.error() == std::errc::no_such_file_or_directory) {
            return std::optional<std::string>();
        }
        return std::unexpected(file_error("reading", path, file.error()));
    }
    auto data = base::read_all(file->get());
    if (!data) {
        return std::unexpected(file_error("reading", path, data.error()));
    }
    return std::optional<std::string>(std::move(*data));
}

// Like read_whole_file, but `name` is opened relative to the held folder's descriptor. Error
// messages still name the folder's path joined with `name`.
std::expected<std::optional<std::string>, DownloadError> read_whole_file_at(
    const base::HeldFolder& folder, const std::string& name) {
    auto file = base::open_own_file_at(folder.fd(), name, O_RDONLY, 0);
    if (!file) {
        if (file.error() == std::errc::no_such_file_or_directory) {
            return std::optional<std::string>();
        }
        return std::unexpected(file_error("reading", folder.path_of(name), file.error()));
    }
    auto data = base::read_all(file->get());
    if (!data) {
        return std::unexpected(file_error("reading", folder.path_of(name), data.error()));
    }
    return std::optional<std::string>(std::move(*data));
}

namespace {

// As many random characters as a state file's name leaves room for within one name's 255 bytes
// (the download's name is capped so that at least three fit), at most 16.
std::size_t temporary_randomness(const std::filesystem::path& state_path) {
    // `used` counts the state file's name plus the dot. A 20-byte name leaves 234, clamped down to
    // 16. A 250-byte name leaves 4. A 253-byte name leaves 1, raised to the floor of 3, and a name
    // of 255 bytes or more also gives 3.
    const std::size_t used = state_path.filename().native().size() + 1;
    return std::clamp<std::size_t>(used < 255 ? 255 - used : 0, 3, 16);
}

}  // namespace

// Matches "<state name>.tmp", or "<state name>." followed by exactly
// temporary_randomness(state_path) ASCII letters or digits. For "a.qmstate", the name
// "a.qmstate.Xy3k9QwErT1zAb2c" (16 characters) matches, while "a.qmstate.bak" does not.
bool is_state_temporary(const std::filesystem::path& state_path, std::string_view name) {
    const std::string prefix = state_path.filename().native() + ".";
    if (!name.starts_with(prefix)) {
        return false;
    }
    const std::string_view rest = name.substr(prefix.size());
    // "tmp": the one fixed name earlier versions wrote through.
    return rest == kTempSuffix.substr(1) ||
           (rest.size() == temporary_randomness(state_path) &&
            std::all_of(rest.begin(), rest.end(), [](char c) { return base::is_ascii_alnum(c); }));
}

// Lists the state file's folder, or "." when the path has none, and stops quietly on a listing
// error. A name must also pass is_own_file before it is unlinked, and unlink failures are ignored.
void remove_state_temporaries(const std::filesystem::path& state_path) {
    std::error_code ec;
    const auto folder = state_path.parent_path();
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
         !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (is_state_temporary(state_path, path.filename().native()) && base::is_own_file(path)) {
            ::unlink(path.c_str());
        }
    }
}

// Uses the state file's name plus a dot as prefix, no suffix and temporary_randomness as the
// random length. The temporaries this write leaves behind are therefore exactly the names that
// is_state_temporary recognises.
std::expected<void, DownloadError> replace_state_file(const std::filesystem::path& path,
                                                      std::string_view data) {
    // The fixed temporary name of earlier versions, when one of ours is left there.
    if (const auto legacy = append_extension(path, kTempSuffix); base::is_own_file(legacy)) {
        ::unlink(legacy.c_str());
    }
    // Created only by us (O_EXCL, private until renamed), under a name nobody can take first.
    const base::AtomicWriteOptions options{
        .mode = 0600,
        .temporary_prefix = path.filename().native() + ".",
        .temporary_suffix = "",
        .random_length = temporary_randomness(path),
    };
    if (auto written = base::write_file_atomically(path, data, options); !written) {
        return std::unexpected(file_error("writing", path, written.error()));
    }
    return {};
}

// Lists the folder by opening "." through its own descriptor, so the listing and the removals act
// on the held folder rather than on whatever a path resolves to.
void remove_state_temporaries_at(const base::HeldFolder& folder, const std::string& state_name) {
    // A folder that cannot be listed keeps them; they do no harm but take room.
    auto opened = base::open_file_at(folder.fd(), ".", O_RDONLY | O_DIRECTORY);
    if (!opened) {
        return;
    }
    // release hands the descriptor over: after fdopendir succeeds, closedir closes it, so it is
    // closed by hand only when fdopendir fails.
    const int listing = opened->release();
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    const std::filesystem::path state_path(state_name);
    // Names are collected first and removed only after closedir, so the folder is not changed
    // while readdir walks it.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_state_temporary(state_path, entry->d_name) &&
            base::is_own_file_at(folder.fd(), entry->d_name)) {
            stale.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    for (const auto& name : stale) {
        ::unlinkat(folder.fd(), name.c_str(), 0);
    }
}

std::expected<void, DownloadError> replace_state_file_at(const base::HeldFolder& folder,
                                                         const std::string& name,
                                                         std::string_view data) {
    const int fd = folder.fd();
    auto fail = [&](std::error_code error) -> std::unexpected<DownloadError> {
        return std::unexpected(file_error("writing", folder.path_of(name), error));
    };
    // The fixed temporary name of earlier versions, when one of ours is left there.
    if (const auto legacy = name + std::string(kTempSuffix); base::is_own_file_at(fd, legacy)) {
        ::unlinkat(fd, legacy.c_str(), 0);
    }
    // Created only by us (O_EXCL, private until renamed), under a name nobody can take first.
    constexpr int kAttempts = 100;
    // `name` converts to a path here, so the random length matches what is_state_temporary expects
    // for this state file.
    const std::size_t randomness = temporary_randomness(name);
    std::string temporary;
    base::Fd file;
    // A clash with an existing name is retried with a fresh random name, up to 100 attempts. Any
    // other error, or the hundredth clash, is returned. O_EXCL and O_NOFOLLOW keep an existing
    // file or link at the name from being opened.
    for (int attempt = 0;; ++attempt) {
        temporary = name + "." + base::random_name_part(randomness);
        auto opened =
            base::open_file_at(fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (opened) {
            file = std::move(*opened);
            break;
        }
        if (opened.error() != std::errc::file_exists || attempt + 1 == kAttempts) {
            return fail(opened.error());
        }
    }
    // Every failure after creation closes the file and removes the temporary, so none is left
    // behind.
    auto drop = [&](std::error_code error) {
        file.reset();
        ::unlinkat(fd, temporary.c_str(), 0);
        return fail(error);
    };
    if (auto written = base::write_all(file.get(), data); !written) {
        return drop(written.error());
    }
    // The data reaches the disk before the rename. Otherwise a crash could leave the state name
    // pointing at an empty or partial file.
    if (::fsync(file.get()) != 0) {
        return drop(base::errno_code(errno));
    }
    // The error from close is checked too, since a failed close can mean lost data.
    if (const int error = file.close(); error != 0) {
        return drop(base::errno_code(error));
    }
    if (::renameat(fd, temporary.c_str(), fd, name.c_str()) != 0) {
        return drop(base::errno_code(errno));
    }
    // Syncing the folder makes the rename itself durable. By this point the temporary is already
    // renamed, so there is nothing to remove.
    if (auto error = folder.sync()) {
        return fail(error);
    }
    return {};
}

// When serialization fails, nothing on disk has been touched.
std::expected<void, DownloadError> write_task_state_at(const TaskState& state,
                                                       const base::HeldFolder& folder,
                                                       const std::string& name) {
    auto text = serialize_task_state(state);
    if (!text) {
        return std::unexpected(text.error());
    }
    return replace_state_file_at(folder, name, *text);
}

namespace {

// The record a file's text holds; none for a file that is not there.
std::expected<std::optional<TaskState>, DownloadError> task_state_of(
    std::expected<std::optional<std::string>, DownloadError> text) {
    // Read errors pass through unchanged, a missing file gives an empty optional, and text that is
    // not a valid record becomes a State error.
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!*text) {
        return std::optional<TaskState>();
    }
    auto state = parse_task_state(**text);
    if (!state) {
        return std::unexpected(state.error());
    }
    return std::optional<TaskState>(std::move(*state));
}

}  // namespace

// A lenient read that looks only at "part" and ignores the rest, so records that parse_task_state
// would refuse still yield their identity. Text holding a NUL byte, or any parse failure, gives
// none.
std::optional<base::FileId> recorded_part_file(std::string_view text) {
    if (text.find('\0') != text.npos) {
        return std::nullopt;
    }
    try {
        const auto record = nlohmann::json::parse(text.begin(), text.end());
        if (!record.is_object() || !record.contains("part")) {
            return std::nullopt;
        }
        const auto& part = record["part"];
        // Both values must be unsigned JSON integers; a string, a negative number or a fraction
        // gives none rather than an error.
        if (!part.is_object() || !part.contains("device") || !part.contains("inode") ||
            !part["device"].is_number_unsigned() || !part["inode"].is_number_unsigned()) {
            return std::nullopt;
        }
        return base::FileId{part["device"].get<std::uint64_t>(),
                            part["inode"].get<std::uint64_t>()};
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// `found` is true whenever a file was read, even one that records no part. A missing file and a
// read error both leave it false and give none.
std::optional<base::FileId> recorded_part_file_at(const base::HeldFolder& folder,
                                                  const std::string& name, bool* found) {
    const auto text = read_whole_file_at(folder, name);
    if (found != nullptr) {
        *found = text && *text;
    }
    if (!text || !*text) {
        return std::nullopt;
    }
    return recorded_part_file(**text);
}

std::expected<std::optional<TaskState>, DownloadError> load_task_state_at(
    const base::HeldFolder& folder, const std::string& name) {
    return task_state_of(read_whole_file_at(folder, name));
}

// Serializes first and returns before touching the disk when that fails. It then writes through
// replace_state_file.
std::expected<void, DownloadError> write_task_state(const TaskState& state,
                                                    const std::filesystem::path& path) {
    auto text = serialize_task_state(state);
    if (!text) {
        return std::unexpected(text.error());
    }
    return replace_state_file(path, *text);
}

// No version check is made: a record with any version loads as it is.
std::expected<std::optional<TaskState>, DownloadError> load_task_state(
    const std::filesystem::path& path) {
    return task_state_of(read_whole_file(path));
}

}  // namespace quillmar::core
