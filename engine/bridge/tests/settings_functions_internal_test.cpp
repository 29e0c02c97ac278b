// Settings and the when-done action, the link probe, the checksum and the update check, called
// through the bridge's dispatchers as the UI calls them, against the real manager on a
// temporary folder and HTTP servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "engine/bridge/functions/settings_tasks.hpp"
#include "engine/bridge/tests/functions_harness.hpp"
#include "engine/bridge/tests/holding_server.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/link_probe.hpp"
#include "engine/manager/schedule.hpp"
#include "engine/store/settings.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kCheckForUpdate = 4;
constexpr std::int32_t kFileChecksum = 6;
constexpr std::int32_t kGetSettings = 9;
constexpr std::int32_t kGetWhenDone = 10;
constexpr std::int32_t kProbeUrl = 20;
constexpr std::int32_t kSetWhenDone = 35;
constexpr std::int32_t kUpdateSettings = 39;

const std::string kNotInitialized = "download manager is not initialized";

api::Settings current_settings() {
    return value_of<api::Settings>(call_sync(kGetSettings));
}

Bytes update(const api::Settings& settings) {
    return call_sync(kUpdateSettings, encode(settings));
}

// A record every case starts from: valid, and the startup entry off.
api::Settings valid_settings() {
    api::Settings s;
    s.download_dir = downloads_dir().string();
    return s;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The settings row as a fresh reader of the database sees it; none (and a failed test, not a
// crash) when it cannot be read.
std::optional<api::Settings> stored_settings() {
    auto db = sqlite::Connection::open(data_dir() / "quillmar.db");
    if (!db) {
        ADD_FAILURE() << "opening the database: " << db.error().one_line();
        return std::nullopt;
    }
    auto loaded = load_settings(*db, "unused", HeaderProtection::system());
    if (!loaded) {
        ADD_FAILURE() << "reading the settings: " << loaded.error().one_line();
        return std::nullopt;
    }
    return *loaded;
}

// Must run before anything fills the manager slot of this process.
TEST(SettingsTopicsBeforeInit, EveryFunctionAnswersNotInitialized) {
    if (current_manager()) {
        GTEST_SKIP() << "the manager of this process is already running";
    }
    store_post_function(&Ports::post);
    EXPECT_EQ(error_of(call_sync(kGetSettings)), kNotInitialized);
    EXPECT_EQ(error_of(call_sync(kGetWhenDone)), kNotInitialized);
    EXPECT_EQ(error_of(call_sync(kSetWhenDone, encode(api::PowerAction::sleep))), kNotInitialized);
    EXPECT_EQ(error_of(update(valid_settings())), kNotInitialized);
    EXPECT_FALSE(fs::exists(autostart_entry()));

    const std::vector<api::HttpHeader> no_headers;
    const std::optional<std::string> no_name;
    EXPECT_EQ(error_of(call_async(
                  kProbeUrl, encode(std::string("http://127.0.0.1:1/a"), no_headers, no_name))),
              kNotInitialized);
    EXPECT_EQ(error_of(call_async(kFileChecksum, encode(std::int64_t{1}, api::ChecksumKind::md5))),
              kNotInitialized);
    EXPECT_EQ(error_of(call_async(kCheckForUpdate)), kNotInitialized);
}

class SettingsTopics : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(error_of(update(valid_settings())), "<success>");
    }
};

// The full table of what is brought into range lives with the manager's settings update; here
// one record out of range in every kind of way goes through the API once.
TEST_F(SettingsTopics, UpdateStoresTheRecordBroughtIntoRange) {
    api::Settings sent = valid_settings();
    sent.max_connections = 100;
    sent.max_parallel = 0;
    sent.speed_limit = std::int64_t{1} << 50;
    sent.schedule.start_minute = sent.schedule.stop_minute = 1500;
    sent.schedule.days = 255;
    sent.proxy = "  127.0.0.1:3128\n";
    sent.ffmpeg_path = "\u3000/opt/ffmpeg/ffmpeg ";
    sent.download_dir = (downloads_dir() / "made").string() + " ";
    sent.sort_by_category = sent.close_to_tray = sent.notify_on_complete = false;
    sent.monitor_clipboard = sent.auto_retry = sent.convert_ts_to_mp4 = sent.check_updates = false;
    sent.limit_speed = sent.schedule.enabled = sent.schedule.stop_enabled = true;
    sent.schedule.when_done = api::PowerAction::shut_down;
    ASSERT_EQ(error_of(update(sent)), "<success>");

    api::Settings expected = sent;
    expected.max_connections = 32;
    expected.max_parallel = 1;
    expected.speed_limit = std::int64_t{1} << 40;
    expected.schedule.start_minute = expected.schedule.stop_minute = 60;
    expected.schedule.days = 127;
    expected.proxy = "127.0.0.1:3128";
    expected.ffmpeg_path = "/opt/ffmpeg/ffmpeg";
    EXPECT_EQ(current_settings(), expected);
    EXPECT_EQ(stored_settings(), expected);
    // A new folder is made as it is saved (under its name as stored, blank and all).
    EXPECT_TRUE(fs::is_directory(sent.download_dir));
}

TEST_F(SettingsTopics, UpdateAppliesTheGlobalLimitAtOnce) {
    api::Settings s = valid_settings();
    s.limit_speed = true;
    s.speed_limit = 5000;
    ASSERT_EQ(error_of(update(s)), "<success>");
    EXPECT_EQ(manager_->limiter->rate(), 5000u);
    s.limit_speed = false;
    ASSERT_EQ(error_of(update(s)), "<success>");
    EXPECT_EQ(manager_->limiter->rate(), 0u);
}

TEST_F(SettingsTopics, RefusedRecordsChangeNothing) {
    api::Settings before = valid_settings();
    before.max_parallel = 4;
    ASSERT_EQ(error_of(update(before)), "<success>");

    struct Case {
        const char* what;
        std::function<void(api::Settings&)> change;
        std::string error;  // the first line, or its beginning when it ends in "..."
    };
    const std::vector<Case> cases = {
        {"blank folder", [](auto& s) { s.download_dir = " \t\u00a0"; },
         "download folder cannot be empty"},
        {"empty folder", [](auto& s) { s.download_dir.clear(); },
         "download folder cannot be empty"},
        {"relative folder", [](auto& s) { s.download_dir = "here/there"; },
         "the download folder \"here/there\" is not a full path"},
        {"port not a number", [](auto& s) { s.proxy = "socks5://127.0.0.1:port"; },
         "proxy is not valid: ..."},
        {"no host", [](auto& s) { s.proxy = "http://:8080"; }, "proxy is not valid: ..."},
        {"unclosed bracket", [](auto& s) { s.proxy = "http://[::1"; }, "proxy is not valid: ..."},
        {"scheme the client lacks", [](auto& s) { s.proxy = "socks9://h:1"; },
         "proxy is not valid: network error: builder error: invalid proxy: the proxy scheme "
         "\"socks9\" is not supported (write it as http://host:port or socks5://host:port)"},
        {"file transfer scheme", [](auto& s) { s.proxy = " ftp://h:1 "; },
         "proxy is not valid: ..."},
        {"local file", [](auto& s) { s.proxy = "file:///etc/passwd"; },
         "proxy is not valid: network error: builder error: invalid proxy: the proxy scheme "
         "\"file\" is not supported (write it as http://host:port or socks5://host:port)"},
        {"local file, upper case", [](auto& s) { s.proxy = "FILE:///tmp"; },
         "proxy is not valid: network error: builder error: invalid proxy: the proxy scheme "
         "\"file\" is not supported (write it as http://host:port or socks5://host:port)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        api::Settings sent = before;
        sent.max_parallel = 9;
        sent.run_at_startup = true;  // would write the entry if the record got that far
        c.change(sent);
        const std::string error = error_of(update(sent));
        if (c.error.ends_with("...")) {
            EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
            EXPECT_GT(error.size(), c.error.size() - 3) << "the client's reason is missing";
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(current_settings(), before);
        EXPECT_EQ(stored_settings(), before);
        EXPECT_FALSE(fs::exists(autostart_entry()));
    }
}

TEST_F(SettingsTopics, StartupEntryFollowsTheSettingOnly) {
    api::Settings s = valid_settings();
    s.run_at_startup = true;
    ASSERT_EQ(error_of(update(s)), "<success>");
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const std::string entry = read_file(autostart_entry());
    EXPECT_NE(entry.find("\nExec=\"" + program + "\" --tray\n"), std::string::npos) << entry;
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));

    // Saving the same setting again writes nothing: the entry is compared with the setting in
    // memory, never read back, so one removed by someone else stays removed.
    fs::remove(autostart_entry());
    ASSERT_EQ(error_of(update(s)), "<success>");
    EXPECT_FALSE(fs::exists(autostart_entry()));

    // Off, with the entry already gone: no error. Then on and off again.
    s.run_at_startup = false;
    ASSERT_EQ(error_of(update(s)), "<success>");
    s.run_at_startup = true;
    ASSERT_EQ(error_of(update(s)), "<success>");
    EXPECT_TRUE(fs::exists(autostart_entry()));
    s.run_at_startup = false;
    ASSERT_EQ(error_of(update(s)), "<success>");
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_FALSE(current_settings().run_at_startup);

    // Off while the folder itself is missing: no error.
    s.run_at_startup = true;
    ASSERT_EQ(error_of(update(s)), "<success>");
    fs::remove_all(autostart_entry().parent_path());
    s.run_at_startup = false;
    ASSERT_EQ(error_of(update(s)), "<success>");
    EXPECT_FALSE(current_settings().run_at_startup);
}

TEST_F(SettingsTopics, StartupEntryThatCannotBeWrittenStoresNothing) {
    // A file where the autostart folder should be: the entry cannot be created.
    fs::remove_all(autostart_entry().parent_path());
    fs::create_directories(autostart_entry().parent_path().parent_path());
    std::ofstream(autostart_entry().parent_path()) << "not a folder";

    api::Settings s = valid_settings();
    s.run_at_startup = true;
    s.max_connections = 3;
    const std::string error = error_of(update(s));
    EXPECT_TRUE(error.starts_with("could not change the startup setting: ")) << error;
    EXPECT_NE(error.find("(os error "), std::string::npos) << error;
    EXPECT_EQ(current_settings(), valid_settings());
    EXPECT_EQ(stored_settings(), valid_settings());

    fs::remove(autostart_entry().parent_path());
    ASSERT_EQ(error_of(update(s)), "<success>");
    EXPECT_TRUE(fs::exists(autostart_entry()));
    s.run_at_startup = false;
    ASSERT_EQ(error_of(update(s)), "<success>");
}

TEST_F(SettingsTopics, AStoreFailureAppliesNothingAndPutsTheStartupEntryBack) {
    api::Settings s = valid_settings();
    s.limit_speed = true;
    s.speed_limit = 4096;
    ASSERT_EQ(error_of(update(s)), "<success>");
    const api::Settings before = s;

    // The settings row refuses every write, as a failing disk would.
    auto db = sqlite::Connection::open(data_dir() / "quillmar.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute_batch("CREATE TRIGGER refuse_insert BEFORE INSERT ON settings BEGIN "
                                  "SELECT RAISE(ABORT, 'the disk refused'); END; "
                                  "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings BEGIN "
                                  "SELECT RAISE(ABORT, 'the disk refused'); END;")
                    .has_value());

    s.run_at_startup = true;
    s.speed_limit = 8192;
    const Bytes reply = update(s);
    ASSERT_TRUE(
        db->execute_batch("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;").has_value());
    EXPECT_NE(text_of(reply).find("the disk refused"), std::string::npos) << text_of(reply);
    EXPECT_EQ(current_settings(), before);
    EXPECT_EQ(manager_->limiter->rate(), 4096u);
    // Turned on before the write, and off again when the write failed: it keeps matching the
    // setting, which is still off.
    EXPECT_FALSE(fs::exists(autostart_entry()));

    ASSERT_EQ(error_of(update(s)), "<success>");
    EXPECT_TRUE(fs::exists(autostart_entry()));
    s.run_at_startup = false;
    ASSERT_EQ(error_of(update(s)), "<success>");
}

TEST_F(SettingsTopics, WhenDoneArmedByTheUserAndByTheSchedule) {
    auto when_done = [] {
        return value_of<api::PowerAction>(call_sync(kGetWhenDone));
    };
    auto arm = [](api::PowerAction action) {
        return error_of(call_sync(kSetWhenDone, encode(action)));
    };
    EXPECT_EQ(when_done(), api::PowerAction::nothing);
    for (auto action : {api::PowerAction::exit_app, api::PowerAction::sleep,
                        api::PowerAction::shut_down, api::PowerAction::nothing}) {
        ASSERT_EQ(arm(action), "<success>");
        EXPECT_EQ(when_done(), action);
    }

    // An index above 3 is refused by the codec before anything changes.
    ASSERT_EQ(arm(api::PowerAction::exit_app), "<success>");
    const Bytes bad = call_sync(kSetWhenDone, Bytes{4, 0, 0, 0});
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(bad[0], 3);
    EXPECT_EQ(when_done(), api::PowerAction::exit_app);

    // A user's action survives the schedule's stop.
    schedule_stop(*manager_);
    EXPECT_EQ(when_done(), api::PowerAction::exit_app);

    // The schedule's start replaces it with the schedule's action when it starts a download;
    // the download is kept running (its server holds the answer) so that nothing fires.
    HoldingServer server([](const std::string&) { return Answer{.hold = true}; });
    api::Settings s = valid_settings();
    s.schedule.when_done = api::PowerAction::sleep;
    ASSERT_EQ(error_of(update(s)), "<success>");
    DownloadRecord record;
    record.url = server.base_url() + "/file.bin";
    record.file_name = "file.bin";
    record.save_dir = downloads_dir().string();
    record.status = DownloadStatus::scheduled;
    ASSERT_TRUE(enter_new_download(*manager_, record, {}).has_value());
    start_schedule_now(*manager_);
    EXPECT_EQ(when_done(), api::PowerAction::sleep);

    // The stop takes back only what the schedule armed.
    schedule_stop(*manager_);
    EXPECT_EQ(when_done(), api::PowerAction::nothing);
    server.release_held();
}

// ---- the task calls
// ------------------------------------------------------------------------------

TEST_F(SettingsTopics, ChecksumOfAFinishedDownloadAndTheOperationsErrors) {
    DownloadRecord finished;
    finished.url = "http://127.0.0.1:1/abc.txt";
    finished.file_name = "abc.txt";
    finished.save_dir = downloads_dir().string();
    finished.status = DownloadStatus::completed;
    auto done_id = enter_new_download(*manager_, finished, {});
    ASSERT_TRUE(done_id.has_value());
    // The file under the name the manager chose for it.
    const std::string name = [&] {
        auto state = manager_->state.lock();
        return state->records.at(*done_id).file_name;
    }();
    fs::create_directories(downloads_dir());
    std::ofstream(downloads_dir() / name) << "abc";
    DownloadRecord paused = finished;
    paused.file_name = "paused.bin";
    paused.status = DownloadStatus::paused;
    auto paused_id = enter_new_download(*manager_, paused, {});
    ASSERT_TRUE(paused_id.has_value());

    struct Case {
        std::int64_t id;
        api::ChecksumKind kind;
        std::string digest_or_error;
    };
    const std::vector<Case> cases = {
        {*done_id, api::ChecksumKind::md5, "900150983cd24fb0d6963f7d28e17f72"},
        {*done_id, api::ChecksumKind::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {*done_id, api::ChecksumKind::sha256,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {*paused_id, api::ChecksumKind::md5, "the download has not finished"},
        {987654, api::ChecksumKind::sha1, "no download 987654"},
    };
    // All at once: each reply arrives on its own port.
    std::vector<std::int64_t> ports;
    for (const auto& c : cases) {
        ports.push_back(start_async(kFileChecksum, encode(c.id, c.kind)));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].digest_or_error);
        auto replies = Ports::instance().wait(ports[i]);
        ASSERT_EQ(replies.size(), 1u);
        if (replies[0][0] == 0) {
            EXPECT_EQ(value_of<std::string>(replies[0]), cases[i].digest_or_error);
        } else {
            EXPECT_EQ(error_of(replies[0]), cases[i].digest_or_error);
        }
    }

    // A kind index above 2 is refused at decoding: a panic, and no task.
    const Bytes bad = call_async(kFileChecksum, encode(*done_id, std::int32_t{3}));
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(bad[0], 3);
}

TEST_F(SettingsTopics, ProbesRunAtOnceAndAnswerInTheOrderTheyFinish) {
    const std::string body(4096, 'x');
    HoldingServer server([&](const std::string& head) {
        Answer answer;
        answer.hold = request_path(head) == "/slow/archive.zip";
        if (head.find("Range: bytes=0-0") != std::string::npos ||
            head.find("range: bytes=0-0") != std::string::npos) {
            answer.status = 206;
            answer.reason = "Partial Content";
            answer.headers = {{"Content-Range", "bytes 0-0/" + std::to_string(body.size())}};
            answer.body = "x";
        } else {
            answer.body = body;
        }
        answer.headers.emplace_back("Content-Type", "application/pdf");
        return answer;
    });
    const std::vector<api::HttpHeader> headers = {{"Referer", "https://example.test/page"}};
    const std::optional<std::string> no_name;
    const std::int64_t slow =
        start_async(kProbeUrl, encode(server.base_url() + "/slow/archive.zip", headers, no_name));
    ASSERT_TRUE(server.wait_held(1));
    const std::int64_t quick =
        start_async(kProbeUrl, encode(server.base_url() + "/docs/report.pdf", headers,
                                      std::optional<std::string>("wanted.pdf")));

    auto quick_reply = Ports::instance().wait(quick);
    ASSERT_EQ(quick_reply.size(), 1u);
    EXPECT_TRUE(Ports::instance().now(slow).empty()) << "the held probe answered first";
    const auto info = value_of<api::UrlInfo>(quick_reply[0]);
    EXPECT_EQ(info.url, server.base_url() + "/docs/report.pdf");
    EXPECT_EQ(info.file_name, "report.pdf");
    EXPECT_EQ(info.size, std::optional<std::int64_t>(4096));
    EXPECT_TRUE(info.resumable);
    EXPECT_EQ(info.kind, api::DownloadKind::file);
    EXPECT_EQ(info.category, api::Category::documents);

    server.release_held();
    auto slow_reply = Ports::instance().wait(slow);
    ASSERT_EQ(slow_reply.size(), 1u);
    EXPECT_EQ(value_of<api::UrlInfo>(slow_reply[0]).size, std::optional<std::int64_t>(4096));

    // The browser's headers went along with the probe.
    for (const auto& head : server.requests()) {
        EXPECT_NE(head.find("https://example.test/page"), std::string::npos) << head;
    }

    // A link that is not one: the operation's own error text.
    EXPECT_EQ(error_of(call_async(kProbeUrl, encode(std::string("  not a link "),
                                                    std::vector<api::HttpHeader>{}, no_name))),
              "not a valid URL: not a link");
}

TEST_F(SettingsTopics, AnOperationThatThrowsIsReportedAsAFailedTask) {
    ensure_video_site_probe();
    set_video_site_probe(VideoSiteProbe{
        .is_video_site = [](std::string_view) { return true; },
        .probe = [](std::shared_ptr<Manager>, std::string,
                    std::optional<std::string>) -> asio::awaitable<Result<api::UrlInfo>> {
            throw std::runtime_error("probe \"broke\"");
            co_return api::UrlInfo{};
        }});
    const Bytes reply =
        call_async(kProbeUrl, encode(std::string("https://video.test/watch"),
                                     std::vector<api::HttpHeader>{}, std::optional<std::string>()));
    set_video_site_probe({});
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 1) << "an error, not a panic";
    const std::string text = text_of(reply);
    EXPECT_TRUE(text.starts_with("task ")) << text;
    EXPECT_NE(text.find(" panicked with message \"probe \\\"broke\\\"\""), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Caused by:"), std::string::npos);
}

TEST_F(SettingsTopics, UpdateCheckUsesTheClientOfItsStart) {
    std::atomic<bool> newer{true};
    std::atomic<int> served{0};
    HoldingServer feed([&](const std::string& head) {
        Answer answer;
        if (request_path(head) != "/quillmar/latest.json") {
            answer.status = 500;
            return answer;
        }
        answer.hold = served++ == 0;
        answer.body = newer ? R"({"windows": {"version": "v9.1.0", "url": "https://dl.test/q"}})"
                            : R"({"windows": {"version": "0.1.0"}})";
        return answer;
    });
    UpdateCheckOptions options;
    options.host = "127.0.0.1";
    options.base_url = feed.base_url();
    set_update_check_options(options);

    // The check takes its client, then the settings replace the client with one whose proxy
    // refuses every connection; the check still reads the feed directly.
    const std::int64_t port = start_async(kCheckForUpdate);
    ASSERT_TRUE(feed.wait_held(1));
    api::Settings s = valid_settings();
    s.proxy = "http://127.0.0.1:1";
    ASSERT_EQ(error_of(update(s)), "<success>");
    feed.release_held();
    auto replies = Ports::instance().wait(port);
    ASSERT_EQ(replies.size(), 1u);
    const auto info = value_of<std::optional<api::UpdateInfo>>(replies[0]);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->version, "9.1.0");
    EXPECT_EQ(info->page_url, feed.base_url() + "/quillmar/");
    EXPECT_EQ(info->download_url, std::optional<std::string>("https://dl.test/q"));
    const std::string head = feed.requests().front();
    EXPECT_TRUE(head.find("cache-control: no-cache") != std::string::npos ||
                head.find("Cache-Control: no-cache") != std::string::npos)
        << head;

    // A check that starts now goes through the refusing proxy.
    const Bytes through_proxy = call_async(kCheckForUpdate);
    EXPECT_NE(error_of(through_proxy), "<success>");
    EXPECT_EQ(feed.requests().size(), 1u);

    // No newer version: a success with the absent value.
    ASSERT_EQ(error_of(update(valid_settings())), "<success>");
    newer = false;
    const Bytes none = call_async(kCheckForUpdate);
    EXPECT_EQ(value_of<std::optional<api::UpdateInfo>>(none), std::nullopt);
    set_update_check_options(std::nullopt);
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
