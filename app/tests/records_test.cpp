// The UI's records: value names and text forms, hashes, and the bytes the UI sends.

#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "app/src/api/records.hpp"
#include "engine/api/codec.hpp"

namespace quillmar::ui {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Wraps the arguments in a tuple, writes them as the engine's argument list and moves the bytes
// out, so each check sees exactly what a call would send.
template <class... A>
Bytes encodeArgs(const A&... args) {
    wire::Writer out;
    wire::encode_arguments(out, std::tuple<A...>(args...));
    return std::move(out).take();
}

// Text forms are the type name, a dot and the value in camel case; enumAt maps an index to a
// value, and 4 or -1 fall outside PowerAction and give nullopt.
TEST(UiRecords, EnumTextForms) {
    EXPECT_EQ(enumText(PowerAction::exit_app).toStdString(), "PowerAction.exitApp");
    EXPECT_EQ(enumText(PowerAction::shut_down).toStdString(), "PowerAction.shutDown");
    EXPECT_EQ(enumText(IncomingReply::use_browser).toStdString(), "IncomingReply.useBrowser");
    EXPECT_EQ(enumText(IncomingKind::show_window).toStdString(), "IncomingKind.showWindow");
    EXPECT_EQ(enumText(DownloadStatus::completed).toStdString(), "DownloadStatus.completed");
    EXPECT_EQ(enumText(Category::compressed).toStdString(), "Category.compressed");
    EXPECT_EQ(enumText(ChecksumKind::sha256).toStdString(), "ChecksumKind.sha256");
    EXPECT_EQ(enumText(StartMode::scheduled).toStdString(), "StartMode.scheduled");
    EXPECT_EQ(enumText(DownloadKind::ytdlp).toStdString(), "DownloadKind.ytdlp");
    EXPECT_EQ(enumAt<PowerAction>(3), PowerAction::shut_down);
    EXPECT_EQ(enumAt<PowerAction>(4), std::nullopt);
    EXPECT_EQ(enumAt<PowerAction>(-1), std::nullopt);
}

TEST(UiRecords, SentBytes) {
    // Text travels as its UTF-8 byte count; an enum as its index.
    EXPECT_EQ(encodeArgs(utf8(QStringLiteral("é"))), (Bytes{0x02, 0, 0, 0, 0xC3, 0xA9}));
    // shut_down is index 3, sent as four little-endian bytes.
    EXPECT_EQ(encodeArgs(PowerAction::shut_down), (Bytes{0x03, 0, 0, 0}));
    // A present but empty optional text is a 0x01 flag then a zero length; an absent one is just
    // 0x00.
    EXPECT_EQ(encodeArgs(utf8(std::optional<QString>(QString()))), (Bytes{0x01, 0, 0, 0, 0}));
    EXPECT_EQ(encodeArgs(utf8(std::optional<QString>())), (Bytes{0x00}));
    Schedule schedule;
    // The default Schedule is pinned byte for byte, so a change to its defaults or its field order
    // shows here.
    EXPECT_EQ(encodeArgs(schedule), (Bytes{0x00, 0x78, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00,
                                           0x00, 0xE0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    Settings settings;
    settings.download_dir = "ab";
    settings.proxy = "c";
    EXPECT_EQ(encodeArgs(settings).size(), 55u + 3u);
}

TEST(UiRecords, EqualityAndHash) {
    Settings a;
    Settings b;
    b.schedule = Schedule(a.schedule);  // equal content, another object
    EXPECT_EQ(a, b);
    // Equal records must hash alike, or hash-based lookups would miss them.
    EXPECT_EQ(valueHash(a), valueHash(b));
    b.schedule.when_done = PowerAction::sleep;
    EXPECT_NE(a, b);

    DownloadItem absent;
    absent.id = 4;
    DownloadItem zero = absent;
    zero.total = 0;
    EXPECT_EQ(absent, DownloadItem(absent));
    // The default total and a total of 0 compare unequal.
    EXPECT_NE(absent, zero);

    // The add dialog finds the chosen quality among its choices by value.
    StreamVariant hd{"https://v/1080", "1080p", 5000, 1080};
    StreamVariant audio{"https://v/a", "Audio", 128, std::nullopt};
    // RecordHash lets records serve as set keys; the second lookup differs only in the last field,
    // 720, and must miss.
    std::unordered_set<StreamVariant, RecordHash> choices{hd, audio};
    EXPECT_TRUE(choices.contains(StreamVariant{"https://v/1080", "1080p", 5000, 1080}));
    EXPECT_FALSE(choices.contains(StreamVariant{"https://v/1080", "1080p", 5000, 720}));
}

}  // namespace
}  // namespace quillmar::ui
