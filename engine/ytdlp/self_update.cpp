#include "engine/ytdlp/self_update.hpp"

#include <asio/this_coro.hpp>

#include <atomic>
#include <system_error>

#include "base/part_file.hpp"
#include "core/async/runtime.hpp"
#include "engine/ytdlp/invocation.hpp"
#include "engine/ytdlp/tool_paths.hpp"
#include "platform/child_process.hpp"

namespace quillmar::engine::ytdlp {

namespace fs = std::filesystem;

namespace {

// Two updaters replacing the same executable at once could leave it broken.
std::atomic<bool> update_running{false};

struct RunningFlag {
    bool owner = !update_running.exchange(true);
    ~RunningFlag() {
        if (owner) {
            update_running.store(false);
        }
    }
};

asio::awaitable<void> wait_quietly(platform::ChildProcess& child) {
    try {
        (void)co_await child.wait();
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            throw;
        }
    }
}

}  // namespace

fs::path self_update_marker(const fs::path& base) {
    return tools_folder(base) / "yt-dlp.checked";
}

bool self_update_is_recent(const fs::path& marker, core::SystemTime now) {
    std::error_code ec;
    const auto written = fs::last_write_time(marker, ec);
    if (ec) {
        return false;
    }
    const auto at = std::chrono::file_clock::to_sys(written);
    return at <= now && now - at < kSelfUpdatePeriod;
}

asio::awaitable<void> ytdlp_self_update(fs::path base) {
    RunningFlag flag;
    if (!flag.owner) {
        co_return;
    }
    const fs::path exe = tools_folder(base) / kYtDlpExe;
    const fs::path marker = self_update_marker(base);
    // A named job: g++ 12 destroys a lambda temporary with owning captures twice in co_await.
    auto check_and_mark = [exe, marker] {
        if (!counts_as_found(exe) || self_update_is_recent(marker, core::system_now())) {
            return false;
        }
        // Written before yt-dlp runs: the next three days count from this attempt, whatever
        // its outcome.
        (void)base::create_fresh_file(marker, 0644);
        return true;
    };
    const bool due = co_await core::spawn_blocking(std::move(check_and_mark));
    if (!due) {
        co_return;
    }
    platform::ChildOptions command = tool_command(exe);
    command.argv.push_back("-U");
    auto child =
        platform::ChildProcess::start(co_await asio::this_coro::executor, std::move(command));
    if (!child) {
        co_return;
    }
    // On time-out the child is killed when it goes out of scope.
    (void)co_await core::with_timeout(core::Duration(kSelfUpdateTimeLimit), wait_quietly(*child));
}

}  // namespace quillmar::engine::ytdlp
