/*
 * Tests the API codec in four ways: against fixed byte encodings, through encode-then-decode round
 * trips of every record, by feeding it malformed input that must fail with a given DecodeFailure
 * and text, and through the signed-decimal port parser. The function table is also checked for
 * each id's mode, flags and fixed argument sizes. The helpers encode through a Writer and decode
 * through a Reader. They then call expect_end with the full byte count, so a value that leaves
 * bytes unread counts as a failure.
 */
#include "engine/api/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/api/functions.hpp"
#include "engine/api/records.hpp"

namespace quillmar::engine::api {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Moves the finished bytes out of the Writer, so the writer is not used after take.
template <class T>
Bytes encoded(const T& value) {
    Writer out;
    encode(out, value);
    return std::move(out).take();
}

// Engine rules are the default; only the list-count test passes ReadRules::ui. Checking the end
// against bytes.size() makes trailing bytes fail with length_mismatch.
template <class T>
T decoded(const Bytes& bytes, ReadRules rules = ReadRules::engine) {
    Reader in(bytes, rules);
    T value = decode<T>(in);
    in.expect_end(static_cast<std::int32_t>(bytes.size()));
    return value;
}

template <class T>
void expect_round_trip(const T& value) {
    EXPECT_EQ(decoded<T>(encoded(value)), value);
}

// Must equal the encoding of default_schedule(), and is spliced into the settings bytes. Its 18
// bytes are two bools at one byte each, three uint32 at four bytes each, and the four-byte
// PowerAction.
const Bytes default_schedule_bytes = {0x00, 0x78, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00,
                                      0x00, 0xE0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Total length is 55 bytes: 25 before the schedule (4+1+4+4+4+8), 18 for the schedule, and 12
// after it (1+4+1+1+4+1). The 8-byte speed_limit is little-endian, so 1048576 shows as 0x10 in its
// third byte.
Bytes default_settings_bytes() {
    Bytes b = {0x00, 0x00, 0x00, 0x00,  // download_dir ""
               0x01,                    // sort_by_category
               0x08, 0x00, 0x00, 0x00,  // max_connections
               0x03, 0x00, 0x00, 0x00,  // max_parallel
               0x01, 0x01, 0x01, 0x00,  // close_to_tray, notify, clipboard, limit_speed
               0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};  // speed_limit 1048576
    b.insert(b.end(), default_schedule_bytes.begin(), default_schedule_bytes.end());
    Bytes tail = {0x01,                    // auto_retry
                  0x00, 0x00, 0x00, 0x00,  // proxy ""
                  0x00,                    // run_at_startup
                  0x01,                    // convert_ts_to_mp4
                  0x00, 0x00, 0x00, 0x00,  // ffmpeg_path ""
                  0x01};                   // check_updates
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The cases pin down the primitive layout. Text is a four-byte little-endian byte count followed
// by the raw UTF-8. An optional is one flag byte, then its value only when present, which is why
// an empty text inside an optional takes five bytes. An enum is its four-byte index, a bool is one
// byte, and an int64 is eight little-endian two's-complement bytes, so -2 is 0xFE followed by
// seven 0xFF. A double is eight little-endian bytes.
TEST(CodecGolden, EncodingsMatchTheWireFormat) {
    EXPECT_EQ(encoded(std::string()), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(encoded(std::optional<std::string>()), (Bytes{0}));
    EXPECT_EQ(encoded(std::optional<std::string>("")), (Bytes{1, 0, 0, 0, 0}));
    EXPECT_EQ(encoded(std::string("\xC3\xA9")), (Bytes{2, 0, 0, 0, 0xC3, 0xA9}));
    EXPECT_EQ(encoded(std::vector<HttpHeader>()), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(encoded(PowerAction::shut_down), (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(encoded(true), (Bytes{1}));
    EXPECT_EQ(encoded(std::int64_t{-2}), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(encoded(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(encoded(default_schedule()), default_schedule_bytes);
    EXPECT_EQ(encoded(default_settings()), default_settings_bytes());
    EXPECT_EQ(default_settings_bytes().size(), 55u);
}

// A reply starts with one action byte: 0 for success, 1 for error, 2 for closing a stream. A
// success carries the encoded value after that byte, so a unit success is the lone 0 byte. An
// error carries its text encoded like any string.
TEST(CodecGolden, ReplyMessages) {
    EXPECT_EQ(success_message(std::int64_t{42}), (Bytes{0, 0x2A, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(unit_success_message(), (Bytes{0}));
    EXPECT_EQ(success_message(PowerAction::sleep), (Bytes{0, 2, 0, 0, 0}));
    EXPECT_EQ(success_message(std::string("0.1.0")),
              (Bytes{0, 5, 0, 0, 0, 0x30, 0x2E, 0x31, 0x2E, 0x30}));
    EXPECT_EQ(text_message(ReplyAction::error, "x"), (Bytes{1, 1, 0, 0, 0, 'x'}));
    EXPECT_EQ(close_stream_message(), (Bytes{2}));
}

// Only the texts vary in size, so the size is the 55 default bytes plus each text's byte length.
// Here that is 55 + 8 + 13 + 1 = 77. The first text counts 8 bytes because its last character
// takes two UTF-8 bytes.
TEST(CodecGolden, SettingsGrowByTheUtf8LengthOfItsTexts) {
    Settings s;
    s.download_dir = "/home/\xC3\xA9";  // 8 bytes
    s.proxy = "socks5h://h:1";          // 13 bytes
    s.ffmpeg_path = "f";
    EXPECT_EQ(encoded(s).size(), 55u + 8 + 13 + 1);
}

TEST(CodecRoundTrip, EveryRecord) {
    DownloadItem bare;
    // Positional values follow DownloadItem's declaration order, ending with converting true and
    // retry_at. Every optional is given here, so the presence byte is exercised in both states
    // between bare and full.
    DownloadItem full{7,
                      "https://x/a.zip",
                      "a.zip",
                      "/d",
                      Category::compressed,
                      DownloadKind::hls,
                      DownloadStatus::failed,
                      10,
                      100,
                      5,
                      8,
                      true,
                      "boom",
                      1024,
                      1700000000000,
                      1700000001000,
                      true,
                      1700000002000};
    expect_round_trip(bare);
    expect_round_trip(full);
    // A vector round-trips its count and then each item in order.
    expect_round_trip(std::vector<DownloadItem>{bare, full});

    StreamVariant audio{"u", "audio", 128000, std::nullopt};
    StreamVariant video{"v", "1080p", 5000000, 1080u};
    expect_round_trip(audio);
    expect_round_trip(video);
    expect_round_trip(UrlInfo{});
    expect_round_trip(UrlInfo{"https://x/p.m3u8",
                              "p.ts",
                              123,
                              true,
                              Category::video,
                              "/v",
                              DownloadKind::hls,
                              {audio, video},
                              12.5,
                              42u,
                              true,
                              true});

    // Covers an absent top-level optional as well as a present one holding an inner absent field.
    expect_round_trip(std::optional<UpdateInfo>());
    expect_round_trip(std::optional<UpdateInfo>(UpdateInfo{"1.2.3", "https://p", std::nullopt}));
    expect_round_trip(UpdateInfo{"1.2.3", "https://p", "https://d"});

    expect_round_trip(IncomingRequest{});
    expect_round_trip(IncomingRequest{3,
                                      IncomingKind::show_window,
                                      "https://x",
                                      "f.bin",
                                      {{"Cookie", "a=b"}, {"Referer", "https://r"}},
                                      99,
                                      true});
    expect_round_trip(BrowserIntegration{});
    expect_round_trip(
        BrowserIntegration{{"Chrome", "Chromium"}, "/opt/q/quillmar-host", "abcdefgh", "oops"});
    expect_round_trip(ToolInstallProgress{});
    expect_round_trip(ToolInstallProgress{"yt-dlp", 262144, 1000000, false, "net down"});

    Settings changed;
    changed.download_dir = "/tmp/dl";
    changed.max_connections = 32;
    // The largest int64 checks that all eight bytes survive.
    changed.speed_limit = std::numeric_limits<std::int64_t>::max();
    // The comment on Schedule.days makes 0x55 bits 0, 2, 4 and 6, which are Monday, Wednesday,
    // Friday and Sunday. 1439 is the last minute of the day, and a stop_minute of 0 is the first.
    changed.schedule = {true, 1439, 0x55, true, 0, PowerAction::shut_down};
    changed.proxy = "http://proxy:3128";
    changed.ffmpeg_path = "/usr/bin/ffmpeg";
    changed.check_updates = false;
    expect_round_trip(default_settings());
    expect_round_trip(changed);
    expect_round_trip(changed.schedule);

    expect_round_trip(VideoToolsInfo{});
    expect_round_trip(VideoToolsInfo{"/t/yt-dlp", std::nullopt, "/t/ffmpeg"});
    expect_round_trip(SettingsRefusal{});
    expect_round_trip(SettingsRefusal{"proxy"});
    // Empty name and value texts and a three-byte UTF-8 value must both survive.
    expect_round_trip(std::vector<HttpHeader>{{"", ""}, {"User-Agent", "\xE2\x82\xAC"}});
}

TEST(CodecRoundTrip, BoolReaderTakesAnyNonZeroByte) {
    // The reader treats any non-zero byte as true; the writer only ever emits 1.
    EXPECT_TRUE(decoded<bool>(Bytes{0x7F}));
    EXPECT_FALSE(decoded<bool>(Bytes{0}));
}

// When exact is false, the test only requires that text appears somewhere in what().
struct FailureCase {
    const char* what;
    Bytes bytes;
    DecodeFailure failure;
    std::string text;  // expected text, or a part of it when `exact` is false
    bool exact;
};

// Decodes the arguments of `set_when_done`-like (PowerAction), a String, or two int64.
TEST(CodecFailures, ReaderRefusesMalformedInput) {
    // 0xFF four times reads as int32 -1, which is reported as -1 rather than as an unsigned value.
    // Three bytes cannot hold the four-byte index, so that case runs out of data.
    const std::vector<FailureCase> cases = {
        {"enum index 4",
         {4, 0, 0, 0},
         DecodeFailure::invalid_variant,
         "internal error: entered unreachable code: Invalid variant for PowerAction: 4",
         true},
        {"enum index -1",
         {0xFF, 0xFF, 0xFF, 0xFF},
         DecodeFailure::invalid_variant,
         "internal error: entered unreachable code: Invalid variant for PowerAction: -1",
         true},
        {"enum short", {1, 0, 0}, DecodeFailure::end_of_data, "end of data", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            decoded<PowerAction>(c.bytes);
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.failure(), c.failure);
            if (c.exact) {
                EXPECT_EQ(std::string(e.what()), c.text);
            } else {
                EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            }
        }
    }

    // Each case is a four-byte length followed by the body. 0xFFFFFFFF is a negative length.
    // 0x7FFFFFFF asks for far more than the single byte present. The UTF-8 cases report where the
    // first bad sequence starts and how many bytes of it were valid: the truncated case has 'a'
    // valid at index 0 and fails at index 1, while the bad-continuation case accepts two bytes
    // before 'x'. The trailing-byte case reads an empty text using 4 of the 5 bytes, and the
    // assertion names both numbers.
    const std::vector<FailureCase> strings = {
        {"negative length",
         {0xFF, 0xFF, 0xFF, 0xFF},
         DecodeFailure::negative_length,
         "capacity overflow",
         false},
        {"length beyond the data",
         {0xFF, 0xFF, 0xFF, 0x7F, 'a'},
         DecodeFailure::end_of_data,
         "end of data",
         false},
        {"short length field", {1, 0}, DecodeFailure::end_of_data, "end of data", false},
        {"overlong NUL",
         {2, 0, 0, 0, 0xC0, 0x80},
         DecodeFailure::invalid_utf8,
         "invalid utf-8 sequence of 1 bytes from index 0",
         true},
        {"surrogate",
         {3, 0, 0, 0, 0xED, 0xA0, 0x80},
         DecodeFailure::invalid_utf8,
         "invalid utf-8 sequence of 1 bytes from index 0",
         true},
        {"above U+10FFFF",
         {4, 0, 0, 0, 0xF4, 0x90, 0x80, 0x80},
         DecodeFailure::invalid_utf8,
         "invalid utf-8 sequence of 1 bytes from index 0",
         true},
        {"truncated euro sign",
         {3, 0, 0, 0, 'a', 0xE2, 0x82},
         DecodeFailure::invalid_utf8,
         "incomplete utf-8 byte sequence from index 1",
         true},
        {"bad continuation",
         {3, 0, 0, 0, 0xE2, 0x82, 'x'},
         DecodeFailure::invalid_utf8,
         "invalid utf-8 sequence of 2 bytes from index 0",
         true},
        {"trailing byte",
         {0, 0, 0, 0, 9},
         DecodeFailure::length_mismatch,
         "assertion `left == right` failed\n  left: 5\n right: 4",
         true},
    };
    for (const auto& c : strings) {
        SCOPED_TRACE(c.what);
        try {
            decoded<std::string>(c.bytes);
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.failure(), c.failure);
            if (c.exact) {
                EXPECT_EQ(std::string(e.what()), c.text);
            } else {
                EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            }
        }
    }
}

// The set_speed_limit arguments take exactly 16 bytes. With 15 bytes, decoding runs out of data.
// With 17, decoding succeeds but expect_end finds one byte left over.
TEST(CodecFailures, ArgumentsMustEndExactlyAtTheDataLength) {
    using Args = fn::set_speed_limit::Args;
    Bytes sixteen(16, 0);
    for (std::size_t size : {15u, 17u}) {
        SCOPED_TRACE(size);
        Bytes bytes(size, 0);
        Reader in(bytes);
        EXPECT_THROW(
            {
                decode_arguments<Args>(in);
                in.expect_end(static_cast<std::int32_t>(size));
            },
            DecodeError);
    }
    // A data length below what the arguments use fails too, even when the buffer holds more.
    Reader in(sixteen);
    decode_arguments<Args>(in);
    EXPECT_THROW(in.expect_end(15), DecodeError);
    EXPECT_NO_THROW(in.expect_end(16));
}

// The same four bytes encode count -1. The engine rules reject it, while the UI rules read it as
// an empty list.
TEST(CodecFailures, NegativeListCountFailsForTheEngineAndReadsEmptyForTheUi) {
    Bytes bytes = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_THROW(decoded<std::vector<HttpHeader>>(bytes), DecodeError);
    EXPECT_TRUE(decoded<std::vector<HttpHeader>>(bytes, ReadRules::ui).empty());
}

// A count of 0x7FFFFFFF items backed by only four bytes must fail with end_of_data. If the decoder
// reserved room for the count up front, this input would instead attempt a huge allocation.
TEST(CodecFailures, HugeListCountFailsWithoutReservingItsRoom) {
    Bytes bytes = {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
    try {
        decoded<std::vector<DownloadItem>>(bytes);
        ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.failure(), DecodeFailure::end_of_data);
    }
}

// Accepts an optional sign followed by decimal digits across the full int64 range. It rejects
// empty text, a bare sign, spaces, hex, digit separators, and any value one past either limit.
TEST(CodecPorts, SinkTextIsASignedDecimal) {
    EXPECT_EQ(parse_port("0"), 0);
    EXPECT_EQ(parse_port("+17"), 17);
    EXPECT_EQ(parse_port("-17"), -17);
    EXPECT_EQ(parse_port("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse_port("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    for (const char* bad : {"", "+", "-", "12a", " 12", "12 ", "9223372036854775808",
                            "-9223372036854775809", "0x10", "1_000"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_port(bad), DecodeError);
    }
}

// The four sets cover ids 1 to 43 exactly once between them: 29 sync, 6 task, 4 job and 4 stream
// ids. The last checks confirm that ids 0 and 44 are outside the table.
TEST(FunctionTable, ModesAndFlagsMatchTheApi) {
    std::set<std::int32_t> sync, task, job, stream;
    for (const auto& f : function_table) {
        switch (f.mode) {
            case Mode::sync:
                sync.insert(f.id);
                break;
            case Mode::task:
                task.insert(f.id);
                break;
            case Mode::job:
                job.insert(f.id);
                break;
            case Mode::stream:
                stream.insert(f.id);
                break;
        }
    }
    EXPECT_EQ(sync,
              (std::set<std::int32_t>{1,  2,  3,  5,  7,  8,  9,  10, 12, 14, 16, 17, 18, 21, 22,
                                      24, 25, 26, 27, 28, 30, 31, 32, 33, 34, 35, 38, 39, 40}));
    EXPECT_EQ(task, (std::set<std::int32_t>{4, 6, 15, 20, 23, 37}));
    EXPECT_EQ(job, (std::set<std::int32_t>{11, 19, 29, 36}));
    EXPECT_EQ(stream, (std::set<std::int32_t>{13, 41, 42, 43}));

    // Every id that cannot fail also appears among the ids that need no manager, and every job id
    // is in both sets.
    std::set<std::int32_t> cannot_fail_ids, without_manager;
    for (const auto& f : function_table) {
        if (!f.can_fail) {
            cannot_fail_ids.insert(f.id);
        }
        if (!f.needs_manager) {
            without_manager.insert(f.id);
        }
    }
    EXPECT_EQ(cannot_fail_ids, (std::set<std::int32_t>{3, 7, 8, 11, 19, 25, 29, 36}));
    EXPECT_EQ(without_manager, (std::set<std::int32_t>{3, 5, 7, 8, 11, 12, 18, 19, 25, 29, 36}));
    EXPECT_EQ(find_function(1)->name, "add_download");
    EXPECT_EQ(find_function(43)->name, "watch_power_actions");
    EXPECT_EQ(find_function(0), nullptr);
    EXPECT_EQ(find_function(44), nullptr);
}

// These argument lists have fixed sizes, so any change to the type of one of their arguments shows
// up here as a different byte count. For example, set_speed_limit takes 16 bytes, which is two
// int64, and set_when_done takes 4, which is one enum.
TEST(FunctionTable, FixedArgumentSizes) {
    auto size_of = [](auto args) {
        Writer out;
        encode_arguments(out, args);
        return out.size();
    };
    EXPECT_EQ(size_of(fn::pause_download::Args{}), 8u);
    EXPECT_EQ(size_of(fn::remove_download::Args{}), 9u);
    EXPECT_EQ(size_of(fn::set_scheduled::Args{}), 9u);
    EXPECT_EQ(size_of(fn::file_checksum::Args{}), 12u);
    EXPECT_EQ(size_of(fn::respond_incoming::Args{}), 12u);
    EXPECT_EQ(size_of(fn::set_speed_limit::Args{}), 16u);
    EXPECT_EQ(size_of(fn::set_when_done::Args{}), 4u);
    EXPECT_EQ(size_of(fn::perform_power_action::Args{}), 4u);
    EXPECT_EQ(size_of(fn::app_version::Args{}), 0u);
}

TEST(FunctionTable, AddDownloadArgumentsRoundTrip) {
    // Combines an absent optional, two enums and a header list, so the encoded size depends on the
    // texts. The end check therefore uses the size the writer reports.
    fn::add_download::Args args{"https://x/a",        std::nullopt,        "/d",
                                StartMode::scheduled, DownloadKind::ytdlp, {{"Cookie", "k=v"}}};
    Writer out;
    encode_arguments(out, args);
    Reader in(out.bytes());
    EXPECT_EQ(decode_arguments<fn::add_download::Args>(in), args);
    EXPECT_NO_THROW(in.expect_end(static_cast<std::int32_t>(out.size())));
}

}  // namespace
}  // namespace quillmar::engine::api
