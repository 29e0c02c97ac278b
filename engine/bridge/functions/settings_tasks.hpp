#pragma once
// Test seams of the task calls. Production never calls them.
//
// Any thread; set them while no call is in flight.

#include <optional>

#include "engine/update/update_check.hpp"

namespace quillmar::engine::bridge {

// Where check_for_update reads the feed; none restores the built-in update site.
void set_update_check_options(std::optional<UpdateCheckOptions> options);

// Installs the video tools' half of the link probe unless it is installed already; probe_url
// does this itself before its first probe. A test that replaces that half afterwards keeps its
// own.
void ensure_video_site_probe();

}  // namespace quillmar::engine::bridge
