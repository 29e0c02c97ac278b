#include "engine/files/move_files.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/rename_no_replace.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;

Error io_error(const std::error_code& ec) {
    return Error(os_error_text(ec));
}

}  // namespace

std::expected<void, Error> move_file(const fs::path& source, const fs::path& target) {
    // The check before is for the text; the rename itself never replaces a file that took the
    // name meanwhile.
    if (name_taken(target)) {
        return std::unexpected(Error(path_to_text(target) + " already exists"));
    }
    const auto renamed = base::rename_no_replace(source, target);
    if (renamed) {
        return {};
    }
    if (renamed.error() == std::errc::file_exists) {
        return std::unexpected(Error(path_to_text(target) + " already exists"));
    }
    // Usually EXDEV: the folders are on different file systems.
    std::error_code copy_error;
    fs::copy_file(source, target, fs::copy_options::none, copy_error);
    if (copy_error) {
        if (copy_error != std::errc::file_exists) {
            std::error_code ignored;
            fs::remove(target, ignored);  // never leave half a copy behind
        }
        return std::unexpected(io_error(copy_error).context("copying to " + path_to_text(target)));
    }
    std::error_code remove_error;
    if (!fs::remove(source, remove_error) && !remove_error) {
        remove_error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (remove_error) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return std::unexpected(io_error(remove_error).context("removing " + path_to_text(source)));
    }
    return {};
}

std::expected<void, Error> move_download_files(const fs::path& source, const fs::path& target,
                                               bool completed) {
    fs::path parent = target.parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        return std::unexpected(io_error(ec));
    }
    if (completed) {
        if (!exists_following_links(source)) {
            return {};
        }
        return move_file(source, target);
    }
    constexpr std::array<std::string_view, 2> kSideFiles{".qmpart", ".qmstate"};
    std::vector<std::string_view> moved;
    for (const std::string_view extension : kSideFiles) {
        const fs::path from = with_appended_extension(source, extension);
        const fs::path to = with_appended_extension(target, extension);
        if (!exists_following_links(from)) {
            continue;
        }
        auto result = move_file(from, to);
        if (!result) {
            for (const std::string_view done : moved) {
                // Best effort: if this fails as well, the error below still tells the person
                // that the move did not happen, and the record keeps the old folder.
                (void)move_file(with_appended_extension(target, done),
                                with_appended_extension(source, done));
            }
            return result;
        }
        moved.push_back(extension);
    }
    return {};
}

}  // namespace quillmar::engine
