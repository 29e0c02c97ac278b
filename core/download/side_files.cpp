#include "core/download/side_files.hpp"

#include "core/download/file_names.hpp"
#include "core/download/task_state.hpp"

#include "base/part_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace quillmar::core {

namespace {

// Absent, or a regular file of this user: a name the download may use as its own.
bool free_or_own(const std::filesystem::path& path) {
    return !name_taken(path) || base::is_own_file(path);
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
    const auto value = nlohmann::json::parse(**text, nullptr, false);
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

bool state_file_ours(const std::filesystem::path& state_path, const SideFileClaim& claim) {
    if (!base::is_own_file(state_path)) {
        return false;
    }
    if (const auto recorded = read_state_owner(state_path)) {
        return recorded == claim.owner;
    }
    return !claim.owner || claim.own_name || claim.turned_name;
}

bool target_path_usable(const std::filesystem::path& path, const SideFileClaim& claim) {
    const auto state = state_path_of(path);
    if (name_taken(state)) {
        // The record alone does not make the name ours: the files it describes must be too.
        return state_file_ours(state, claim) && free_or_own(path) &&
               free_or_own(part_path_of(path));
    }
    if (name_taken(path)) {
        return false;
    }
    return !name_taken(part_path_of(path));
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
    const auto state = state_path_of(wanted);
    if (claim.own_name && !name_taken(wanted) && !name_taken(state)) {
        // Leftovers of this download's own run that ended before its first record was written
        // (a crash on the single-stream path, a first save that failed): nothing in them can be
        // resumed, and keeping them would push the download off its name for good. unlink
        // removes a link itself, never its target. What another user put there stays, and takes
        // the name.
        const auto part = part_path_of(wanted);
        struct stat st {};
        if (::lstat(part.c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
            ::unlink(part.c_str());
        }
    }
    // Only the download's own name is already reserved for it in the engine.
    auto usable = [&](const std::filesystem::path& path, const SideFileClaim& as) {
        return target_path_usable(path, as) &&
               (as.own_name || !claim_name || claim_name(path.filename().native()));
    };
    auto chosen = [&]() -> std::filesystem::path {
        if (usable(wanted, claim)) {
            return wanted;
        }
        const SideFileClaim numbered{claim.owner, false, false};
        // No limit: some number up the line is always free.
        auto found = first_numbered(wanted, 1, UINT64_MAX, [&](const std::filesystem::path& path) {
            return usable(path, numbered);
        });
        return std::move(found->path);
    }();
    // No run of this download writes its record now: what a cut-short one left is stale.
    remove_state_temporaries(state_path_of(chosen));
    return chosen;
}

std::optional<NumberedPath> first_numbered(
    const std::filesystem::path& wanted, std::uint64_t from, std::uint64_t limit,
    const std::function<bool(const std::filesystem::path&)>& usable) {
    const auto folder = wanted.parent_path();
    const std::string name = wanted.filename().native();
    for (std::uint64_t n = from; n <= limit; ++n) {
        auto candidate = folder / numbered_file_name(name, n);
        if (usable(candidate)) {
            return NumberedPath{std::move(candidate), n};
        }
        if (n == UINT64_MAX) {
            break;
        }
    }
    return std::nullopt;
}

}  // namespace quillmar::core
