#pragma once
// The manager's doors to the video tools: their probe and their installer fed with the
// manager's settings, base folder, client and runtime. The video tools themselves know no
// manager; these gather what they need and hand it over.
//
// Tasks on the engine runtime, or started on it; any thread may call them.
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/api/records.hpp"
#include "engine/manager/link_probe.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/ytdlp/installer.hpp"
#include "engine/ytdlp/probe.hpp"

namespace quillmar::engine {
class Manager;
}

namespace quillmar::engine::ytdlp {

// ytdlp_probe with the manager's settings, base folder, video folder and runtime.
asio::awaitable<Result<api::UrlInfo>> ytdlp_probe(std::shared_ptr<Manager> manager,
                                                  std::string link,
                                                  std::optional<std::string> cookie);

// The video tools' half of the manager's link probe (set_video_site_probe).
VideoSiteProbe video_site_probe();

// install_video_tools without the API layer's manager check: refuses with "the tools are
// already being installed" while one runs, otherwise sets the flag, spawns the installer with
// the manager's client, settings and base folder on the manager's runtime and returns at once.
Result<void> install_video_tools(std::shared_ptr<Manager> manager, ToolProgressSink sink,
                                 InstallerOptions options = {});

}  // namespace quillmar::engine::ytdlp
