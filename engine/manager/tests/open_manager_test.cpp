#include "engine/manager/open_manager.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "core/async/clock.hpp"
#include "core/http/http_client.hpp"
#include "engine/files/placement.hpp"
#include "engine/manager/download_list.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "engine/store/pending_deletions.hpp"
#include "engine/store/settings.hpp"
#include "engine/store/tests/store_fixture.hpp"
#include "tests/support/other_user.hpp"

namespace quillmar::engine {
namespace {

using quillmar::test::TempDir;
using test::raw_column;
using test::raw_sql;
using test::small_runtime;

// Files set aside beside quillmar.db.
std::vector<std::filesystem::path> set_aside(const std::filesystem::path& data) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
        if (entry.path().filename().string().starts_with("quillmar.db.damaged-")) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

class OpenManagerTest : public ::testing::Test {
  protected:
    std::filesystem::path data() const { return dir_ / "data"; }
    std::filesystem::path db_path() const { return data() / "quillmar.db"; }

    OpenedManager open() {
        auto opened = open_manager(data().string(), "/home/u/Downloads", small_runtime());
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().engine_error_text());
        return opened ? std::move(*opened) : OpenedManager{};
    }

    TempDir dir_{"quillmar-manager-"};
};

TEST_F(OpenManagerTest, FirstStartCreatesFolderDatabaseAndDefaultSettings) {
    auto opened = open();
    ASSERT_TRUE(opened.manager);
    EXPECT_TRUE(std::filesystem::is_regular_file(db_path()));
    EXPECT_EQ(opened.manager->base_dir, data());
    EXPECT_EQ(snapshot_settings(*opened.manager), default_settings("/home/u/Downloads"));
    EXPECT_TRUE(snapshot_downloads(*opened.manager).empty());
    EXPECT_EQ(settings_from_json(raw_column(db_path(), "SELECT value FROM settings")),
              default_settings("/home/u/Downloads"));
    EXPECT_EQ(opened.manager->limiter->rate(), 0u);
}

TEST_F(OpenManagerTest, StartUpFailuresCarryTheirOwnTexts) {
    // A data folder below a file: the file-system error alone.
    test::raw_sql(dir_ / "x.db", "SELECT 1");  // any file
    auto below_file = open_manager((dir_ / "x.db" / "data").string(), "/d", small_runtime());
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error().message(), "Not a directory (os error 20)");
    EXPECT_TRUE(below_file.error().causes().empty());

    // quillmar.db that SQLite cannot open: "opening <full path>" with SQLite's error as cause.
    std::filesystem::create_directories(db_path());
    auto folder_db = open_manager(data().string(), "/d", small_runtime());
    ASSERT_FALSE(folder_db.has_value());
    EXPECT_EQ(folder_db.error().message(), "opening " + db_path().string());
    ASSERT_EQ(folder_db.error().causes().size(), 1u);
    std::filesystem::remove(db_path());

    // A sound database whose settings cannot be read: "reading <full path>" with the database
    // error as cause, and the file is left where it is.
    { auto first = open(); }
    raw_sql(db_path(), "UPDATE settings SET value = x'7b7d'");
    auto blob = open_manager(data().string(), "/d", small_runtime());
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error().message(), "reading " + db_path().string());
    ASSERT_EQ(blob.error().causes().size(), 1u);
    EXPECT_TRUE(blob.error().causes()[0].starts_with("Invalid column type Blob at index: 0"));
    EXPECT_EQ(raw_column(db_path(), "SELECT hex(value) FROM settings"), "7B7D");
    EXPECT_TRUE(set_aside(data()).empty());
}

TEST_F(OpenManagerTest, DamagedDatabaseIsSetAsideAndANewListBegins) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        const char* error;
    };
    const Case cases[] = {
        {"not a database",
         [](const std::filesystem::path& db) {
             quillmar::test::write_file(db, std::string(8192, 'q'));
         },
         "file is not a database"},
        {"a malformed page of the download table",
         [](const std::filesystem::path& db) {
             // Page 2 is the table's root: an invalid page type.
             std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(4096);
             file.put('\x7f');
         },
         "database disk image is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        {
            auto first = open();
            ASSERT_TRUE(first.manager);
        }
        raw_sql(db_path(),
                "INSERT INTO downloads (url, file_name, save_dir, category, status, added_at) "
                "VALUES ('http://h/a', 'a', '/d', 'Other', 'paused', 1);");
        c.damage(db_path());
        const std::string damaged = quillmar::test::read_file(db_path());
        quillmar::test::write_file(db_path().string() + "-wal", "old log");

        auto opened = open_manager(data().string(), "/home/u/Downloads", small_runtime());
        ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
        EXPECT_TRUE(snapshot_downloads(*opened->manager).empty());
        EXPECT_EQ(snapshot_settings(*opened->manager), default_settings("/home/u/Downloads"));

        // The database with its log and shared memory, as they were found.
        const auto aside = set_aside(data());
        ASSERT_EQ(aside.size(), 3u);
        EXPECT_EQ(quillmar::test::read_file(aside[0]), damaged);
        EXPECT_EQ(aside[1].string(), aside[0].string() + "-shm");
        EXPECT_EQ(aside[2].string(), aside[0].string() + "-wal");
        EXPECT_EQ(quillmar::test::read_file(aside[2]), "old log");
        ASSERT_TRUE(opened->notice.has_value());
        EXPECT_NE(opened->notice->find(c.error), std::string::npos) << *opened->notice;
        EXPECT_NE(opened->notice->find(aside[0].string()), std::string::npos) << *opened->notice;

        // The new list works, and the next start has nothing to tell.
        ASSERT_TRUE(enter_new_download(
                        *opened->manager,
                        test::new_download("http://h/b", "b", "/d", DownloadStatus::paused), {})
                        .has_value());
        opened->runtime.reset();
        opened->manager.reset();
        auto again = open();
        ASSERT_TRUE(again.manager);
        EXPECT_EQ(snapshot_downloads(*again.manager).size(), 1u);
        EXPECT_FALSE(again.notice.has_value());
        EXPECT_EQ(set_aside(data()).size(), 3u);
    }
}

// A list damaged again within the same second (a start that fails at once, twice) is set aside
// under the next free name, never over the first, and the start does not wait for a new second.
TEST_F(OpenManagerTest, DamagedTwiceInOneSecondTakesTheNextName) {
    core::ClockOverride clock;
    const auto instant =
        std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(9);
    for (const std::string log : {"first log", "second log"}) {
        { auto fresh = open(); }
        quillmar::test::write_file(db_path(), std::string(8192, 'q'));
        quillmar::test::write_file(db_path().string() + "-wal", log);
        clock.set_system_time(instant);
        auto opened = open_manager(data().string(), "/home/u/Downloads", small_runtime());
        ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    }
    const auto aside = set_aside(data());
    ASSERT_EQ(aside.size(), 6u);
    const std::string first = aside[0].string();
    EXPECT_EQ(quillmar::test::read_file(first + "-wal"), "first log");
    EXPECT_EQ(quillmar::test::read_file(first + "-1-wal"), "second log");
    EXPECT_EQ(quillmar::test::read_file(first + "-1"), std::string(8192, 'q'));
}

TEST_F(OpenManagerTest, UnreadableRowIsLeftOutAndToldWhileTheOthersLoad) {
    { auto first = open(); }
    raw_sql(db_path(),
            "INSERT INTO downloads (id, url, file_name, save_dir, category, status, downloaded, "
            "added_at) VALUES "
            "(1, 'http://h/a', 'a', '/d', 'Other', 'paused', 10, 1),"
            "(2, 'http://h/b', 'b', '/d', 'Other', 'paused', 6.5, 2),"
            "(3, 'http://h/c', 'c', '/d', 'Other', 'paused', 7.0, 3);");
    auto opened = open();
    ASSERT_TRUE(opened.manager);
    const auto items = snapshot_downloads(*opened.manager);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, 1);
    EXPECT_EQ(items[1].id, 3);
    EXPECT_EQ(items[1].downloaded, 7);
    ASSERT_TRUE(opened.notice.has_value());
    EXPECT_NE(opened.notice->find("download 2: Invalid column type Real at index: 6"),
              std::string::npos)
        << *opened.notice;
    EXPECT_NE(opened.notice->find(db_path().string()), std::string::npos) << *opened.notice;
    EXPECT_EQ(raw_column(db_path(), "SELECT downloaded FROM downloads WHERE id = 2"), "6.5")
        << "the row stays as it was";
    EXPECT_TRUE(set_aside(data()).empty());
}

TEST_F(OpenManagerTest, StoredSettingsOutOfRangeAreBroughtIntoRange) {
    Settings stored = default_settings("/d");
    stored.max_parallel = 50;
    stored.max_connections = 0;
    stored.schedule.start_minute = 1500;
    {
        auto first = open();
        ASSERT_TRUE(first.manager);
    }
    raw_sql(db_path(), "UPDATE settings SET value = '" + settings_to_json(stored) + "'");
    auto opened = open();
    ASSERT_TRUE(opened.manager);
    const Settings read = snapshot_settings(*opened.manager);
    EXPECT_EQ(read.max_parallel, 10u);
    EXPECT_EQ(read.max_connections, 1u);
    EXPECT_EQ(read.schedule.start_minute, 60u);
}

TEST_F(OpenManagerTest, ReadOnlyDatabaseThatMustBeRewrittenFailsTheStartUp) {
    { auto first = open(); }
    raw_sql(db_path(),
            "PRAGMA journal_mode = DELETE;"
            "INSERT INTO downloads (url, file_name, save_dir, category, status, added_at) "
            "VALUES ('u', 'f', 'd', 'Other', 'downloading', 1);");
    // Root ignores permission bits; the immutable attribute stops every writer.
    if (std::system(("chattr +i '" + db_path().string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "the file system has no immutable attribute";
    }
    auto opened = open_manager(data().string(), "/d", small_runtime());
    std::system(("chattr -i '" + db_path().string() + "'").c_str());
    ASSERT_FALSE(opened.has_value());
    EXPECT_FALSE(opened.error().message().empty());
    EXPECT_EQ(raw_column(db_path(), "SELECT status FROM downloads"), "downloading")
        << "nothing half-written";
    EXPECT_TRUE(set_aside(data()).empty()) << "a sound file that cannot be written stays";
}

TEST_F(OpenManagerTest, RestartPausesRunningAndQueuedRowsAndStartsNothing) {
    { auto first = open(); }
    raw_sql(db_path(),
            "INSERT INTO downloads (url, file_name, save_dir, category, status, added_at, "
            "error) VALUES "
            "('http://127.0.0.1:9/a', 'a', 'd', 'Other', 'downloading', 1, NULL),"
            "('http://127.0.0.1:9/b', 'b', 'd', 'Other', 'queued', 2, NULL),"
            "('http://127.0.0.1:9/c', 'c', 'd', 'Other', 'scheduled', 3, NULL),"
            "('http://127.0.0.1:9/d', 'd', 'd', 'Other', 'failed', 4, 'server responded with "
            "HTTP 503 Service Unavailable');");
    auto opened = open();
    ASSERT_TRUE(opened.manager);
    EXPECT_EQ(raw_column(db_path(), "SELECT status FROM downloads ORDER BY id"),
              "paused,paused,scheduled,failed");
    const auto items = snapshot_downloads(*opened.manager);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].status, DownloadStatus::paused);
    EXPECT_EQ(items[3].status, DownloadStatus::failed);
    EXPECT_FALSE(items[3].retry_at.has_value()) << "no retry survives a restart";
    auto state = opened.manager->state.lock();
    EXPECT_EQ(state->running_count(), 0u);
    EXPECT_FALSE(state->retry_pending());
    EXPECT_EQ(state->when_done_action, PowerAction::nothing);
}

TEST_F(OpenManagerTest, GlobalLimiterStartsFromTheSettings) {
    struct Case {
        bool limit_speed;
        std::int64_t speed_limit;
        std::uint64_t rate;
    };
    const Case cases[] = {{true, 100, 1024},
                          {true, 2000000, 2000000},
                          {true, 0, 1024},
                          {true, -5, 1024},
                          {false, 2000000, 0}};
    for (const auto& c : cases) {
        Settings s = default_settings("/d");
        s.limit_speed = c.limit_speed;
        s.speed_limit = c.speed_limit;
        EXPECT_EQ(global_limiter_rate(s), c.rate) << c.speed_limit;
    }
    { auto first = open(); }
    raw_sql(
        db_path(),
        R"(UPDATE settings SET value = '{"download_dir":"/d","limit_speed":true,"speed_limit":100}')");
    auto opened = open();
    ASSERT_TRUE(opened.manager);
    EXPECT_EQ(opened.manager->limiter->rate(), 1024u);
}

// A folder an earlier version stored as a relative path made every add without a folder fail
// ("the folder ... is not a full path"): it counts as none, and the row is repaired.
TEST_F(OpenManagerTest, StoredRelativeDownloadFolderCountsAsNone) {
    { auto first = open(); }
    for (const char* stored : {"Downloads/Compressed", " /home/u/Elsewhere"}) {
        SCOPED_TRACE(stored);
        raw_sql(db_path(), std::string(R"(UPDATE settings SET value = '{"download_dir":")") +
                               stored + R"(","close_to_tray":false}')");
        auto opened = open();
        ASSERT_TRUE(opened.manager);
        const Settings settings = snapshot_settings(*opened.manager);
        EXPECT_EQ(settings.download_dir, "/home/u/Downloads");
        EXPECT_FALSE(settings.close_to_tray) << "the rest is kept";
        EXPECT_EQ(settings_from_json(raw_column(db_path(), "SELECT value FROM settings")),
                  settings);
        // An add without a folder, as the add dialog makes it.
        const auto id =
            enter_new_download(*opened.manager,
                               test::new_download("http://127.0.0.1:9/a.zip", "a.zip",
                                                  category_save_dir(settings, Category::compressed),
                                                  DownloadStatus::paused),
                               {});
        ASSERT_TRUE(id.has_value()) << id.error().message();
    }
}

TEST_F(OpenManagerTest, UnusableStoredProxyDoesNotStopTheStartUp) {
    const std::string bad_proxy = "http://[::1";
    ASSERT_FALSE(core::build_http_client(bad_proxy).has_value());
    { auto first = open(); }
    raw_sql(db_path(), "UPDATE settings SET value = '{\"download_dir\":\"/d\",\"proxy\":\"" +
                           bad_proxy + "\"}'");
    auto opened = open();
    ASSERT_TRUE(opened.manager);
    EXPECT_EQ(snapshot_settings(*opened.manager).proxy, bad_proxy) << "the setting is kept";
    EXPECT_EQ(opened.manager->client.copy().configured_proxy(), "");
}

// The proxy's user name and password never stay in the database in the clear: a settings update
// stores them protected, a start reads them back for the client, and a row an older version
// wrote in the clear is protected at the next start.
TEST_F(OpenManagerTest, ProxyPasswordIsStoredProtectedAndReadBack) {
    const std::string proxy = "http://ann:S3cret@127.0.0.1:3128";
    {
        auto first = open();
        ASSERT_TRUE(first.manager);
        Settings s = snapshot_settings(*first.manager);
        s.proxy = "  " + proxy + " ";
        ASSERT_TRUE(update_settings(*first.manager, s).has_value());
        EXPECT_EQ(snapshot_settings(*first.manager).proxy, proxy);
    }
    const std::string row = raw_column(db_path(), "SELECT value FROM settings");
    EXPECT_EQ(row.find("S3cret"), std::string::npos) << row;
    EXPECT_EQ(row.find("ann"), std::string::npos) << row;
    EXPECT_NE(row.find(R"("proxy":"dpapi:)"), std::string::npos) << row;

    auto second = open();
    ASSERT_TRUE(second.manager);
    EXPECT_EQ(snapshot_settings(*second.manager).proxy, proxy);
    EXPECT_EQ(second.manager->client.copy().configured_proxy(), proxy);
}

TEST_F(OpenManagerTest, ProxyPasswordStoredInTheClearIsReadAndProtected) {
    const std::string proxy = "http://bob:pw0rd@127.0.0.1:3128";
    { auto first = open(); }
    raw_sql(db_path(), "UPDATE settings SET value = '{\"download_dir\":\"/d\",\"proxy\":\"" +
                           proxy + "\",\"max_parallel\":7}'");

    // Without a usable key the row stays as it was, still readable.
    ManagerOptions refusing = small_runtime();
    refusing.protection = test::refusing_protection();
    {
        auto opened = open_manager(data().string(), "/dl", refusing);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(snapshot_settings(*opened->manager).proxy, proxy);
        EXPECT_NE(raw_column(db_path(), "SELECT value FROM settings").find(proxy),
                  std::string::npos);
        // Nor does a settings update write the password in the clear: it is refused.
        Settings s = snapshot_settings(*opened->manager);
        s.max_parallel = 2;
        const auto refused = update_settings(*opened->manager, s);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(),
                  "the proxy's user name and password could not be stored protected");
        EXPECT_EQ(snapshot_settings(*opened->manager).max_parallel, 7u);
    }

    auto opened = open();
    ASSERT_TRUE(opened.manager);
    const Settings s = snapshot_settings(*opened.manager);
    EXPECT_EQ(s.proxy, proxy);
    EXPECT_EQ(s.max_parallel, 7u) << "every other value is kept";
    EXPECT_EQ(s.download_dir, "/d");
    const std::string row = raw_column(db_path(), "SELECT value FROM settings");
    EXPECT_EQ(row.find("pw0rd"), std::string::npos) << row;

    // A proxy without user information has nothing to hide and stays readable.
    Settings plain = s;
    plain.proxy = "http://127.0.0.1:3128";
    ASSERT_TRUE(update_settings(*opened.manager, plain).has_value());
    EXPECT_NE(raw_column(db_path(), "SELECT value FROM settings")
                  .find(R"("proxy":"http://127.0.0.1:3128")"),
              std::string::npos);
}

// The data folder and the database files (the write-ahead log and shared memory included) are
// the owner's alone: made so, and tightened at a start that finds them open to others.
TEST_F(OpenManagerTest, DataFolderAndDatabaseFilesAreTheOwnersAlone) {
    const auto mode_of = [](const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    };
    const std::filesystem::path companions[] = {db_path(), data() / "quillmar.db-wal",
                                                data() / "quillmar.db-shm"};
    {
        auto first = open();
        ASSERT_TRUE(first.manager);
        EXPECT_EQ(mode_of(data()), 0700u);
        for (const auto& file : companions) {
            EXPECT_EQ(mode_of(file), 0600u) << file;
        }
    }
    // Another reader keeps the log and shared memory open while everything is opened up.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM settings", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::filesystem::permissions(data(), std::filesystem::perms(0755));
    for (const auto& file : companions) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        std::filesystem::permissions(file, std::filesystem::perms(0644));
    }
    {
        auto second = open();
        ASSERT_TRUE(second.manager);
        EXPECT_EQ(mode_of(data()), 0700u);
        for (const auto& file : companions) {
            EXPECT_EQ(mode_of(file), 0600u) << file;
        }
    }
    sqlite3_close(reader);
}

// Under a umask of 000 the folders a first start makes are still its owner's alone, so no other
// user can put a list there first. A data folder or list another user made (in a parent open to
// all) is refused with a message, and nothing it holds, a pending deletion of this user's file
// among it, is acted on.
TEST_F(OpenManagerTest, MadeFoldersArePrivateAndAnotherUsersDataFolderOrListIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    const auto mode_of = [](const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    };
    const auto shared = dir_ / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms(0777));
    {
        const mode_t old_mask = ::umask(0);
        auto opened = open_manager((shared / "a" / "b" / "data").string(), "/d", small_runtime());
        ::umask(old_mask);
        ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
        for (const auto& folder : {shared / "a", shared / "a" / "b", shared / "a" / "b" / "data"}) {
            EXPECT_EQ(mode_of(folder), 0700u) << folder;
        }
    }

    const auto mine = dir_ / "mine.txt";
    quillmar::test::write_file(mine, "keep");
    struct Case {
        const char* name;
        bool folder_theirs;
    };
    for (const Case c : {Case{"the data folder", true}, Case{"the list", false}}) {
        SCOPED_TRACE(c.name);
        const auto data = shared / (std::string("theirs-") + (c.folder_theirs ? "folder" : "list"));
        {
            auto made = open_manager(data.string(), "/d", small_runtime());
            ASSERT_TRUE(made.has_value()) << made.error().engine_error_text();
        }
        {
            auto db = sqlite::Connection::open(data / "quillmar.db");
            ASSERT_TRUE(db.has_value());
            DownloadRecord record;
            record.id = 1;
            record.save_dir = dir_.path().string();
            record.file_name = "mine.txt";
            record.kind = DownloadKind::file;
            record.status = DownloadStatus::completed;
            ASSERT_TRUE(insert_pending_deletion(*db, record).has_value());
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
            if (c.folder_theirs || entry.path().filename() == "quillmar.db") {
                ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
            }
        }
        if (c.folder_theirs) {
            ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
        }

        auto refused = open_manager(data.string(), "/d", small_runtime());
        ASSERT_FALSE(refused.has_value());
        const std::string text = refused.error().one_line();
        EXPECT_NE(text.find("belongs to another user"), std::string::npos) << text;
        EXPECT_NE(text.find(c.folder_theirs ? data.string() : (data / "quillmar.db").string()),
                  std::string::npos)
            << text;
        EXPECT_EQ(quillmar::test::read_file(mine), "keep");
    }
}

// Every name below `folder` with its mode and owner: what the person finds there.
std::map<std::string, std::string> modes_below(const std::filesystem::path& folder) {
    std::map<std::string, std::string> seen;
    auto describe = [](const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    };
    seen["."] = describe(folder);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        seen[std::filesystem::relative(entry.path(), folder).string()] = describe(entry.path());
    }
    return seen;
}

// The data folder's parent (the XDG data folder) lies below a folder another user can change (a
// group folder, a sticky one), and that user put a link to a folder of the person's on the way:
// the start refuses it by name, and the person's folder keeps its modes and gets no list, log or
// lock. A link the person put there themselves is followed.
TEST_F(OpenManagerTest, ADataFolderReachedThroughAnotherUsersLinkIsRefused) {
    if (!quillmar::test::can_play_two_users()) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        mode_t shared_mode;
        bool whole;   // the link stands for the XDG folder itself, else for "tolvex" in it
        bool theirs;  // made by the other user, else by the person
    };
    const Case cases[] = {
        {"group folder, their link for the whole folder", 02775, true, true},
        {"group folder, their link for tolvex", 02775, false, true},
        {"sticky folder, their link for the whole folder", 01777, true, true},
        {"sticky folder, their link for tolvex", 01777, false, true},
        {"sticky folder, the person's own link", 01777, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root("quillmar-linked-data-");
        fs::permissions(root.path(), fs::perms(0755));
        const fs::path p = root / "person";
        fs::create_directories(p / "tolvex" / "Quillmar");
        for (const fs::path& folder : {p, p / "tolvex", p / "tolvex" / "Quillmar"}) {
            fs::permissions(folder, fs::perms(0755));
        }
        const fs::path shared = root / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), 0, quillmar::test::kOtherUser), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.shared_mode), 0);
        const fs::path xdg = c.whole ? shared / "xdg" : shared;
        const std::string name = c.whole ? "xdg" : "tolvex";
        const fs::path target = c.whole ? p : p / "tolvex";
        if (c.theirs) {
            ASSERT_EQ(quillmar::test::as_other_user(
                          shared, "ln -s '" + target.string() + "' '" + name + "'"),
                      0);
        } else {
            fs::create_symlink(target, shared / name);
        }
        const fs::path data = xdg / "tolvex" / "Quillmar";
        const auto before = modes_below(p);

        auto opened = open_manager(data.string(), "/d", small_runtime());
        if (c.theirs) {
            ASSERT_FALSE(opened.has_value());
            const std::string text = opened.error().one_line();
            EXPECT_NE(text.find("a link on the way belongs to another user"), std::string::npos)
                << text;
            EXPECT_NE(text.find(data.string()), std::string::npos) << text;
            EXPECT_EQ(modes_below(p), before);
        } else {
            ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
            EXPECT_TRUE(fs::exists(p / "tolvex" / "Quillmar" / "quillmar.db"));
        }
    }
}

TEST_F(OpenManagerTest, InitManagerFillsTheSlotOnceAndRetriesAfterAFailure) {
    std::filesystem::create_directories(db_path());  // unopenable at first
    EXPECT_FALSE(current_manager());
    auto failed = init_manager(data().string(), "/d", small_runtime());
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(current_manager());

    std::filesystem::remove(db_path());
    ASSERT_TRUE(init_manager(data().string(), "/d", small_runtime()).has_value());
    const auto first = current_manager();
    ASSERT_TRUE(first);
    ASSERT_TRUE(init_manager((dir_ / "other").string(), "/e", small_runtime()).has_value());
    EXPECT_EQ(current_manager(), first);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "other"));
}

}  // namespace
}  // namespace quillmar::engine
