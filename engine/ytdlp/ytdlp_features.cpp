/*
 * Learns which optional command-line options an installed yt-dlp offers by running it with
 * "--help" and searching the captured output for the option names. Results are cached process-wide
 * under a mutex, keyed by the file's path and stat data, so a program whose size, inode or
 * modification time changed is asked again. A run that cannot start, times out or exits
 * unsuccessfully gives all-false features and is not cached, so the next call retries.
 */
#include "engine/ytdlp/ytdlp_features.hpp"

#include <sys/stat.h>

#include <asio/this_coro.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "core/async/clock.hpp"
#include "engine/ytdlp/invocation.hpp"
#include "platform/child_process.hpp"

namespace quillmar::engine::ytdlp {

namespace fs = std::filesystem;

namespace {

// Caps how long a --help run may take before it counts as failed.
constexpr auto kHelpTimeLimit = std::chrono::seconds(60);

// What names one executable file: a replaced or updated yt-dlp gets a new entry.
using FileKey = std::tuple<std::string, dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

// A stat failure yields no key, so that program is asked every time and its answer is never
// stored.
std::optional<FileKey> file_key(const fs::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileKey{program.string(), st.st_dev,         st.st_ino,
                   st.st_size,       st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct Known {
    std::mutex mu;
    std::map<FileKey, YtdlpFeatures> features;
};

// This function-local static builds the cache on first use; every access takes mu first.
Known& known() {
    static Known instance;
    return instance;
}

// An option counts only as a whole word. It must come at the start or after a space, tab, newline
// or comma, and be followed by the end, those separators, a carriage return or "=". So
// "--color=WHEN" matches, while "--color" inside "--colors" does not.
bool lists_option(std::string_view help, std::string_view option) {
    std::size_t at = 0;
    while ((at = help.find(option, at)) != std::string_view::npos) {
        const std::size_t end = at + option.size();
        const bool starts_word = at == 0 || help[at - 1] == ' ' || help[at - 1] == '\n' ||
                                 help[at - 1] == '\t' || help[at - 1] == ',';
        const bool ends_word = end == help.size() || help[end] == ' ' || help[end] == '\n' ||
                               help[end] == '\t' || help[end] == ',' || help[end] == '\r' ||
                               help[end] == '=';
        if (starts_word && ends_word) {
            return true;
        }
        // Searching resumes after a rejected match, so a later standalone mention is still found.
        at = end;
    }
    return false;
}

}  // namespace

YtdlpFeatures features_from_help(std::string_view help) {
    return YtdlpFeatures{
        .color = lists_option(help, "--color"),
        .no_colors = lists_option(help, "--no-colors"),
        .js_runtimes = lists_option(help, "--js-runtimes"),
    };
}

asio::awaitable<YtdlpFeatures> ytdlp_features(fs::path program) {
    const auto key = file_key(program);
    if (key) {
        // The lock covers only the lookup and is released before the child runs. Two callers may
        // therefore both run --help for the same file, and the later store wins.
        std::lock_guard lock(known().mu);
        if (auto found = known().features.find(*key); found != known().features.end()) {
            co_return found->second;
        }
    }
    platform::ChildOptions command = tool_command(program);
    command.argv.push_back("--help");
    command.stdout_mode = platform::ChildOutput::capture;
    auto child =
        platform::ChildProcess::start(co_await asio::this_coro::executor, std::move(command));
    if (!child) {
        co_return YtdlpFeatures{};
    }
    auto run = co_await core::with_timeout(core::Duration(kHelpTimeLimit), run_to_exit(*child));
    // A timeout, a missing status or an unsuccessful exit all give default features without
    // caching.
    if (!run || !run->status || !run->status->success()) {
        co_return YtdlpFeatures{};
    }
    const YtdlpFeatures features = features_from_help(run->out);
    if (key) {
        std::lock_guard lock(known().mu);
        known().features[*key] = features;
    }
    co_return features;
}

}  // namespace quillmar::engine::ytdlp
