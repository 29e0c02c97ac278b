/*
 * Builds a download's file name from a Content-Disposition value, else from the URL's last path
 * segment, and passes it through sanitize_file_name. sanitize_file_name strips the path and marks
 * that reorder shown text, and replaces forbidden characters. It then trims, cuts to 200
 * characters and prefixes reserved device stems. It caps the bytes through cap_file_name and
 * fit_file_name, and disarms side-file suffixes last. join_inside separately rejects names that
 * would leave their folder.
 */
#include "core/download/file_names.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/url/url.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace quillmar::core {

namespace {

constexpr std::size_t kMaxNameChars = 200;

// Marks that reorder the text around them when it is shown: "invoice\u202Efdp.exe" reads as
// "invoiceexe.pdf", so a name keeps none of them (the whole set of bidirectional controls).
bool is_direction_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// A finished file must never pass for another download's side file, which that download
// removes or overwrites as its own: "x.qmpart" becomes "x_qmpart", "clip.ts.qmremux"
// "clip.ts_qmremux". Letters compared without case, as some file systems compare them.
void disarm_side_file_suffix(std::string& name) {
    // Only one suffix is disarmed: its first character becomes '_' in place, so the length stays
    // the same.
    for (const std::string_view suffix : kSideFileSuffixes) {
        if (name.size() > suffix.size() &&
            base::ascii_iequals(std::string_view(name).substr(name.size() - suffix.size()),
                                suffix)) {
            name[name.size() - suffix.size()] = '_';
            return;
        }
    }
}

bool is_reserved_stem(std::string_view stem) {
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (auto r : plain) {
        if (base::ascii_iequals(stem, r))
            return true;
    }
    // Only COM1 to COM9 and LPT1 to LPT9 count: "COM0" and "COM10" are not reserved.
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
        const auto head = stem.substr(0, 3);
        return base::ascii_iequals(head, "COM") || base::ascii_iequals(head, "LPT");
    }
    return false;
}

struct Parameter {
    std::string name;  // lower case
    std::string value;
};

// After the last part, pos goes one past the end, which ends the loop. Parts without '=', such as
// a leading "attachment", are skipped. Every quote at either end of a value is stripped: in
// "attachment; filename=\"a.pdf\"" only name "filename" with value a.pdf is kept.
std::vector<Parameter> disposition_parameters(std::string_view value) {
    std::vector<Parameter> out;
    std::size_t pos = 0;
    while (pos <= value.size()) {
        const auto semi = value.find(';', pos);
        const auto part =
            value.substr(pos, semi == std::string_view::npos ? value.npos : semi - pos);
        pos = semi == std::string_view::npos ? value.size() + 1 : semi + 1;
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        Parameter p;
        p.name = base::ascii_lower(base::ascii_trim(part.substr(0, eq)));
        auto v = base::ascii_trim(part.substr(eq + 1));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        p.value = std::string(v);
        out.push_back(std::move(p));
    }
    return out;
}

// For filename*, the charset and language up to the second apostrophe are dropped:
// UTF-8''na%C3%AFve.txt leaves na%C3%AFve.txt, which is then percent-decoded. Without two
// apostrophes the whole value is decoded. An empty result falls back to the plain filename.
std::optional<std::string> name_from_disposition(std::string_view value) {
    const auto params = disposition_parameters(value);
    auto star = std::find_if(params.begin(), params.end(),
                             [](const Parameter& p) { return p.name == "filename*"; });
    if (star != params.end()) {
        std::string_view v = star->value;
        if (const auto first = v.find('\''); first != v.npos) {
            if (const auto second = v.find('\'', first + 1); second != v.npos) {
                v = v.substr(second + 1);
            }
        }
        auto decoded = base::utf8_lossy(percent_decode(v));
        if (!decoded.empty()) {
            return decoded;
        }
    }
    auto plain = std::find_if(params.begin(), params.end(),
                              [](const Parameter& p) { return p.name == "filename"; });
    if (plain != params.end() && !plain->value.empty()) {
        return plain->value;
    }
    return std::nullopt;
}

// Walks back over trailing slashes: "/files/report.pdf/" gives "report.pdf". "/" or an unparsable
// URL gives nullopt.
std::optional<std::string> name_from_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url || !url->path.starts_with('/')) {
        return std::nullopt;
    }
    std::string_view path = url->path;
    while (!path.empty()) {
        const auto slash = path.rfind('/');
        const auto segment = path.substr(slash + 1);
        if (!segment.empty()) {
            return base::utf8_lossy(percent_decode(segment));
        }
        path = path.substr(0, slash);
    }
    return std::nullopt;
}

}  // namespace

// For a long stem and the tail ".mp4", the stem is cut at a character boundary and ".mp4" is kept
// whole. When nothing of the stem fits, the joined name is cut from its end instead, which loses
// part of the tail.
std::string fit_file_name(std::string_view stem, std::string_view tail) {
    std::string whole(stem);
    whole += tail;
    if (whole.size() <= kMaxNameBytes) {
        return whole;
    }
    if (tail.size() < kMaxNameBytes) {
        const auto kept = base::utf8_prefix(stem, kMaxNameBytes - tail.size());
        if (!kept.empty()) {
            return std::string(kept) + std::string(tail);
        }
    }
    return std::string(base::utf8_prefix(whole, kMaxNameBytes));
}

// The extension goes in the tail, so a long name loses the end of its stem rather than its
// extension.
std::string cap_file_name(std::string_view name) {
    const auto parts = split_file_name(name);
    return fit_file_name(parts.stem, parts.has_extension ? "." + parts.extension : std::string());
}

std::string sanitize_file_name(std::string_view name) {
    // Only the part after the last '/' or '\' is kept: "..\..\evil.txt" becomes "evil.txt".
    std::u32string text = base::decode_utf8_lossy(name);
    if (const auto sep = text.find_last_of(U"/\\"); sep != std::u32string::npos) {
        text.erase(0, sep + 1);
    }
    std::erase_if(text, is_direction_control);
    for (auto& c : text) {
        // C0 controls, DEL and C1 controls all become '_', as do the nine listed characters.
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (control || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) {
            c = U'_';
        }
    }
    // A leading dot hides the file here, so no name from elsewhere keeps one.
    std::size_t first = 0;
    // Leading whitespace of any kind and dots are dropped, but only trailing dots and plain
    // spaces: " .bashrc " becomes "bashrc".
    while (first < text.size() &&
           (base::is_unicode_whitespace(text[first]) || text[first] == U'.')) {
        ++first;
    }
    std::size_t last = text.size();
    while (last > first && (text[last - 1] == U'.' || text[last - 1] == U' ')) --last;
    text = text.substr(first, last - first);
    if (text.size() > kMaxNameChars) {
        text.resize(kMaxNameChars);
    }
    if (text.empty()) {
        return "download";
    }
    std::string out = base::encode_utf8(text);
    // The stem runs to the first dot, so "con.tar.gz" becomes "_con.tar.gz".
    const auto stem = std::string_view(out).substr(0, out.find('.'));
    if (!stem.empty() && is_reserved_stem(stem)) {
        out.insert(out.begin(), '_');
    }
    // 200 characters can take 800 bytes; the side files must fit as well.
    out = cap_file_name(out);
    // Last, so that no cut can bring a suffix back.
    disarm_side_file_suffix(out);
    return out;
}

std::string file_name_from_url(std::optional<std::string_view> content_disposition,
                               std::string_view url) {
    std::optional<std::string> name;
    if (content_disposition) {
        name = name_from_disposition(*content_disposition);
    }
    if (!name) {
        name = name_from_url(url);
    }
    return sanitize_file_name(name.value_or("download"));
}

std::optional<std::filesystem::path> join_inside(const std::filesystem::path& folder,
                                                 std::string_view name) {
    // Rejects names for the folder itself, its parent or a deeper path, and those with a NUL that
    // would cut a C string short.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string_view::npos || name.find('\0') != name.npos) {
        return std::nullopt;
    }
    // Compared without trailing separators: a folder written "/home/me/Downloads/" (or with
    // "//") is the same folder as "/home/me/Downloads".
    auto normal = [](const std::filesystem::path& path) {
        auto out = path.lexically_normal();
        // Drops each trailing empty filename and stops at a root such as "/", which has no
        // relative path.
        while (!out.has_filename() && out.has_relative_path()) {
            out = out.parent_path();
        }
        return out;
    };
    auto joined = folder / std::filesystem::path(std::string(name));
    // "/home/me/Downloads/" joined with "a.pdf" has parent "/home/me/Downloads". That matches the
    // folder once its trailing separator is dropped.
    if (normal(joined.parent_path()) != normal(folder)) {
        return std::nullopt;
    }
    return joined;
}

}  // namespace quillmar::core
