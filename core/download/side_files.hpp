#pragma once
// The side files of an unfinished download and the choice of its final path.
//
// For a final path P: the partial-data file "P.qmpart" receives the bytes and becomes P when the
// download completes; the state file "P.qmstate" holds the resume record; a temporary file
// "P.qmstate.<random letters>" exists only while that record is being replaced. The suffix goes
// after the whole path text (video.mp4 -> video.mp4.qmpart).
//
// Folders are shared: another user who may write there can put anything under these names. A
// side file or finished file counts as the download's own only when it is a regular file of
// this process's user (base::is_own_file); anything else takes the name.
//
// Plain functions over the file system: any thread, blocking (short metadata calls).

#include "base/held_folder.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmar::core {

inline constexpr std::string_view kPartSuffix = ".qmpart";
inline constexpr std::string_view kStateSuffix = ".qmstate";
inline constexpr std::string_view kTempSuffix = ".tmp";
// Where the engine's conversion of a finished stream writes until it is known to be good.
inline constexpr std::string_view kRemuxSuffix = ".qmremux";

// Every suffix the program appends to a final path for a file of its own; the name cleaner
// keeps every download's name from ending in one.
inline constexpr std::array<std::string_view, 4> kSideFileSuffixes = {kPartSuffix, kStateSuffix,
                                                                      ".qmstate.tmp", kRemuxSuffix};
static_assert(kSideFileSuffixes[2].starts_with(kStateSuffix) &&
              kSideFileSuffixes[2].ends_with(kTempSuffix) &&
              kSideFileSuffixes[2].size() == kStateSuffix.size() + kTempSuffix.size());

// The path whose text is `path`'s text followed by `suffix`.
std::filesystem::path append_extension(const std::filesystem::path& path, std::string_view suffix);

inline std::filesystem::path part_path_of(const std::filesystem::path& final_path) {
    return append_extension(final_path, kPartSuffix);
}
inline std::filesystem::path state_path_of(const std::filesystem::path& final_path) {
    return append_extension(final_path, kStateSuffix);
}

// The same for a name in the download's folder: "video.mp4" -> "video.mp4.qmpart".
inline std::string part_name_of(const std::string& final_name) {
    return final_name + std::string(kPartSuffix);
}
inline std::string state_name_of(const std::string& final_name) {
    return final_name + std::string(kStateSuffix);
}

// Whether something holds the name `path`: its attributes can be read, links not followed (a
// dangling link takes its name too). For "does it lead anywhere", links followed, see
// engine::exists_following_links.
bool name_taken(const std::filesystem::path& path);

// Which download asks for a path, so that side files another download left there are never
// taken for its own.
struct SideFileClaim {
    // The download's id in the engine, recorded as "owner" in its state file; none for a run
    // outside the engine.
    std::optional<std::int64_t> owner;
    // The path's name is the one the download carries (the engine reserved it for this
    // download alone).
    bool own_name = false;
    // The path's name is the one the download's own name turns into once it sees what it
    // fetches (video.ts becoming video.mp4). An earlier version recorded that turn only at the
    // end, and its state files record no owner: one there is trusted as the download's own
    // when the engine grants it the name (no other download holds it).
    bool turned_name = false;
};

// The "owner" recorded in the state file at `state_path` (either kind of record); none when
// it records none, is missing or cannot be read.
std::optional<std::int64_t> read_state_owner(const std::filesystem::path& state_path);
std::optional<std::int64_t> read_state_owner_at(const base::HeldFolder& folder,
                                                const std::string& state_name);

// Whether the state file at `state_path` is the claiming download's own: it must be a regular
// file of this user, and one that records an owner is its own exactly when that owner is the
// claim's. One without (written by an earlier
// version, or unreadable) is trusted only under the download's own name or the name it turns
// into, or by a run outside the engine, which has no other downloads to mistake it for.
bool state_file_ours(const std::filesystem::path& state_path, const SideFileClaim& claim);
bool state_file_ours_at(const base::HeldFolder& folder, const std::string& state_name,
                        const SideFileClaim& claim);

// Whether a runner may save to `path`: when its state file exists, true exactly when that is the
// claim's own (its unfinished state), the partial-data file is absent or a regular file of this
// user, and `path` is absent or a regular file of this user or the partial-data file is there (a
// finished download whose name was taken keeps its bytes under its side files until a name is
// free: the final rename never replaces what holds the name); otherwise false when `path`
// exists; otherwise true exactly when its partial-data file does not exist (see name_taken).
bool target_path_usable(const std::filesystem::path& path, const SideFileClaim& claim = {});
bool target_name_usable(const base::HeldFolder& folder, const std::string& name,
                        const SideFileClaim& claim = {});

// Asks the engine to reserve a file name in the folder for this download (among its other
// downloads); false when the name is not free there.
using ClaimFileName = std::function<bool(const std::string& name)>;

// The final path for `wanted` (folder joined with the file name): `wanted` itself when usable,
// otherwise the first usable of "stem (1).ext", "stem (2).ext", ...
// `claim.own_name`: `wanted` is the name the download carries, so a partial-data file or
// temporary record of this user there without a state file is its own unresumable leftover: it
// is removed and the name kept. Temporary records a cut-short run left beside the chosen path's
// state file are removed too. Every other name is also passed to `claim_name`, when given, before
// it is used.
std::filesystem::path prepare_side_files(const std::filesystem::path& wanted,
                                         const SideFileClaim& claim = {},
                                         const ClaimFileName& claim_name = {});
// The same in a held folder, for the name `wanted`; gives the chosen name.
std::string prepare_side_files_at(const base::HeldFolder& folder, const std::string& wanted,
                                  const SideFileClaim& claim = {},
                                  const ClaimFileName& claim_name = {});

// Splits a file name at its last dot into stem and extension. A name whose only dot is its first
// character, and "..", have no extension (the whole name is the stem). `has_extension` tells
// "name." (empty extension) from "name".
struct NameParts {
    std::string stem;
    std::string extension;
    bool has_extension = false;
};
NameParts split_file_name(std::string_view name);

// "stem (n).ext" (or "stem (n)" without an extension) of the last component of `name` (the text
// after its last '/' or '\'), split as split_file_name, the stem shortened when the whole would
// pass kMaxNameBytes: "archive.tar.gz" -> "archive.tar (n).gz", ".bashrc" -> ".bashrc (n)".
std::string numbered_file_name(std::string_view name, std::uint64_t n);

// A numbered name beside `wanted` and its number.
struct NumberedPath {
    std::filesystem::path path;
    std::uint64_t n = 0;
};

// The first of numbered_file_name(wanted's name, n) for n = from, from + 1, ... up to `limit`
// (in `wanted`'s folder) that `usable` accepts; none when none up to `limit` does.
std::optional<NumberedPath> first_numbered(
    const std::filesystem::path& wanted, std::uint64_t from, std::uint64_t limit,
    const std::function<bool(const std::filesystem::path&)>& usable);

// The same over names alone: numbered_file_name(wanted, n).
struct NumberedName {
    std::string name;
    std::uint64_t n = 0;
};
std::optional<NumberedName> first_numbered_name(
    const std::string& wanted, std::uint64_t from, std::uint64_t limit,
    const std::function<bool(const std::string&)>& usable);

}  // namespace quillmar::core
