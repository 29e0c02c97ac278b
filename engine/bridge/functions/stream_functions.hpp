#pragma once
// The pumps behind the state streams, and the installer's test seam.
//
// downloads_pump and power_action_pump are tasks on the manager's runtime; each ends only when
// a post fails or its channel closes, and then releases its sink (the stream's close message).

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <variant>

#include "core/async/broadcast.hpp"
#include "core/async/clock.hpp"
#include "core/async/watch.hpp"
#include "engine/api/records.hpp"
#include "engine/manager/video_tools.hpp"
#include "engine/runtime_api/event_sink.hpp"

namespace quillmar::engine {
class Manager;
}

namespace quillmar::engine::bridge {

// The pause after a change before the next list goes out: at most five lists a second, each
// holding every change made up to its snapshot.
inline constexpr core::Duration kDownloadListInterval = std::chrono::milliseconds(200);

// Posts the whole list at once, then after each change (and the pause) again.
asio::awaitable<void> downloads_pump(EventSink sink, std::shared_ptr<Manager> manager,
                                     core::WatchReceiver<std::monostate> changes);

// Posts every power action sent after the subscription; values lost by lagging are skipped.
asio::awaitable<void> power_action_pump(EventSink sink,
                                        core::BroadcastReceiver<api::PowerAction> actions);

// Where install_video_tools fetches the releases from; none restores the defaults. Tests only.
void set_installer_options(std::optional<ytdlp::InstallerOptions> options);

}  // namespace quillmar::engine::bridge
