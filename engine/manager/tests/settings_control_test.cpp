// The settings record brought into range: every field a settings update clamps, wraps, masks or
// trims, and the fields it leaves exactly as they came.
#include "engine/manager/settings_control.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillmar::engine {
namespace {

// Each case starts from a default Settings with only download_dir set, applies its change, and
// expects normalize_settings to return that same record with its expected change applied, so any
// field a case does not name must come back untouched.
TEST(NormalizeSettings, BringsEachFieldIntoRangeAndLeavesTheRest) {
    using Change = std::function<void(Settings&)>;
    struct Case {
        const char* what;
        Change change;
        Change expected;  // applied to the sent record: what normalising must give
    };
    // A no-op expectation: the normalized record must equal the sent record exactly.
    const Change same = [](Settings&) {
    };
    const std::vector<Case> cases = {
        {"connections 0", [](auto& s) { s.max_connections = 0; },
         [](auto& s) {
             s.max_connections = 1;
         }},
        {"connections 32", [](auto& s) { s.max_connections = 32; }, same},
        {"connections 100", [](auto& s) { s.max_connections = 100; },
         [](auto& s) {
             s.max_connections = 32;
         }},
        {"parallel 0", [](auto& s) { s.max_parallel = 0; },
         [](auto& s) {
             s.max_parallel = 1;
         }},
        {"parallel 10", [](auto& s) { s.max_parallel = 10; }, same},
        {"parallel 50", [](auto& s) { s.max_parallel = 50; },
         [](auto& s) {
             s.max_parallel = 10;
         }},
        {"speed 0", [](auto& s) { s.speed_limit = 0; },
         [](auto& s) {
             // Zero and negative limits go to 1024, while 1025 passes unchanged, so 1024 is the
             // exact floor.
             s.speed_limit = 1024;
         }},
        {"speed -1", [](auto& s) { s.speed_limit = -1; },
         [](auto& s) {
             s.speed_limit = 1024;
         }},
        {"speed -5", [](auto& s) { s.speed_limit = -5; },
         [](auto& s) {
             s.speed_limit = 1024;
         }},
        {"speed 1024", [](auto& s) { s.speed_limit = 1024; }, same},
        {"speed 1025", [](auto& s) { s.speed_limit = 1025; }, same},
        {"speed 2^40", [](auto& s) { s.speed_limit = std::int64_t{1} << 40; }, same},
        {"speed 2^50", [](auto& s) { s.speed_limit = std::int64_t{1} << 50; },
         [](auto& s) {
             // 2^50 comes back as 2^40 (1099511627776), which is the ceiling since 2^40 itself is
             // kept.
             s.speed_limit = std::int64_t{1} << 40;
         }},
        {"start 1439", [](auto& s) { s.schedule.start_minute = 1439; }, same},
        {"start 1440", [](auto& s) { s.schedule.start_minute = 1440; },
         [](auto& s) {
             // Minutes run 0..1439, and 1440 becomes 0.
             s.schedule.start_minute = 0;
         }},
        {"start 1500, stop 1500",
         [](auto& s) { s.schedule.start_minute = s.schedule.stop_minute = 1500; },
         [](auto& s) {
             // 1500 becomes 60 (1500 − 1440) rather than 1439, so out-of-range minutes wrap into
             // the day instead of clamping; start and stop are treated alike.
             s.schedule.start_minute = s.schedule.stop_minute = 60;
         }},
        {"stop 1440", [](auto& s) { s.schedule.stop_minute = 1440; },
         [](auto& s) {
             s.schedule.stop_minute = 0;
         }},
        {"days 255", [](auto& s) { s.schedule.days = 255; },
         [](auto& s) {
             // 255 & 127 = 127: only the low seven bits of days survive.
             s.schedule.days = 127;
         }},
        {"proxy blanks", [](auto& s) { s.proxy = " \t "; },
         [](auto& s) {
             s.proxy = "";
         }},
        {"proxy padded", [](auto& s) { s.proxy = "  127.0.0.1:3128\n"; },
         [](auto& s) {
             s.proxy = "127.0.0.1:3128";
         }},
        {"ffmpeg padded", [](auto& s) { s.ffmpeg_path = " /usr/bin/ffmpeg "; },
         [](auto& s) {
             s.ffmpeg_path = "/usr/bin/ffmpeg";
         }},
        {"ffmpeg padded with an ideographic space",
         [](auto& s) { s.ffmpeg_path = "\u3000/opt/ffmpeg/ffmpeg "; },
         [](auto& s) {
             // U+3000 is trimmed like ASCII blanks, so trimming goes beyond ASCII whitespace.
             s.ffmpeg_path = "/opt/ffmpeg/ffmpeg";
         }},
        // The folder is kept as it came: an update refuses a blank one instead.
        {"folder padded", [](auto& s) { s.download_dir = " /data/dl "; }, same},
        {"folder blank", [](auto& s) { s.download_dir = " \t"; }, same},
        {"flags flipped",
         [](auto& s) {
             // Booleans and the power action are set away from the base record and must pass
             // through unchanged.
             s.sort_by_category = s.close_to_tray = s.notify_on_complete = false;
             s.monitor_clipboard = s.auto_retry = s.convert_ts_to_mp4 = s.check_updates = false;
             s.limit_speed = s.schedule.enabled = s.schedule.stop_enabled = true;
             s.schedule.when_done = api::PowerAction::shut_down;
         },
         same},
    };
    for (const auto& c : cases) {
        // Labels any failure below with the case name.
        SCOPED_TRACE(c.what);
        Settings sent;
        sent.download_dir = "/data/dl";
        c.change(sent);
        // Copying the sent record first means every field the case does not set is expected to
        // come back exactly as sent.
        Settings expected = sent;
        c.expected(expected);
        const Settings normalized = normalize_settings(sent);
        EXPECT_EQ(normalized, expected);
        // Normalizing must be idempotent: running it on an already normalized record changes
        // nothing.
        EXPECT_EQ(normalize_settings(normalized), normalized) << "a second pass changes nothing";
    }
}

}  // namespace
}  // namespace quillmar::engine
