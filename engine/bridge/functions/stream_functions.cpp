// watch_downloads, watch_power_actions and install_video_tools: each starts its task on the
// manager's runtime and returns; the task owns the stream's sink from then on.

#include "engine/bridge/functions/stream_functions.hpp"

#include <mutex>
#include <utility>

#include "core/async/runtime.hpp"
#include "engine/bridge/functions/settings_functions.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/runtime_api/manager_probe.hpp"

namespace quillmar::engine::bridge {

namespace {

std::mutex installer_mutex;
std::optional<ytdlp::InstallerOptions> installer_options;

ytdlp::InstallerOptions current_installer_options() {
    std::lock_guard lock(installer_mutex);
    return installer_options ? *installer_options : ytdlp::InstallerOptions{};
}

Error no_manager(EventSink& sink) {
    sink.release();  // the stream's close message goes out before the call's error
    return Error(manager_not_initialized);
}

}  // namespace

// Named results and `break` out of the loops: g++ 12 turned the first form of this pump
// (a co_await inside the if condition, co_return from inside the loop) into a trap instruction.
asio::awaitable<void> downloads_pump(EventSink sink, std::shared_ptr<Manager> manager,
                                     core::WatchReceiver<std::monostate> changes) {
    for (;;) {
        // Taken after the pause, so it holds every change made before it.
        const auto items = snapshot_downloads(*manager);
        if (!sink.add(items)) {
            break;  // the UI closed the port
        }
        const std::optional<std::monostate> changed = co_await changes.changed();
        if (!changed) {
            break;  // the manager is gone
        }
        co_await core::sleep_for(kDownloadListInterval);
    }
}

asio::awaitable<void> power_action_pump(EventSink sink,
                                        core::BroadcastReceiver<api::PowerAction> actions) {
    for (;;) {
        const auto received = co_await actions.recv();
        if (received) {
            if (!sink.add(*received)) {
                break;
            }
        } else if (received.error().kind == core::BroadcastRecvError::Kind::closed) {
            break;
        }
        // Lagged: the lost values are not reported; go on with the oldest one still held.
    }
}

void set_installer_options(std::optional<ytdlp::InstallerOptions> options) {
    std::lock_guard lock(installer_mutex);
    installer_options = std::move(options);
}

Result<void> watch_downloads(EventSink sink) {
    auto manager = current_manager();
    if (!manager) {
        return std::unexpected(no_manager(sink));
    }
    auto changes = manager->downloads_changed.subscribe();
    core::Runtime& runtime = manager->runtime;
    runtime.spawn(downloads_pump(std::move(sink), std::move(manager), std::move(changes)));
    return {};
}

Result<void> watch_power_actions(EventSink sink) {
    auto manager = current_manager();
    if (!manager) {
        return std::unexpected(no_manager(sink));
    }
    // The pump holds only its subscription, not the manager.
    auto actions = manager->power_actions.subscribe();
    manager->runtime.spawn(power_action_pump(std::move(sink), std::move(actions)));
    return {};
}

Result<void> install_video_tools(EventSink sink) {
    auto manager = current_manager();
    if (!manager) {
        return std::unexpected(no_manager(sink));
    }
    // The installer drops the outcome of every add: a port the UI has closed does not stop it.
    ytdlp::ToolProgressSink progress = [sink](const api::ToolInstallProgress& item) {
        (void)sink.add(item);
    };
    auto started = ytdlp::install_video_tools(std::move(manager), std::move(progress),
                                              current_installer_options());
    // Refused: this call's sink copy goes now, which closes the new stream; the running
    // installation keeps its own stream. Started: the installer holds the only copy left, so
    // the stream closes when the installer lets it go after the final item.
    sink.release();
    return started;
}

}  // namespace quillmar::engine::bridge
