#include "engine/bridge/functions/system_instance.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/async/clock.hpp"
#include "engine/bridge/functions/browser_requests.hpp"
#include "ipc/client.hpp"
#include "ipc/names.hpp"
#include "platform/folder_lock.hpp"
#include "platform/named_mutex.hpp"

namespace quillmar::engine::bridge {

namespace {

// The socket of the program found holding our data folder, for the forward that follows, and
// the data folder asked about.
std::mutex holder_mutex;
std::optional<std::filesystem::path> data_folder_holder;
std::filesystem::path claimed_data_dir;

void remember_holder(std::optional<std::filesystem::path> socket) {
    std::lock_guard lock(holder_mutex);
    data_folder_holder = std::move(socket);
}

std::optional<std::filesystem::path> holder_socket() {
    std::lock_guard lock(holder_mutex);
    return data_folder_holder;
}

// Whether the program that held the instance and the data folder has let both go: it ended.
// Each lock is only tried and let go at once, writing nothing, so a claim made next may still
// lose to another start; flock lets only one of them win.
bool holder_gone() {
    auto mutex = ipc::claim_instance_mutex(ipc::instance_mutex_suffix, std::chrono::seconds{0});
    if (!mutex || !*mutex) {
        return false;
    }
    std::filesystem::path data_dir;
    {
        std::lock_guard lock(holder_mutex);
        data_dir = claimed_data_dir;
    }
    return data_dir.empty() ||
           platform::NamedMutex::try_acquire(data_dir / std::string(data_folder_lock_name),
                                             /*lock_folder=*/true)
               .has_value();
}

}  // namespace

Result<bool> claim_single_instance(std::string data_dir) {
    {
        std::lock_guard lock(holder_mutex);
        claimed_data_dir = data_dir;
    }
    auto mutex = ipc::claim_instance_mutex(ipc::instance_mutex_suffix, std::chrono::seconds{0});
    if (!mutex) {
        return std::unexpected(Error::without_backtrace(mutex.error().what())
                                   .context("Quillmar cannot use its runtime folder, where it "
                                            "keeps its lock and its socket"));
    }
    if (!*mutex) {
        remember_holder(std::nullopt);
        return false;
    }
    // The runtime folder was usable a moment ago: the socket's path is known.
    const auto socket = ipc::ipc_pipe_path();
    const std::string note = socket ? socket->string() : std::string();
    const auto lock_file = std::filesystem::path(data_dir) / std::string(data_folder_lock_name);
    auto folder = platform::claim_folder(lock_file, note);
    if (!folder) {
        // No program holds the folder (a holder would have been found): the person must fix it.
        return std::unexpected(Error::without_backtrace(folder.error().what())
                                   .context("Quillmar cannot lock its data folder"));
    }
    if (!folder->lock) {
        // Only an absolute path is taken from the file: it is a hint, never a command.
        std::filesystem::path holder(folder->holder);
        remember_holder(holder.is_absolute() ? std::optional(std::move(holder)) : std::nullopt);
        return false;  // the instance mutex goes with `mutex`
    }
    remember_holder(std::nullopt);
    platform::hold_folder_until_exit(std::move(*folder->lock), lock_file, note);
    (*mutex)->hold_until_exit();
    return true;
}

Result<bool> forward_to_running_app() {
    const core::SteadyTime start = core::steady_now();
    core::SteadyTime deadline = start + forward_deadline;
    const std::optional<std::filesystem::path> holder = holder_socket();
    for (;;) {
        auto reply =
            holder ? ipc::send_ipc_request_to(*holder, ipc::Request::show(), forward_attempt_limit)
                   : ipc::send_ipc_request(ipc::Request::show(), forward_attempt_limit);
        if (reply && reply->ok) {
            return true;
        }
        if (reply && reply->error == quitting_text) {
            // It ends within its quit's limit: this start waits for that, to take its place.
            deadline = std::max(deadline, start + quitting_deadline);
        }
        // A holder that has let both locks go has ended and can show no window: the claim made
        // next takes its place.
        if (holder_gone()) {
            return false;
        }
        if (core::steady_now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(core::real_duration(forward_attempt_pause));
    }
}

}  // namespace quillmar::engine::bridge
