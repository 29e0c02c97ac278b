// Reading engine messages with the UI's rules: the ReplyAction byte, error and panic texts, and
// where the UI reads more leniently or differently than the engine.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/src/api/reply.hpp"

namespace quillmar::ui {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a reply by hand: the action byte, the length as four little-endian bytes, then the text;
// text(1, "boom") gives 01 04 00 00 00 followed by the four letters.
Bytes text(std::uint8_t action, const std::string& s) {
    Bytes b{action};
    auto n = static_cast<std::uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Every case must fail; each checks the error kind, the text form when one is given, and the raw
// bytes for an untyped error.
TEST(UiReplyDecoding, ActionByte) {
    struct Case {
        const char* what;
        Bytes message;
        bool hasErrorDecoder;
        ApiErrorKind kind;
        std::string text;  // the error's text form
    };
    // Without an error decoder an engine error stays untyped with its raw bytes, while a panic is
    // still read; a length that runs past the end or reads as negative gives a range error, and
    // bad UTF-8 gives a format error.
    const std::vector<Case> cases = {
        {"engine error", text(1, "no download 7\n\nCaused by:\n    x"), true, ApiErrorKind::engine,
         "EngineError(no download 7\n\nCaused by:\n    x)"},
        {"error without a decoder", text(1, "boom"), false, ApiErrorKind::untyped, ""},
        {"close", {0x02}, true, ApiErrorKind::closeStream, ""},
        {"panic", text(3, "index out of range"), true, ApiErrorKind::panic,
         "EnginePanic(index out of range)"},
        {"panic without a decoder", text(3, "p"), false, ApiErrorKind::panic, "EnginePanic(p)"},
        {"unknown action",
         {0x07, 0x00},
         true,
         ApiErrorKind::unsupported,
         "Unsupported message (action=7)"},
        {"empty result", {}, true, ApiErrorKind::range, ""},
        {"short text", {0x01, 0x05, 0, 0, 0, 'a'}, true, ApiErrorKind::range, ""},
        {"negative length", {0x03, 0xFF, 0xFF, 0xFF, 0xFF}, true, ApiErrorKind::range, ""},
        {"malformed utf-8", {0x01, 0x02, 0, 0, 0, 0xC0, 0x80}, true, ApiErrorKind::format, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The success type does not matter here, as none of these messages reaches a value.
        auto result = decodeReply<std::int64_t>(c.message, c.hasErrorDecoder);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        // An empty expected text means the text form is not checked.
        if (!c.text.empty()) {
            EXPECT_EQ(result.error().text().toStdString(), c.text);
        }
        // An untyped error keeps the whole message, action byte included, in raw.
        if (c.kind == ApiErrorKind::untyped) {
            EXPECT_EQ(result.error().raw, c.message);
        }
    }
}

TEST(UiReplyDecoding, UiReadingRules) {
    // A negative list count reads as an empty list; bytes after the value are ignored.
    auto list = decodeReply<std::vector<DownloadItem>>(Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF}, true);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    // After the success byte and a zero count, the two trailing bytes are left unread without an
    // error.
    auto extra = decodeReply<std::vector<DownloadItem>>(Bytes{0x00, 0, 0, 0, 0, 0x99, 0x98}, true);
    ASSERT_TRUE(extra.has_value());
    EXPECT_TRUE(extra->empty());

    // The id of an added download; a unit result is one byte.
    auto id = decodeReply<std::int64_t>(Bytes{0x00, 0x2A, 0, 0, 0, 0, 0, 0, 0}, true);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, 42);
    // A void result needs nothing after the success byte.
    EXPECT_TRUE(decodeReply<void>(Bytes{0x00}, true).has_value());

    // An enum index outside the enum is a range error.
    auto sleep = decodeReply<PowerAction>(Bytes{0x00, 0x02, 0, 0, 0}, true);
    ASSERT_TRUE(sleep.has_value());
    EXPECT_EQ(*sleep, PowerAction::sleep);
    // Index 9 is past the last value, so it is refused rather than cast.
    auto bad = decodeReply<PowerAction>(Bytes{0x00, 0x09, 0, 0, 0}, true);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ApiErrorKind::range);
}

// Records encoded by the engine's codec are read back with the UI's rules and must compare equal,
// including a default item, non-ASCII text, a set error and retry time, and a list of header
// pairs.
TEST(UiReplyDecoding, RecordsRoundTrip) {
    DownloadItem item;
    item.id = 9;
    item.url = "https://example.com/ü.zip";
    item.file_name = "ü.zip";
    item.save_dir = "/tmp";
    item.category = Category::compressed;
    item.status = DownloadStatus::failed;
    item.total = 100;
    item.error = "timed out";
    item.retry_at = 1700000000000;
    IncomingRequest request{5,
                            IncomingKind::download,
                            "https://x/y",
                            "y.bin",
                            {{"Cookie", "a=b"}, {"Referer", "https://x/"}},
                            12,
                            true};
    const auto items = decodeReply<std::vector<DownloadItem>>(
        wire::success_message(std::vector<DownloadItem>{item, DownloadItem{}}), true);
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(*items, (std::vector<DownloadItem>{item, DownloadItem{}}));
    const auto incoming = decodeReply<IncomingRequest>(wire::success_message(request), true);
    ASSERT_TRUE(incoming.has_value());
    EXPECT_EQ(*incoming, request);
}

// An engine error shows only its text up to the first newline, dropping the causes; a panic keeps
// its whole text, newline included, inside EnginePanic(...).
TEST(UiApiErrors, ErrorTextShowsTheFirstLineOfAnEngineError) {
    EXPECT_EQ(errorText(ApiError{ApiErrorKind::engine, "cannot move\n\nCaused by:\n    x", {}})
                  .toStdString(),
              "cannot move");
    EXPECT_EQ(errorText(ApiError{ApiErrorKind::engine, "one line", {}}).toStdString(), "one line");
    EXPECT_EQ(errorText(ApiError{ApiErrorKind::panic, "a\nb", {}}).toStdString(),
              "EnginePanic(a\nb)");
}

}  // namespace
}  // namespace quillmar::ui
