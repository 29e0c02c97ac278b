#include "core/download/side_files.hpp"

#include "core/download/file_names.hpp"
#include "core/download/task_state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace quillmar::core {

namespace {

bool is_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

bool path_exists(const std::filesystem::path& path) {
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
    if (const auto recorded = read_state_owner(state_path)) {
        return recorded == claim.owner;
    }
    return !claim.owner || claim.own_name || claim.turned_name;
}

bool target_path_usable(const std::filesystem::path& path, const SideFileClaim& claim) {
    const auto state = state_path_of(path);
    if (path_exists(state)) {
        // A state file that is a link is nobody's own record.
        return !is_link(state) && state_file_ours(state, claim);
    }
    if (path_exists(path)) {
        return false;
    }
    return !path_exists(part_path_of(path));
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
    if (claim.own_name && !path_exists(wanted) && !path_exists(state)) {
        // Leftovers of this download's own run that ended before its first record was written
        // (a crash on the single-stream path, a first save that failed): nothing in them can be
        // resumed, and keeping them would push the download off its name for good. unlink
        // removes a link itself, never its target.
        ::unlink(part_path_of(wanted).c_str());
        ::unlink(append_extension(state, kTempSuffix).c_str());
    }
    // Only the download's own name is already reserved for it in the engine.
    auto usable = [&](const std::filesystem::path& path, const SideFileClaim& as) {
        return target_path_usable(path, as) &&
               (as.own_name || !claim_name || claim_name(path.filename().native()));
    };
    if (usable(wanted, claim)) {
        return wanted;
    }
    const SideFileClaim numbered{claim.owner, false, false};
    // No limit: some number up the line is always free.
    auto found = first_numbered(wanted, 1, UINT64_MAX, [&](const std::filesystem::path& path) {
        return usable(path, numbered);
    });
    return std::move(found->path);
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
