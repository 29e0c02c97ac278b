/*
 * Forms and compares the folder and file texts the engine stores: separator normalization, clash
 * keys, path joining and extension appending, and recognition of the video tool's leftover files
 * and file stems. The functions are independent of one another. The unnamed helpers serve only
 * ytdlp_file_stem and is_ytdlp_leftover.
 */
#include "engine/files/path_rules.hpp"

#include "base/ascii.hpp"

#include "engine/files/unicode_text.hpp"

namespace quillmar::engine {
namespace {

// The last component of a stored name: both separators count.
std::string_view last_component(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    // Either separator ends the folder part, so "a\b/c.mp4" yields "c.mp4", and a name with
    // neither comes back whole.
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Position of the dot that starts the extension of a component, or npos when it has none.
std::size_t extension_dot(std::string_view component) {
    if (component == "..") {
        return std::string_view::npos;
    }
    const std::size_t dot = component.rfind('.');
    // A leading dot is not an extension: ".bashrc" keeps its whole text as its stem.
    if (dot == std::string_view::npos || dot == 0) {
        return std::string_view::npos;
    }
    return dot;
}

using base::is_ascii_alnum;
using base::is_ascii_digit;

// "f137.mp4", "f251-drc.webm": 'f', a digit, letters/digits/'-', one '.', a non-empty rest.
bool is_format_part(std::string_view rest) {
    if (rest.size() < 2 || rest[0] != 'f' || !is_ascii_digit(rest[1])) {
        return false;
    }
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot < 2) {
        return false;
    }
    // Starts at 1 so the digit already checked is read again with the rest: for "f251-drc.webm"
    // the dot is at 8, the characters "251-drc" pass, and "webm" is the rest.
    for (std::size_t i = 1; i < dot; ++i) {
        if (!is_ascii_alnum(rest[i]) && rest[i] != '-') {
            return false;
        }
    }
    const std::string_view after = rest.substr(dot + 1);
    // The rest must hold exactly one dot, so "f137.mp4.part" is not a format part here.
    return !after.empty() && after.find('.') == std::string_view::npos;
}

}  // namespace

std::string normalize_path_separators(std::string_view text) {
    std::string out(trim_unicode_whitespace(text));
    for (char& c : out) {
        if (c == '/') {
            c = '\\';
        }
    }
    // "/" or "\" alone normalizes to an empty text.
    while (!out.empty() && out.back() == '\\') {
        out.pop_back();
    }
    // No case folding: folder names are case-sensitive here, so "Downloads" and "downloads" are
    // two folders, and a move between them must move the files.
    return out;
}

bool is_full_path(std::string_view folder) {
    return std::filesystem::path(folder).is_absolute();
}

bool same_path(std::string_view a, std::string_view b) {
    return normalize_path_separators(a) == normalize_path_separators(b);
}

std::string name_key(std::string_view folder_key, std::string_view name) {
    std::string key(folder_key);
    // The '\0' keeps folder and name apart, so folder "ab" with name "c" and folder "a" with name
    // "bc" give different keys.
    key += '\0';
    key += unicode_lower(name);
    return key;
}

bool exists_following_links(const std::filesystem::path& path) {
    std::error_code ec;
    [[maybe_unused]] const auto status = std::filesystem::status(path, ec);
    return !ec;
}

std::filesystem::path join_path(std::string_view folder, std::string_view name) {
    return std::filesystem::path(folder) / std::filesystem::path(name);
}

std::filesystem::path with_appended_extension(const std::filesystem::path& path,
                                              std::string_view extension) {
    std::filesystem::path out = path;
    out += extension;
    return out;
}

bool is_ytdlp_leftover(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) {
        return false;
    }
    const std::string_view rest = name.substr(prefix.size());
    // With prefix "x.", the name "x..part" leaves a rest of exactly 5 and counts.
    if (rest.size() >= 5 && (name.ends_with(".part") || name.ends_with(".ytdl"))) {
        return true;
    }
    return rest.find(".part-Frag") != std::string_view::npos || is_format_part(rest);
}

std::string ytdlp_file_stem(std::string_view file_name) {
    const std::string_view component = last_component(file_name);
    const std::size_t dot = extension_dot(component);
    const std::string_view stem =
        dot == std::string_view::npos ? component : component.substr(0, dot);
    // The stem is empty when the name ends in a separator, as "dir/".
    return stem.empty() ? std::string("video") : utf8_lossy(stem);
}

}  // namespace quillmar::engine
