#include "engine/store/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/store/download_store.hpp"
#include "engine/store/tests/store_fixture.hpp"

namespace quillmar::engine {
namespace {

using test::raw_sql;
using test::raw_text;

constexpr const char* kDefaultsText =
    R"({"download_dir":"/home/u/Downloads","sort_by_category":true,"max_connections":8,)"
    R"("max_parallel":3,"close_to_tray":true,"notify_on_complete":true,"monitor_clipboard":true,)"
    R"("limit_speed":false,"speed_limit":1048576,"schedule":{"enabled":false,"start_minute":120,)"
    R"("days":127,"stop_enabled":false,"stop_minute":480,"when_done":"nothing"},)"
    R"("auto_retry":true,"proxy":"","run_at_startup":false,"convert_ts_to_mp4":true,)"
    R"("ffmpeg_path":"","check_updates":true})";

TEST(SettingsJson, DefaultsWriteTheExactCompactText) {
    EXPECT_EQ(settings_to_json(default_settings("/home/u/Downloads")), kDefaultsText);
}

TEST(SettingsJson, WrittenTextReadsBackTheSameRecord) {
    Settings s = default_settings("C:\\Users\\ü \"q\"");
    s.sort_by_category = false;
    s.max_connections = 32;
    s.max_parallel = 0;
    s.speed_limit = -5;
    s.schedule = {true, 1439, 96, true, 0, PowerAction::shut_down};
    s.proxy = "socks5h://127.0.0.1:1080";
    s.ffmpeg_path = "/usr/bin/ffmpeg";
    s.check_updates = false;
    EXPECT_EQ(settings_from_json(settings_to_json(s)), s);
    for (auto action : {PowerAction::nothing, PowerAction::exit_app, PowerAction::sleep}) {
        s.schedule.when_done = action;
        EXPECT_EQ(settings_from_json(settings_to_json(s)), s);
    }
}

TEST(SettingsJson, ReaderAcceptsAndRefusesAsExpected) {
    struct Case {
        const char* text;
        bool readable;
    };
    const Case cases[] = {
        {"{}", true},
        {" \t\r\n{ \"max_parallel\" : 5 } \n", true},
        {R"({"extra":{"deep":[1,2,null]},"max_parallel":5})", true},
        {R"({"schedule":{"when_done":{"sleep":null}}})", true},
        {R"({"schedule":[true,60]})", true},
        {R"(["/d",false,4])", true},
        {R"({"speed_limit":-9223372036854775808})", true},
        {R"({"max_connections":4294967295})", true},
        {R"({"max_connections":-1})", false},
        {R"({"max_connections":4294967296})", false},
        {R"({"max_connections":8.5})", false},
        {R"({"max_connections":8.0})", false},
        {R"({"max_connections":"8"})", false},
        {R"({"speed_limit":9223372036854775808})", false},
        {R"({"proxy":null})", false},
        {R"({"download_dir":null})", false},
        {R"({"sort_by_category":1})", false},
        {R"({"schedule":{"when_done":"Sleep"}})", false},
        {R"({"schedule":{"when_done":{"sleep":1}}})", false},
        {R"({"schedule":{"when_done":{"sleep":null,"exit_app":null}}})", false},
        {R"({"schedule":{"when_done":null}})", false},
        {R"({"schedule":null})", false},
        {R"({"schedule":[true,60,127,false,480,"nothing",1]})", false},
        {R"({"max_parallel":2,"max_parallel":3})", false},
        {R"({"schedule":{"days":1,"days":2}})", false},
        {R"({"schedule":{"when_done":{"sleep":null,"sleep":null}}})", false},
        {R"({"schedule":[true,60,127,false,480,{"sleep":null,"sleep":null}]})", false},
        {R"(["/d",true,8,3,true,true,true,false,1,{"days":1,"days":2}])", false},
        // Only a known key given twice is refused; an unknown one is skipped each time, and so
        // is whatever its value holds, known names included.
        {R"({"x":1,"x":2})", true},
        {R"({"x":{"a":1,"a":2}})", true},
        {R"({"x":[{"a":1,"a":2}],"schedule":{"y":0,"y":1}})", true},
        {R"({"x":{"proxy":"a","proxy":"b","schedule":{"days":1,"days":2}}})", true},
        {R"(["/d",true,8,3,true,true,true,false,1,{"y":0,"y":1}])", true},
        {R"({"schedule":[true,60,127,false,480,"nothing"],"days":1,"days":2})", true},
        {"{} {}", false},
        {"{} x", false},
        {"null", false},
        {"", false},
        {"7", false},
        {R"(["/d",true,8,3,true,true,true,false,1048576,{},true,"",false,true,"",true,0])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settings_from_json(c.text).has_value(), c.readable) << c.text;
    }
    // A NUL byte does not end the text: what follows it is read as well.
    for (const std::string_view text :
         {std::string_view("{}\0garbage {", 13), std::string_view("{\"max_parallel\":5}\0", 19),
          std::string_view("{\"proxy\":\"a\0b\"}", 15)}) {
        EXPECT_FALSE(settings_from_json(text)) << text.size();
    }
    auto sleep = settings_from_json(R"({"schedule":{"when_done":{"sleep":null}}})");
    EXPECT_EQ(sleep->schedule.when_done, PowerAction::sleep);
    auto array = settings_from_json(R"(["/d",false,4])");
    EXPECT_EQ(array->download_dir, "/d");
    EXPECT_FALSE(array->sort_by_category);
    EXPECT_EQ(array->max_connections, 4u);
    EXPECT_EQ(array->max_parallel, 3u);
    auto partial_schedule = settings_from_json(R"({"schedule":{"stop_enabled":true}})");
    EXPECT_EQ(partial_schedule->schedule,
              (Schedule{false, 120, 127, true, 480, PowerAction::nothing}));
    EXPECT_EQ(partial_schedule->download_dir, "") << "missing download_dir reads as empty";
}

class SettingsRowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.path() / "quillmar.db";
        auto db = sqlite::Connection::open(path_);
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(prepare_database(*db).has_value());
        db_.emplace(std::move(*db));
    }
    std::string stored() { return raw_text(path_, "SELECT value FROM settings"); }

    quillmar::test::TempDir dir_{"quillmar-store-"};
    std::filesystem::path path_;
    std::optional<sqlite::Connection> db_;
    HeaderProtection protection_ = HeaderProtection::system();
};

TEST_F(SettingsRowTest, MissingRowBecomesDefaultsWithTheDownloadsFolderAndIsWritten) {
    auto s = load_settings(*db_, "/home/u/Downloads", protection_);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, default_settings("/home/u/Downloads"));
    EXPECT_EQ(stored(), kDefaultsText);
}

TEST_F(SettingsRowTest, StoredTextsAreKeptReplacedOrCompleted) {
    struct Case {
        const char* stored;
        // Expected row afterwards; nullptr = unchanged.
        const char* after;
    };
    const std::string defaults = kDefaultsText;
    const Case cases[] = {
        {R"({"download_dir":"/x","unknown":1})", nullptr},
        {R"({"download_dir":"/x","max_parallel":5,"x":1,"x":{"a":1,"a":2}})", nullptr},
        {R"({"download_dir":" "})", kDefaultsText},  // not a full path: none
        {R"({"download_dir":"Downloads/Compressed"})", kDefaultsText},
        {R"({"max_connections":-1})", kDefaultsText},
        {"not json", kDefaultsText},
        {"{}", kDefaultsText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        raw_sql(path_, "DELETE FROM settings");
        auto insert = db_->prepare("INSERT INTO settings (key, value) VALUES ('settings', ?1)");
        ASSERT_TRUE(insert.has_value());
        ASSERT_TRUE(insert->bind(1, std::string_view(c.stored)).has_value());
        ASSERT_TRUE(insert->run().has_value());

        auto s = load_settings(*db_, "/home/u/Downloads", protection_);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(stored(), c.after != nullptr ? c.after : c.stored);
    }

    // An empty download_dir takes the downloads folder; every other value is kept as read.
    raw_sql(path_, R"(UPDATE settings SET value = '{"download_dir":"","max_parallel":0}')");
    auto s = load_settings(*db_, "/dl", protection_);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->download_dir, "/dl");
    EXPECT_EQ(s->max_parallel, 0u) << "start-up takes values without clamping";
    EXPECT_EQ(settings_from_json(stored()), *s);
}

TEST_F(SettingsRowTest, ValueThatIsNotTextFailsTheStartUp) {
    raw_sql(path_, "INSERT INTO settings (key, value) VALUES ('settings', X'7b7d')");
    EXPECT_FALSE(load_settings(*db_, "/dl", protection_).has_value());
}

TEST_F(SettingsRowTest, SaveUpsertsTheSingleRow) {
    Settings s = default_settings("/a");
    ASSERT_TRUE(save_settings(*db_, s, protection_).has_value());
    s.proxy = "http://127.0.0.1:3128";
    ASSERT_TRUE(save_settings(*db_, s, protection_).has_value());
    EXPECT_EQ(raw_text(path_, "SELECT count(*) || key FROM settings"), "1settings");
    EXPECT_EQ(settings_from_json(stored()), s);
}

// A proxy's password is kept protected; without the key that protected it, the proxy reads as
// none, and the row keeps the protected text for the day the key is back.
TEST_F(SettingsRowTest, ProtectedProxyIsReadBackOrReadsAsNoProxy) {
    Settings s = default_settings("/a");
    s.proxy = "socks5h://ann:S3cret@127.0.0.1:1080";
    ASSERT_TRUE(save_settings(*db_, s, protection_).has_value());
    const std::string row = stored();
    EXPECT_EQ(row.find("S3cret"), std::string::npos) << row;
    EXPECT_TRUE(settings_from_json(row).value().proxy.starts_with("dpapi:")) << row;
    EXPECT_EQ(load_settings(*db_, "/dl", protection_).value(), s);

    auto unreadable = load_settings(*db_, "/dl", test::refusing_protection());
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_EQ(unreadable->proxy, "");
    EXPECT_EQ(unreadable->download_dir, "/a");
    EXPECT_EQ(stored(), row);

    s.proxy = "http://u:p@h:1";
    EXPECT_EQ(save_settings(*db_, s, test::refusing_protection()).error().message(),
              "the proxy's user name and password could not be stored protected");
    EXPECT_EQ(stored(), row) << "nothing written";
}

}  // namespace
}  // namespace quillmar::engine
