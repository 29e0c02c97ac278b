/*
 * Pins two behaviours of DownloadError against fixed tables: the display text of each constructor,
 * and which errors is_transient counts as worth repeating. Each table entry builds an error
 * through its public factory and compares one observable result, so a change to wording or to the
 * retry rule shows up as a failing case here.
 */
#include "core/errors/download_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillmar::core {
namespace {

// Covers every Kind at least once, plus the errno and error_code paths and the nesting of IoError
// contexts.
TEST(DownloadError, DisplayTexts) {
    struct Case {
        DownloadError error;
        std::string text;
    };
    // Status 599 has no standard reason phrase, so its expected text carries a placeholder
    // instead; an Io error shows "(os error N)" only when os_code is set.
    const Case cases[] = {
        {DownloadError::http({HttpErrorKind::Send, false, "boom"}), "network error: boom"},
        {DownloadError::status(503), "server responded with HTTP 503 Service Unavailable"},
        {DownloadError::status(404), "server responded with HTTP 404 Not Found"},
        {DownloadError::status(599), "server responded with HTTP 599 <unknown status code>"},
        {DownloadError::io(IoError{"No such file or directory", 2, {}}),
         "file I/O error: No such file or directory (os error 2)"},
        {DownloadError::io(IoError{"failed to write whole buffer", std::nullopt, {}}),
         "file I/O error: failed to write whole buffer"},
        {DownloadError::state("expected value at line 1 column 1"),
         "state file is corrupt: expected value at line 1 column 1"},
        {DownloadError::remote_changed(),
         "the remote file changed since this download started; restart it"},
        {DownloadError::range_not_honored(), "server ignored the byte-range request"},
        {DownloadError::incomplete(), "connection closed before the segment finished"},
        {DownloadError::timeout(), "timed out waiting for data"},
        {DownloadError::invalid_header("X-Bad"), "invalid header: X-Bad"},
        {DownloadError::hls("the playlist has no segments"), "the playlist has no segments"},
        {DownloadError::internal("file handle is still in use"),
         "internal error: file handle is still in use"},
        {DownloadError::tool("yt-dlp is not installed"), "yt-dlp is not installed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        // The debug form must begin with the kind's own name, which ties debug_string to
        // to_string(Kind) for each variant.
        EXPECT_TRUE(c.error.debug_string().starts_with(to_string(c.error.kind())))
            << c.error.debug_string();
    }
    // Expects ENOENT to be 2 and its strerror text to match the one in the table above.
    EXPECT_EQ(DownloadError::io_errno(ENOENT).to_string(),
              "file I/O error: No such file or directory (os error 2)");
    // The cause comes before what was being done: a line cut after a few words still says it.
    EXPECT_EQ(DownloadError::io_code(std::error_code(ENOSPC, std::generic_category()),
                                     "setting the length of /tmp/a/b.bin.qmpart")
                  .to_string(),
              "file I/O error: No space left on device (os error 28) while setting the length "
              "of /tmp/a/b.bin.qmpart");
    // The later with_context call is the outer one, so it goes in front: "finishing" then "writing
    // /x", joined by ": ".
    const IoError cut{"the file was cut", std::nullopt, {}};
    EXPECT_EQ(cut.with_context("writing /x").with_context("finishing").text(),
              "the file was cut while finishing: writing /x");
}

// Sets the boundary of each retry rule rather than sampling at random.
TEST(DownloadError, TransienceRule) {
    struct Case {
        DownloadError error;
        bool transient;
    };
    // 499 and 600 fix both ends of the 500-599 range; the Send error with connect set stays
    // transient, so that flag does not affect is_transient; Io is never transient, even for a full
    // disk.
    const Case cases[] = {
        {DownloadError::incomplete(), true},
        {DownloadError::timeout(), true},
        {DownloadError::status(408), true},
        {DownloadError::status(429), true},
        {DownloadError::status(500), true},
        {DownloadError::status(599), true},
        {DownloadError::status(499), false},
        {DownloadError::status(600), false},
        {DownloadError::status(404), false},
        {DownloadError::http({HttpErrorKind::Send, true, "refused"}), true},
        {DownloadError::http({HttpErrorKind::Body, false, "reset"}), true},
        {DownloadError::http({HttpErrorKind::Status, false, ""}), true},
        {DownloadError::http({HttpErrorKind::Decode, false, ""}), true},
        {DownloadError::http({HttpErrorKind::Upgrade, false, ""}), true},
        {DownloadError::http({HttpErrorKind::Build, false, "bad url"}), false},
        {DownloadError::http({HttpErrorKind::Redirect, false, "loop"}), false},
        {DownloadError::io(IoError{"disk full", 28, {}}), false},
        {DownloadError::state("x"), false},
        {DownloadError::remote_changed(), false},
        {DownloadError::range_not_honored(), false},
        {DownloadError::invalid_header("x"), false},
        {DownloadError::hls("x"), false},
        {DownloadError::internal("x"), false},
        {DownloadError::tool("x"), false},
    };
    // The debug form is streamed on failure so the failing case is named.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.is_transient(), c.transient) << c.error.debug_string();
    }
}

}  // namespace
}  // namespace quillmar::core
