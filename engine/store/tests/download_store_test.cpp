#include "engine/store/download_store.hpp"

#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/store/tests/store_fixture.hpp"

namespace quillmar::engine {
namespace {

using quillmar::test::TempDir;
using test::raw_sql;
using test::raw_text;

// The table as it was before the headers, speed_limit and kind columns existed.
constexpr const char* kOldSchema =
    "CREATE TABLE downloads (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, "
    "file_name TEXT NOT NULL, save_dir TEXT NOT NULL, category TEXT NOT NULL, "
    "status TEXT NOT NULL, downloaded INTEGER NOT NULL DEFAULT 0, total INTEGER, "
    "resumable INTEGER NOT NULL DEFAULT 0, error TEXT, added_at INTEGER NOT NULL, "
    "completed_at INTEGER);";

std::string column_list(const std::filesystem::path& db) {
    return raw_text(db,
                    "SELECT group_concat(name, ',') FROM (SELECT name FROM "
                    "pragma_table_info('downloads') ORDER BY cid)");
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override { path_ = dir_.path() / "quillmar.db"; }
    sqlite::Connection open_prepared() {
        auto db = sqlite::Connection::open(path_);
        EXPECT_TRUE(db.has_value());
        auto prepared = prepare_database(*db);
        EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
        return std::move(*db);
    }
    DownloadRecord sample(std::string url = "https://example.com/a.zip") {
        DownloadRecord r;
        r.url = std::move(url);
        r.file_name = "a.zip";
        r.save_dir = "/home/u/Downloads/Compressed";
        r.category = Category::compressed;
        r.kind = DownloadKind::file;
        r.status = DownloadStatus::queued;
        r.added_at = 1700000000123;
        return r;
    }

    TempDir dir_{"quillmar-store-"};
    std::filesystem::path path_;
    HeaderProtection protection_ = HeaderProtection::system();
};

TEST_F(StoreTest, FreshDatabaseHasBothTablesWalAndAllColumnsInOrder) {
    auto db = open_prepared();
    EXPECT_EQ(column_list(path_),
              "id,url,file_name,save_dir,category,status,downloaded,total,resumable,error,"
              "added_at,completed_at,headers,speed_limit,kind");
    EXPECT_EQ(raw_text(path_, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw_text(path_, "SELECT count(*) FROM settings"), "0");

    // A second start changes nothing in the schema.
    const std::string schema = raw_text(path_, "SELECT group_concat(sql, ';') FROM sqlite_master");
    auto again = open_prepared();
    EXPECT_EQ(raw_text(path_, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
}

TEST_F(StoreTest, OldSchemaGainsColumnsInOrderAndOldRowsReadDefaults) {
    raw_sql(path_, std::string(kOldSchema) +
                       "INSERT INTO downloads (url, file_name, save_dir, category, status, "
                       "downloaded, total, resumable, error, added_at, completed_at) VALUES "
                       "('http://h/x.mp4', 'x.mp4', '/d', 'Video', 'completed', 10, 10, 1, NULL, "
                       "5, 6);");
    auto db = open_prepared();
    EXPECT_EQ(column_list(path_),
              "id,url,file_name,save_dir,category,status,downloaded,total,resumable,error,"
              "added_at,completed_at,headers,speed_limit,kind");

    auto loaded = load_download_table(db, protection_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_EQ(loaded->records.size(), 1u);
    const auto& r = loaded->records.begin()->second;
    EXPECT_EQ(r.kind, DownloadKind::file);
    EXPECT_EQ(r.speed_limit, 0);
    EXPECT_EQ(r.category, Category::video);
    EXPECT_EQ(r.status, DownloadStatus::completed);
    EXPECT_EQ(r.total, 10);
    EXPECT_EQ(r.completed_at, 6);
    EXPECT_TRUE(loaded->headers.empty());
}

TEST_F(StoreTest, InsertUpdateAndLoadRoundTrip) {
    auto db = open_prepared();
    DownloadRecord r = sample();
    r.kind = DownloadKind::hls;
    r.speed_limit = 4096;
    const std::vector<HttpHeader> headers = {{"Referer", "https://example.com/"},
                                             {"Cookie", "session=\"x\"; é=1"}};
    auto inserted = insert_download(db, r, headers, protection_);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
    EXPECT_FALSE(inserted->headers_withheld);
    r.id = inserted->id;

    // The headers are protected at rest: no cookie in the clear.
    const std::string stored = raw_text(path_, "SELECT headers FROM downloads");
    EXPECT_TRUE(stored.starts_with("dpapi:")) << stored;
    EXPECT_EQ(stored.find("session"), std::string::npos);
    EXPECT_EQ(stored.find_first_of("ABCDEF"), std::string::npos) << "lowercase hex";

    r.status = DownloadStatus::failed;
    r.error = "server responded with HTTP 503 Service Unavailable";
    r.downloaded = 77;
    r.total = 1000;
    r.resumable = true;
    r.completed_at = 99;
    r.file_name = "b.zip";
    ASSERT_TRUE(update_download_row(db, r).has_value());
    // Not written by the row update.
    EXPECT_EQ(raw_text(path_, "SELECT kind || added_at FROM downloads"), "hls1700000000123");

    auto loaded = load_download_table(db, protection_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->records.at(r.id), r);
    EXPECT_EQ(loaded->headers.at(r.id), headers);
    EXPECT_EQ(raw_text(path_, "SELECT headers FROM downloads"), stored) << "not rewritten";

    // A row update for an id that has no row is no error and changes nothing.
    DownloadRecord gone = r;
    gone.id = r.id + 100;
    EXPECT_TRUE(update_download_row(db, gone).has_value());
    ASSERT_TRUE(delete_download_row(db, r.id).has_value());
    EXPECT_EQ(raw_text(path_, "SELECT count(*) FROM downloads"), "0");
}

TEST(StoredDownloadRow, KeepsStoredFieldsAsTextsAndDropsLiveValues) {
    struct Case {
        Category category;
        DownloadStatus status;
        DownloadKind kind;
        std::string_view texts;  // category/status/kind as stored
    };
    const Case cases[] = {
        {Category::video, DownloadStatus::downloading, DownloadKind::hls, "Video/downloading/hls"},
        {Category::other, DownloadStatus::failed, DownloadKind::ytdlp, "Other/failed/ytdlp"},
        {Category::music, DownloadStatus::completed, DownloadKind::file, "Music/completed/file"},
    };
    for (const auto& c : cases) {
        DownloadRecord record{.id = 7,
                              .url = "http://h/a.zip",
                              .file_name = "a.zip",
                              .save_dir = "/d",
                              .category = c.category,
                              .kind = c.kind,
                              .status = c.status,
                              .downloaded = 5,
                              .total = 9,
                              .speed = 100,
                              .connections = 4,
                              .resumable = true,
                              .error = "e",
                              .speed_limit = 3,
                              .added_at = 11,
                              .completed_at = 12,
                              .converting = true,
                              .retry_at = 13};
        const StoredDownload row = stored_download(record);
        EXPECT_EQ(row.category + "/" + row.status + "/" + row.kind, c.texts);
        record.speed = 0;
        record.connections = 0;
        record.converting = false;
        record.retry_at.reset();
        EXPECT_EQ(download_record(row), record) << c.texts;
    }
}

TEST_F(StoreTest, EmptyHeaderListIsStoredAsNull) {
    auto db = open_prepared();
    auto inserted = insert_download(db, sample(), {}, protection_);
    ASSERT_TRUE(inserted.has_value());
    EXPECT_EQ(raw_text(path_, "SELECT headers FROM downloads"), "<null>");
    ASSERT_TRUE(update_download_headers(db, inserted->id, {{"A", "b"}}, protection_).has_value());
    ASSERT_NE(raw_text(path_, "SELECT headers FROM downloads"), "<null>");
    ASSERT_TRUE(update_download_headers(db, inserted->id, {}, protection_).has_value());
    EXPECT_EQ(raw_text(path_, "SELECT headers FROM downloads"), "<null>");
}

TEST_F(StoreTest, RefusedProtectionStoresNothingInTheClear) {
    auto db = open_prepared();
    const auto refusing = test::refusing_protection();
    auto inserted = insert_download(db, sample(), {{"Cookie", "secret=1"}}, refusing);
    ASSERT_TRUE(inserted.has_value());
    EXPECT_TRUE(inserted->headers_withheld);
    EXPECT_EQ(raw_text(path_, "SELECT headers FROM downloads"), "<null>");

    auto withheld = update_download_headers(db, inserted->id, {{"Cookie", "secret=1"}}, refusing);
    ASSERT_TRUE(withheld.has_value());
    EXPECT_TRUE(*withheld);
    EXPECT_EQ(raw_text(path_, "SELECT headers FROM downloads"), "<null>");

    // Plain headers left by an older writer are not kept in the clear either, but stay in
    // memory for this run.
    raw_sql(path_, "UPDATE downloads SET headers = '[[\"Cookie\",\"secret=1\"]]'");
    auto loaded = load_download_table(db, refusing);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(raw_text(path_, "SELECT headers FROM downloads"), "<null>");
    EXPECT_EQ(loaded->headers.at(inserted->id), (std::vector<HttpHeader>{{"Cookie", "secret=1"}}));
    EXPECT_TRUE(loaded->headers_withheld.contains(inserted->id));
}

// How each stored headers text reads, and what the start-up leaves in the column.
TEST_F(StoreTest, StoredHeaderTextsDecodeAndAreRewrittenAsNeeded) {
    auto db = open_prepared();
    auto sealed = protect_headers({{"Referer", "https://r/"}}, protection_);
    ASSERT_TRUE(sealed.has_value() && sealed->value.has_value());
    const std::string upper =
        sealed->value->substr(0, 6) + base::ascii_upper(sealed->value->substr(6));

    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::vector<HttpHeader> headers;
        // What the column holds after the load: "same", "<null>" or "dpapi".
        std::string after;
    };
    const std::vector<Case> cases = {
        {"null", std::nullopt, {}, "<null>"},
        {"prefix alone", "dpapi:", {}, "same"},
        {"odd hex digits", "dpapi:abc", {}, "same"},
        {"not hex", "dpapi:zz", {}, "same"},
        {"not ours", "dpapi:00112233445566778899aabbccddeeff00112233445566778899", {}, "same"},
        {"sealed", *sealed->value, {{"Referer", "https://r/"}}, "same"},
        {"sealed upper-case hex", upper, {{"Referer", "https://r/"}}, "same"},
        {"plain pair", R"( [ ["Cookie" , "a=b"] ] )", {{"Cookie", "a=b"}}, "dpapi"},
        {"plain empty list", "[]", {}, "<null>"},
        {"empty text", "", {}, "<null>"},
        {"not json", "Cookie: a=b", {}, "<null>"},
        {"object", R"({"Cookie":"a=b"})", {}, "<null>"},
        {"array of strings", R"(["Cookie","a=b"])", {}, "<null>"},
        {"three-element pair", R"([["a","b","c"]])", {}, "<null>"},
        {"trailing text", R"([["a","b"]] x)", {}, "<null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_sql(path_, "DELETE FROM downloads");
        auto inserted = insert_download(db, sample(), {}, protection_);
        ASSERT_TRUE(inserted.has_value());
        auto column = db.prepare("UPDATE downloads SET headers = ?1");
        ASSERT_TRUE(column.has_value());
        ASSERT_TRUE(column->bind(1, c.stored).has_value());
        ASSERT_TRUE(column->run().has_value());

        auto loaded = load_download_table(db, protection_);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        const auto found = loaded->headers.find(inserted->id);
        const std::vector<HttpHeader> got =
            found == loaded->headers.end() ? std::vector<HttpHeader>{} : found->second;
        EXPECT_EQ(got, c.headers);

        const std::string now = raw_text(path_, "SELECT headers FROM downloads");
        if (c.after == "same") {
            EXPECT_EQ(now, c.stored.value_or("<null>"));
        } else if (c.after == "dpapi") {
            EXPECT_TRUE(now.starts_with("dpapi:")) << now;
        } else {
            EXPECT_EQ(now, c.after);
        }
    }
}

TEST_F(StoreTest, LoadPausesQueuedAndDownloadingRowsAndParsesTextsExactly) {
    auto db = open_prepared();
    raw_sql(path_,
            "INSERT INTO downloads (url, file_name, save_dir, category, status, added_at, kind) "
            "VALUES "
            "('u1', 'f1', 'd', 'Video', 'downloading', 1, 'file'),"
            "('u2', 'f2', 'd', 'video', 'queued', 2, 'hls'),"
            "('u3', 'f3', 'd', 'Music', 'scheduled', 3, 'ytdlp'),"
            "('u4', 'f4', 'd', 'Other', 'failed', 4, 'HLS'),"
            "('u5', 'f5', 'd', 'Programs', 'completed', 5, 'file'),"
            "('u6', 'f6', 'd', 'Documents', 'Paused', 6, 'file'),"
            "('u7', 'f7', 'd', 'Compressed', 'running', 7, 'file');");
    auto loaded = load_download_table(db, protection_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();

    const auto& r = loaded->records;
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r.at(1).status, DownloadStatus::paused);
    EXPECT_EQ(r.at(2).status, DownloadStatus::paused);
    EXPECT_EQ(r.at(3).status, DownloadStatus::scheduled);
    EXPECT_EQ(r.at(4).status, DownloadStatus::failed);
    EXPECT_EQ(r.at(5).status, DownloadStatus::completed);
    EXPECT_EQ(r.at(6).status, DownloadStatus::paused);
    EXPECT_EQ(r.at(7).status, DownloadStatus::paused);
    EXPECT_EQ(r.at(2).category, Category::other);
    EXPECT_EQ(r.at(1).category, Category::video);
    EXPECT_EQ(r.at(2).kind, DownloadKind::hls);
    EXPECT_EQ(r.at(3).kind, DownloadKind::ytdlp);
    EXPECT_EQ(r.at(4).kind, DownloadKind::file);

    // Only the two that were running or waiting are rewritten.
    EXPECT_EQ(raw_text(path_,
                       "SELECT group_concat(status, ',') FROM (SELECT status FROM "
                       "downloads ORDER BY id)"),
              "paused,paused,scheduled,failed,completed,Paused,running");
}

TEST_F(StoreTest, RowsLeftQueuedAreWrittenBackInOneTransaction) {
    auto db = open_prepared();
    // No automatic checkpoint: every commit's pages then stay in the write-ahead log.
    ASSERT_TRUE(db.execute_batch("PRAGMA wal_autocheckpoint = 0").has_value());
    constexpr int rows = 300;
    std::string insert =
        "INSERT INTO downloads (url, file_name, save_dir, category, status, added_at) VALUES ";
    for (int n = 1; n <= rows; ++n) {
        insert += (n > 1 ? ", ('u" : "('u") + std::to_string(n) + "', 'f" + std::to_string(n) +
                  "', 'd', 'Video', '" + (n % 2 == 0 ? "queued" : "downloading") + "', " +
                  std::to_string(n) + ")";
    }
    raw_sql(path_, insert + ";");
    ASSERT_TRUE(db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)").has_value());

    auto loaded = load_download_table(db, protection_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(raw_text(path_, "SELECT count(*) FROM downloads WHERE status = 'paused'"),
              std::to_string(rows));
    // One commit writes each changed page once; a commit per row would add a frame per row.
    auto log = db.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE(log->step().value_or(false));
    const auto frames = log->column_int64(1);
    ASSERT_TRUE(frames.has_value());
    EXPECT_LT(*frames, rows / 10);
}

// One unreadable row costs only itself; the others load and are written back as usual.
TEST_F(StoreTest, RowWithWrongStorageTypeIsSkippedAndListed) {
    auto db = open_prepared();
    raw_sql(path_,
            "INSERT INTO downloads (id, url, file_name, save_dir, category, status, added_at, "
            "downloaded, total) VALUES "
            "(1, 'u', 'f', 'd', 'Video', 'paused', 1, 'many', NULL),"
            "(2, 'u', 'g', 'd', 'Video', 'queued', 2, 5.0, 1e3),"
            "(3, 'u', 'h', 'd', 'Video', 'paused', 3, 1, 2.5);");
    auto loaded = load_download_table(db, protection_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_EQ(loaded->records.size(), 1u);
    EXPECT_EQ(loaded->records.at(2).downloaded, 5);
    EXPECT_EQ(loaded->records.at(2).total, 1000);
    EXPECT_EQ(raw_text(path_, "SELECT status FROM downloads WHERE id = 2"), "paused");
    ASSERT_EQ(loaded->skipped.size(), 2u);
    EXPECT_EQ(loaded->skipped[0].id, 1);
    EXPECT_EQ(loaded->skipped[0].reason, "Invalid column type Text at index: 6, name: downloaded");
    EXPECT_EQ(loaded->skipped[1].id, 3);
    EXPECT_EQ(loaded->skipped[1].reason, "Invalid column type Real at index: 7, name: total");
}

TEST_F(StoreTest, CorruptOrUnopenableDatabaseGivesSqliteErrors) {
    {
        std::ofstream junk(path_);
        junk << std::string(4096, 'x');
    }
    auto db = sqlite::Connection::open(path_);
    ASSERT_TRUE(db.has_value());
    auto prepared = prepare_database(*db);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message(), "file is not a database");

    auto folder = sqlite::Connection::open(dir_.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_FALSE(folder.error().message().empty());
}

}  // namespace
}  // namespace quillmar::engine
