#include "core/download/side_files.hpp"

#include "core/download/file_names.hpp"
#include "core/download/task_state.hpp"

#include "base/part_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace quillmar::core {

namespace {

// Absent, or a regular file of this user: a name the download may use as its own.
bool free_or_own(const base::HeldFolder& folder, const std::string& name) {
    return !base::name_taken_at(folder.fd(), name) || base::is_own_file_at(folder.fd(), name);
}

// The folder of `path`, held, for the path versions below; nullopt when it cannot be opened.
std::optional<base::HeldFolder> folder_of(const std::filesystem::path& path) {
    auto folder =
        base::HeldFolder::open(path.has_parent_path() ? path.parent_path() : path.root_path());
    if (!folder) {
        return std::nullopt;
    }
    return std::move(*folder);
}

std::optional<std::int64_t> owner_in(const std::string& text) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto owner = value.find("owner");
    if (owner == value.end() || !owner->is_number_unsigned() ||
        owner->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return owner->get<std::int64_t>();
}

}  // namespace

bool name_taken(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::filesystem::path append_extension(const std::filesystem::path& path, std::string_view suffix) {
    std::string text = path.native();
    text.append(suffix);
    return std::filesystem::path(std::move(text));
}

std::optional<std::int64_t> read_state_owner(const std::filesystem::path& state_path) {
    const auto text = read_whole_file(state_path);
    if (!text || !*text) {
        return std::nullopt;
    }
    return owner_in(**text);
}

std::optional<std::int64_t> read_state_owner_at(const base::HeldFolder& folder,
                                                const std::string& state_name) {
    const auto text = read_whole_file_at(folder, state_name);
    if (!text || !*text) {
        return std::nullopt;
    }
    return owner_in(**text);
}

bool state_file_ours(const std::filesystem::path& state_path, const SideFileClaim& claim) {
    const auto folder = folder_of(state_path);
    return folder && state_file_ours_at(*folder, state_path.filename().native(), claim);
}

bool state_file_ours_at(const base::HeldFolder& folder, const std::string& state_name,
                        const SideFileClaim& claim) {
    if (!base::is_own_file_at(folder.fd(), state_name)) {
        return false;
    }
    if (const auto recorded = read_state_owner_at(folder, state_name)) {
        return recorded == claim.owner;
    }
    return !claim.owner || claim.own_name || claim.turned_name;
}

bool target_path_usable(const std::filesystem::path& path, const SideFileClaim& claim) {
    const auto folder = folder_of(path);
    // A folder that cannot be opened holds nothing the download could mistake for its own.
    return !folder || target_name_usable(*folder, path.filename().native(), claim);
}

bool target_name_usable(const base::HeldFolder& folder, const std::string& name,
                        const SideFileClaim& claim) {
    const int fd = folder.fd();
    const auto state = state_name_of(name);
    const auto part = part_name_of(name);
    if (base::name_taken_at(fd, state)) {
        // The record alone does not make the name ours: the files it describes must be too. A
        // final name someone took while the download finished does not take the bytes away
        // from their record: the finish picks a free name when there is one.
        return state_file_ours_at(folder, state, claim) && free_or_own(folder, part) &&
               (free_or_own(folder, name) || base::is_own_file_at(fd, part));
    }
    if (base::name_taken_at(fd, name)) {
        return false;
    }
    return !base::name_taken_at(fd, part);
}

NameParts split_file_name(std::string_view name) {
    if (name == "..") {
        return {std::string(name), {}, false};
    }
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {std::string(name), {}, false};
    }
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)), true};
}

std::string numbered_file_name(std::string_view name, std::uint64_t n) {
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    const auto parts = split_file_name(name);
    // The number must not push a long name past the limit: the stem gives way.
    if (parts.has_extension) {
        return fit_file_name(parts.stem, fmt::format(" ({}).{}", n, parts.extension));
    }
    return fit_file_name(parts.stem, fmt::format(" ({})", n));
}

std::filesystem::path prepare_side_files(const std::filesystem::path& wanted,
                                         const SideFileClaim& claim,
                                         const ClaimFileName& claim_name) {
    const auto folder = folder_of(wanted);
    if (!folder) {
        return wanted;
    }
    return wanted.parent_path() /
           prepare_side_files_at(*folder, wanted.filename().native(), claim, claim_name);
}

std::string prepare_side_files_at(const base::HeldFolder& folder, const std::string& wanted,
                                  const SideFileClaim& claim, const ClaimFileName& claim_name) {
    const int fd = folder.fd();
    if (claim.own_name && !base::name_taken_at(fd, wanted) &&
        !base::name_taken_at(fd, state_name_of(wanted))) {
        // Leftovers of this download's own run that ended before its first record was written
        // (a crash on the single-stream path, a first save that failed): nothing in them can be
        // resumed, and keeping them would push the download off its name for good. unlinkat
        // removes a link itself, never its target. What another user put there stays, and takes
        // the name.
        const auto part = part_name_of(wanted);
        struct stat st {};
        if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid == ::geteuid()) {
            ::unlinkat(fd, part.c_str(), 0);
        }
    }
    // Only the download's own name is already reserved for it in the engine.
    auto usable = [&](const std::string& name, const SideFileClaim& as) {
        return target_name_usable(folder, name, as) &&
               (as.own_name || !claim_name || claim_name(name));
    };
    auto chosen = [&]() -> std::string {
        if (usable(wanted, claim)) {
            return wanted;
        }
        const SideFileClaim numbered{claim.owner, false, false};
        // No limit: some number up the line is always free.
        auto found = first_numbered_name(
            wanted, 1, UINT64_MAX, [&](const std::string& name) { return usable(name, numbered); });
        return std::move(found->name);
    }();
    // No run of this download writes its record now: what a cut-short one left is stale.
    remove_state_temporaries_at(folder, state_name_of(chosen));
    return chosen;
}

std::optional<NumberedPath> first_numbered(
    const std::filesystem::path& wanted, std::uint64_t from, std::uint64_t limit,
    const std::function<bool(const std::filesystem::path&)>& usable) {
    const auto folder = wanted.parent_path();
    auto found =
        first_numbered_name(wanted.filename().native(), from, limit,
                            [&](const std::string& name) { return usable(folder / name); });
    if (!found) {
        return std::nullopt;
    }
    return NumberedPath{folder / found->name, found->n};
}

std::optional<NumberedName> first_numbered_name(
    const std::string& wanted, std::uint64_t from, std::uint64_t limit,
    const std::function<bool(const std::string&)>& usable) {
    for (std::uint64_t n = from; n <= limit; ++n) {
        auto candidate = numbered_file_name(wanted, n);
        if (usable(candidate)) {
            return NumberedName{std::move(candidate), n};
        }
        if (n == UINT64_MAX) {
            break;
        }
    }
    return std::nullopt;
}

}  // namespace quillmar::core
