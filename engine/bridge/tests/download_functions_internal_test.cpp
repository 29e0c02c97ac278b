// Adding, listing and changing downloads through the bridge's synchronous and task dispatch,
// against a real manager on a temporary folder. Downloads are added paused or scheduled unless
// a test wants them to run, so that the queue leaves them alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/bridge/tests/download_functions_fixture.hpp"
#include "engine/manager/tests/state_probe.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

using api::DownloadKind;
using api::DownloadStatus;
using api::HttpHeader;
using api::StartMode;
using engine::test::state_of;

// Drives the bridge's download functions (add, batch add, list, remove, rename, change address,
// move) through call_sync or call_async with encoded arguments, and checks each result three ways:
// the reply's outcome, the manager's in-memory record (listed, record_of, state_of) and the stored
// row (row_column). add_call and add encode the add arguments in one fixed order (url, name,
// folder, start, kind, headers) and default to a paused start. force_status and direct edits of
// manager().state under its lock create statuses and work entries that the API cannot produce.
// Tests that fake a running or moving download with a work entry erase it afterwards, so the
// download is idle again for later calls. Some tests install store triggers with raw_sql so that
// row writes fail, then drop them.
Bytes add_call(const std::string& url, std::optional<std::string> name = std::nullopt,
               std::optional<std::string> folder = std::nullopt,
               StartMode start = StartMode::paused, DownloadKind kind = DownloadKind::file,
               std::vector<HttpHeader> headers = {}) {
    return call_sync(kAdd, encode(url, name, folder, start, kind, headers));
}

// Returns only the new id decoded from the reply, so it suits tests where the add must succeed;
// tests that expect a refusal use add_call and read the reply with outcome instead.
std::int64_t add(const std::string& url, std::optional<std::string> name = std::nullopt,
                 std::optional<std::string> folder = std::nullopt,
                 StartMode start = StartMode::paused, DownloadKind kind = DownloadKind::file,
                 std::vector<HttpHeader> headers = {}) {
    return value_of<std::int64_t>(add_call(url, name, folder, start, kind, headers));
}

// Puts a download into a status the API cannot give it directly (completed, failed).
void force_status(std::int64_t id, DownloadStatus status) {
    // The lock guard lives to the end of the function, so the status is changed under the
    // manager's lock. Only the in-memory record changes here; the stored row keeps its old status
    // until something writes it.
    auto state = manager().state.lock();
    state->records.at(id).status = status;
}

// Every test shares the one manager and its download folder, which is why each test works in its
// own fresh_folder.
class DownloadTopics : public ::testing::Test {
  protected:
    // Calling manager() makes sure the manager exists before the test body runs; the returned
    // value is not needed, so it is cast to void.
    void SetUp() override { (void)manager(); }
};

// ---- add_download ------------------------------------------------------------------------------

TEST_F(DownloadTopics, AddDecidesLinkKindNameFolderAndStatus) {
    // A folder for the cases that pass one explicitly. Cases without a folder fall back to a
    // category subfolder of downloads_dir().
    const fs::path given = fresh_folder("add-given");
    // One row per add: the inputs passed to add_call, then what the listed item and the stored row
    // must show afterwards.
    struct Case {
        std::string url;
        std::optional<std::string> name;
        std::optional<std::string> folder;
        StartMode start;
        DownloadKind kind;
        // expected
        std::string stored_url;
        DownloadKind stored_kind;
        std::string file_name;
        std::string save_dir;
        api::Category category;
        DownloadStatus status;
    };
    // The default target: downloads_dir() plus a category folder, for example "/Other" for the
    // bare host and "/Video" for Clip.MP4.
    const std::string dl = downloads_dir().string();
    const std::vector<Case> cases = {
        {"  HTTP://Example.COM  ", std::nullopt, std::nullopt, StartMode::paused,
         DownloadKind::file, "http://example.com/", DownloadKind::file, "download", dl + "/Other",
         api::Category::other, DownloadStatus::paused},
        {"https://example.com/a/Clip.MP4?x=1", "   ", "  ", StartMode::scheduled,
         DownloadKind::file, "https://example.com/a/Clip.MP4?x=1", DownloadKind::file, "Clip.MP4",
         dl + "/Video", api::Category::video, DownloadStatus::scheduled},
        // A given folder is taken as written; a given name is cleaned.
        {"https://example.com/x.bin", "  sub/dir:report?.pdf", given.string() + " ",
         StartMode::paused, DownloadKind::file, "https://example.com/x.bin", DownloadKind::file,
         "dir_report_.pdf", given.string() + " ", api::Category::documents, DownloadStatus::paused},
        // A video site decides the kind whatever the caller expected; the quality choice rides
        // in the stored link and names the extension.
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=5#quillmar=audio", std::nullopt,
         given.string(), StartMode::paused, DownloadKind::file,
         "https://www.youtube.com/watch?v=dQw4w9WgXcQ#quillmar=audio", DownloadKind::ytdlp,
         "Video.m4a", given.string(), api::Category::music, DownloadStatus::paused},
        {"https://youtu.be/dQw4w9WgXcQ", "My talk", given.string(), StartMode::paused,
         DownloadKind::hls, "https://www.youtube.com/watch?v=dQw4w9WgXcQ", DownloadKind::ytdlp,
         "My talk.mp4", given.string(), api::Category::video, DownloadStatus::paused},
        // A playlist link is HLS whatever the caller expected; its name comes from the link.
        {"http://media.example/live/show.m3u8?token=1", std::nullopt, given.string(),
         StartMode::paused, DownloadKind::file, "http://media.example/live/show.m3u8?token=1",
         DownloadKind::hls, "show.ts", given.string(), api::Category::video,
         DownloadStatus::paused},
        // The caller's ytdlp stays for any page; the link keeps only the choice fragment.
        {"http://pages.example/watch/42#quillmar=mp3", std::nullopt, given.string(),
         StartMode::paused, DownloadKind::ytdlp, "http://pages.example/watch/42#quillmar=mp3",
         DownloadKind::ytdlp, "Video.mp3", given.string(), api::Category::music,
         DownloadStatus::paused},
        {"http://pages.example/file.zip", std::nullopt, given.string(), StartMode::paused,
         DownloadKind::hls, "http://pages.example/file.zip", DownloadKind::hls, "file.ts",
         given.string(), api::Category::video, DownloadStatus::paused},
        // No name hides its file behind a leading dot or shows another extension than it has,
        // whether it comes from the link, is typed, or names a video.
        {"https://example.com/dl/.bashrc", std::nullopt, given.string(), StartMode::paused,
         DownloadKind::file, "https://example.com/dl/.bashrc", DownloadKind::file, "bashrc",
         given.string(), api::Category::other, DownloadStatus::paused},
        {"https://example.com/dl/invoice%E2%80%AEfdp.exe", std::nullopt, given.string(),
         StartMode::paused, DownloadKind::file, "https://example.com/dl/invoice%E2%80%AEfdp.exe",
         DownloadKind::file, "invoicefdp.exe", given.string(), api::Category::programs,
         DownloadStatus::paused},
        {"https://example.com/x.bin", "..receipt\u202Efdp.exe", given.string(), StartMode::paused,
         DownloadKind::file, "https://example.com/x.bin", DownloadKind::file, "receiptfdp.exe",
         given.string(), api::Category::programs, DownloadStatus::paused},
        {"https://youtu.be/dQw4w9WgXcQ", ".Our \u2067talk", given.string(), StartMode::paused,
         DownloadKind::file, "https://www.youtube.com/watch?v=dQw4w9WgXcQ", DownloadKind::ytdlp,
         "Our talk.mp4", given.string(), api::Category::video, DownloadStatus::paused},
    };
    for (const auto& c : cases) {
        // Labels any failure with the input link, so a failing row of the table can be identified.
        SCOPED_TRACE(c.url);
        const Bytes reply = add_call(c.url, c.name, c.folder, c.start, c.kind);
        // An ASSERT inside the loop ends the whole test, because the checks after it would read an
        // id the reply does not hold.
        ASSERT_EQ(outcome(reply), "ok");
        const auto id = value_of<std::int64_t>(reply);
        const auto item = listed(id);
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->url, c.stored_url);
        EXPECT_EQ(item->kind, c.stored_kind);
        EXPECT_EQ(item->file_name, c.file_name);
        EXPECT_EQ(item->save_dir, c.save_dir);
        EXPECT_EQ(item->category, c.category);
        EXPECT_EQ(item->status, c.status);
        // A new download has no progress, no known size, and a positive time stamp for when it was
        // added.
        EXPECT_EQ(item->downloaded, 0);
        EXPECT_FALSE(item->total.has_value());
        EXPECT_GT(item->added_at, 0);
        // The row holds the same decisions, as texts.
        EXPECT_EQ(row_column(id, "url"), c.stored_url);
        EXPECT_EQ(row_column(id, "file_name"), c.file_name);
        EXPECT_EQ(row_column(id, "save_dir"), c.save_dir);
        EXPECT_EQ(row_column(id, "kind"), std::string(download_kind_text(c.stored_kind)));
        EXPECT_EQ(row_column(id, "status"), std::string(download_status_text(c.status)));
        EXPECT_EQ(row_column(id, "headers"), "<null>");
    }
    // Several rows were routed to dl + "/Video", yet adding only records the folder and never
    // creates it.
    EXPECT_FALSE(fs::exists(downloads_dir() / "Video")) << "no folder is created";
}

// Only http and https links with a full-path folder are accepted; each refusal text names the
// cause.
TEST_F(DownloadTopics, AddRefusesWhatIsNoHttpLink) {
    EXPECT_EQ(outcome(add_call("ftp://example.com/a.zip")), "unsupported URL scheme: ftp");
    EXPECT_EQ(outcome(add_call("  not a link ")), "not a valid URL: not a link");
    // The scheme is reported lowercased: "FILE" appears as "file".
    EXPECT_EQ(outcome(add_call("FILE:///etc/passwd")), "unsupported URL scheme: file");
    // A folder that is not a full path would land under the program's current folder.
    EXPECT_EQ(outcome(add_call("http://a/x", std::nullopt, std::string("relative/dir"))),
              "the folder \"relative/dir\" is not a full path");
    // A given folder is not trimmed, so a leading space makes an otherwise absolute path relative.
    // This matches the add table, where a trailing space in a given folder is kept.
    EXPECT_EQ(outcome(add_call("http://a/x", std::nullopt, " " + downloads_dir().string())),
              "the folder \" " + downloads_dir().string() + "\" is not a full path");
    // An out-of-range StartMode never reaches the function.
    Bytes args = encode(std::string("http://a/x"), std::optional<std::string>(),
                        std::optional<std::string>(), std::int32_t{3}, DownloadKind::file,
                        std::vector<HttpHeader>{});
    const std::string refused = outcome(call_sync(kAdd, args));
    // A decode failure comes back as an outcome beginning "panic: ", with the decoder's message at
    // the end.
    EXPECT_TRUE(refused.starts_with("panic: ")) << refused;
    EXPECT_TRUE(refused.ends_with("Invalid variant for StartMode: 3")) << refused;
}

// A tab or line break inside the scheme and a control before it are dropped before the scheme
// is read, as a browser reads a pasted link.
TEST_F(DownloadTopics, AddCleansControlsInsideTheScheme) {
    const fs::path folder = fresh_folder("add-controls");
    // The three links all have to store one and the same clean link.
    for (const std::string& link :
         {std::string("ht\ttps://example.com/c.bin"), std::string("\x01https://example.com/c.bin"),
          std::string("https\r\n://example.com/c.bin")}) {
        SCOPED_TRACE(link);
        const Bytes reply = add_call(link, std::nullopt, folder.string());
        ASSERT_EQ(outcome(reply), "ok");
        EXPECT_EQ(record_of(value_of<std::int64_t>(reply)).url, "https://example.com/c.bin");
    }
}

TEST_F(DownloadTopics, SameNameInOneFolderTakesTheNextFreeNumber) {
    const fs::path folder = fresh_folder("numbers");
    const std::string link = "http://example.com/files/archive.tar.gz";
    const auto first = add(link, std::nullopt, folder.string());
    const auto second = add(link, std::nullopt, folder.string());
    const auto third = add(link, std::nullopt, folder.string());
    EXPECT_EQ(record_of(first).file_name, "archive.tar.gz");
    EXPECT_EQ(record_of(second).file_name, "archive.tar (1).gz");
    EXPECT_EQ(record_of(third).file_name, "archive.tar (2).gz");

    // Another unfinished download's name in other letter case, and a file on disk, are taken.
    const auto upper = add("http://example.com/ARCHIVE.TAR.GZ", std::nullopt, folder.string());
    // The three lowercase names already hold the base name, (1) and (2) when compared without
    // regard to case, so the uppercase link takes (3) and keeps its own letter case.
    EXPECT_EQ(record_of(upper).file_name, "ARCHIVE.TAR (3).GZ");
    // A file that exists on disk, with no download behind it, still counts as taken.
    write_file(folder / "notes.txt");
    const auto notes = add("http://example.com/notes.txt", std::nullopt, folder.string());
    EXPECT_EQ(record_of(notes).file_name, "notes (1).txt");
}

// Links of one batch that share a name get the names one by one would: each the first free
// number, past the other downloads' names (in any letter case), the files on disk and the
// names the batch gave before; a number set free between batches is given again.
TEST_F(DownloadTopics, ABatchOfOneNameTakesTheFreeNumbersInOrder) {
    // Before the batch, number 2 is taken by a file on disk and number 4 by a download, so the
    // batch has to skip both.
    const fs::path folder = fresh_folder("batch-numbers");
    write_file(folder / "report (2).pdf");
    // A typed name that is free is kept as given, numbers included.
    const auto holder = add("http://example.com/x.bin", "report (4).pdf", folder.string());
    ASSERT_EQ(record_of(holder).file_name, "report (4).pdf");

    // The names of the downloads in `folder` that the batch of `links` entered, in order.
    const auto add_batch = [&](const std::vector<std::string>& links) {
        // Downloads with an id above the highest one before the call belong to the batch; this
        // relies on new ids being larger than every existing one.
        std::int64_t last = 0;
        for (const auto& item : list()) {
            last = std::max(last, item.id);
        }
        // Function 2 takes the links, an optional folder, a start mode and a kind. For these links
        // the list of strings it returns is expected to be empty.
        const Bytes reply = call_sync(2, encode(links, std::optional<std::string>(folder.string()),
                                                StartMode::paused, DownloadKind::file));
        EXPECT_TRUE(value_of<std::vector<std::string>>(reply).empty());
        std::vector<std::string> names;
        for (const auto& item : list()) {
            if (item.id > last) {
                names.push_back(item.file_name);
            }
        }
        return names;
    };
    const std::string lower = "http://example.com/getfile/report.pdf";
    const std::string upper = "http://example.com/getfile/REPORT.PDF";
    // Trace: 1 lower gets the free base name. 2 upper collides with it regardless of case and
    // takes (1). 3 lower finds (1) taken regardless of case and (2) on disk, so it takes (3). 4
    // upper takes (2): on a case-sensitive file system the disk file "report (2).pdf" does not
    // block "REPORT (2).PDF". 5 lower finds (4) held by the holder and takes (5). 6 lower takes
    // (6).
    EXPECT_EQ(add_batch({lower, upper, lower, upper, lower, lower}),
              (std::vector<std::string>{"report.pdf", "REPORT (1).PDF", "report (3).pdf",
                                        "REPORT (2).PDF", "report (5).pdf", "report (6).pdf"}));

    // Finds the id of the download that has exactly this name, or 0 when none does.
    const auto named = [&](const std::string& name) {
        for (const auto& item : list()) {
            if (item.file_name == name) {
                return item.id;
            }
        }
        return std::int64_t{0};
    };
    // Removing report (3).pdf without its files frees number 3, and the new disk file takes 7. The
    // next batch therefore gets 3, then skips 4 to 7 (holder, downloads and disk file) and gets 8,
    // then 9.
    ASSERT_EQ(outcome(call_sync(kRemove, encode(named("report (3).pdf"), false))), "ok");
    write_file(folder / "report (7).pdf");
    EXPECT_EQ(add_batch({lower, lower, lower}),
              (std::vector<std::string>{"report (3).pdf", "report (8).pdf", "report (9).pdf"}));
}

TEST_F(DownloadTopics, HeadersAreStoredProtectedAndKeptForTheRequests) {
    const fs::path folder = fresh_folder("headers");
    // A cookie value that must never show up in the stored text.
    const std::vector<HttpHeader> headers = {{"Cookie", "session=s3cr3t"},
                                             {"Referer", "https://example.com/page"}};
    const auto id = add("https://example.com/a.bin", std::nullopt, folder.string(),
                        StartMode::paused, DownloadKind::file, headers);
    // The row holds the headers as text with a "dpapi:" prefix and without the cookie value in the
    // clear, while the in-memory state keeps them readable and equal to the input.
    const std::string stored = row_column(id, "headers");
    EXPECT_TRUE(stored.starts_with("dpapi:")) << stored;
    EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(state_of(*manager().state.lock(), id).headers.value(), headers);

    // Without headers, both the column and the state stay empty, not an empty list.
    const auto plain = add("https://example.com/b.bin", std::nullopt, folder.string());
    EXPECT_EQ(row_column(plain, "headers"), "<null>");
    EXPECT_FALSE(state_of(*manager().state.lock(), plain).headers.has_value());
}

// ---- list_downloads ----------------------------------------------------------------------------

TEST_F(DownloadTopics, ListShowsEveryDownloadInIdOrderWithItsLiveFields) {
    const fs::path folder = fresh_folder("list");
    const auto paused = add("http://example.com/p.bin", std::nullopt, folder.string());
    const auto waiting = add("http://example.com/w.bin", std::nullopt, folder.string());
    {
        auto state = manager().state.lock();
        state->records.at(waiting).status = DownloadStatus::failed;
        state->records.at(waiting).error = "connection refused";
        // The deadline is stored as a plain number and has to come back unchanged as retry_at.
        state->download_state[waiting].retry_deadline = 1'900'000'000'000;
        state->work[paused].converting = true;
        // A speed of 1e30 does not fit in an int64, so the listed speed must saturate at the
        // largest int64 value.
        state->work[paused].progress =
            SpeedSample{.downloaded = 0, .speed = 1e30, .at = {}};  // saturates
    }
    const auto items = list();
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
    const auto p = listed(paused);
    const auto w = listed(waiting);
    ASSERT_TRUE(p && w);
    EXPECT_EQ(p->speed, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(p->converting);
    EXPECT_FALSE(p->retry_at.has_value());
    // waiting has no work entry, so its listed speed is 0 and it is not converting.
    EXPECT_EQ(w->speed, 0);
    EXPECT_FALSE(w->converting);
    EXPECT_EQ(w->retry_at, std::optional<std::int64_t>(1'900'000'000'000));
    EXPECT_EQ(w->error, std::optional<std::string>("connection refused"));
    {
        auto state = manager().state.lock();
        // Clearing the retry removes the listed retry_at; erasing paused's work entry drops its
        // live speed back to 0. The list therefore reflects the current state each time, not a
        // copy.
        state->clear_retry(waiting, false);
        state->work.erase(paused);
    }
    EXPECT_FALSE(listed(waiting)->retry_at.has_value());
    EXPECT_EQ(listed(paused)->speed, 0);
}

// ---- remove_download ---------------------------------------------------------------------------

TEST_F(DownloadTopics, RemoveDeletesFilesOnlyWhenAsked) {
    const fs::path folder = fresh_folder("remove");
    // Removing an unknown id is not an error.
    EXPECT_EQ(outcome(call_sync(kRemove, encode(std::int64_t{999'999}, true))), "ok")
        << "an unknown id is ignored";

    const auto kept = add("http://example.com/kept.bin", std::nullopt, folder.string());
    // Side files with the download's name plus ".qmpart" and ".qmstate" stand for an unfinished
    // download; a completed one has its file under the plain name.
    write_file(folder / "kept.bin.qmpart");
    write_file(folder / "kept.bin.qmstate");
    const auto paused = add("http://example.com/paused.bin", std::nullopt, folder.string());
    write_file(folder / "paused.bin.qmpart");
    write_file(folder / "paused.bin.qmstate");
    const auto done = add("http://example.com/done.bin", std::nullopt, folder.string());
    force_status(done, DownloadStatus::completed);
    write_file(folder / "done.bin");

    // Removed without files, so kept.bin's side files must still be there at the end.
    EXPECT_EQ(outcome(call_sync(kRemove, encode(kept, false))), "ok");
    // Any non-zero byte is true.
    Bytes with_files = encode(paused, true);
    with_files.back() = 7;
    EXPECT_EQ(outcome(call_sync(kRemove, with_files)), "ok");
    EXPECT_EQ(outcome(call_sync(kRemove, encode(done, true))), "ok");

    for (const auto id : {kept, paused, done}) {
        EXPECT_FALSE(exists(id));
        EXPECT_FALSE(listed(id).has_value());
        EXPECT_EQ(row_column(id, "id"), "<none>");
    }
    // The names stay reserved until the deletion has run.
    ASSERT_TRUE(wait_for_state([](ManagerState& s) { return s.reserved_names.empty(); }));
    EXPECT_TRUE(fs::exists(folder / "kept.bin.qmpart"));
    EXPECT_TRUE(fs::exists(folder / "kept.bin.qmstate"));
    EXPECT_FALSE(fs::exists(folder / "paused.bin.qmpart"));
    EXPECT_FALSE(fs::exists(folder / "paused.bin.qmstate"));
    EXPECT_FALSE(fs::exists(folder / "done.bin"));
}

// ---- rename_download ---------------------------------------------------------------------------

TEST_F(DownloadTopics, RenameMovesTheSideFilesOrTheFinishedFile) {
    const fs::path folder = fresh_folder("rename");
    const auto part = add("http://example.com/a.bin", std::nullopt, folder.string());
    write_file(folder / "a.bin.qmpart", "data");
    write_file(folder / "a.bin.qmstate", "{}");
    // The name is trimmed and the category recomputed from the new extension, so ".pdf" gives
    // documents, stored as "Documents". Both side files follow the new name.
    EXPECT_EQ(outcome(call_sync(kRename, encode(part, std::string("  Report.pdf  ")))), "ok");
    EXPECT_EQ(record_of(part).file_name, "Report.pdf");
    EXPECT_EQ(record_of(part).category, api::Category::documents);
    EXPECT_EQ(row_column(part, "file_name"), "Report.pdf");
    EXPECT_EQ(row_column(part, "category"), "Documents");
    EXPECT_TRUE(fs::exists(folder / "Report.pdf.qmpart"));
    EXPECT_TRUE(fs::exists(folder / "Report.pdf.qmstate"));
    EXPECT_FALSE(fs::exists(folder / "a.bin.qmpart"));

    // For a completed download, the finished file itself is renamed instead of the side files.
    const auto done = add("http://example.com/b.bin", std::nullopt, folder.string());
    force_status(done, DownloadStatus::completed);
    write_file(folder / "b.bin", "finished");
    EXPECT_EQ(outcome(call_sync(kRename, encode(done, std::string("b.iso")))), "ok");
    EXPECT_TRUE(fs::exists(folder / "b.iso"));
    EXPECT_FALSE(fs::exists(folder / "b.bin"));

    // A name of blanks becomes "download"; a finished file the person deleted changes only the
    // record and the row.
    fs::remove(folder / "b.iso");
    // The finished file was removed above, so only the record and the row change, and no file
    // called "download" appears.
    EXPECT_EQ(outcome(call_sync(kRename, encode(done, std::string("   ")))), "ok");
    EXPECT_EQ(record_of(done).file_name, "download");
    EXPECT_EQ(row_column(done, "file_name"), "download");
    EXPECT_FALSE(fs::exists(folder / "download"));
}

TEST_F(DownloadTopics, RenameRefusals) {
    const fs::path folder = fresh_folder("rename-refusals");
    const auto id = add("http://example.com/one.zip", std::nullopt, folder.string());
    // two.zip is held by another download and three.zip by a file on disk, so each name is taken
    // in a different way.
    add("http://example.com/two.zip", std::nullopt, folder.string());
    write_file(folder / "three.zip");

    struct Case {
        std::string name;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"TWO.zip", "\"TWO.zip\" is already used in this folder"},
             {"three.zip", "\"three.zip\" is already used in this folder"},
             {"one.zip", "ok"},  // the same name: nothing to do
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(call_sync(kRename, encode(id, c.name))), c.expected);
        // Whether refused or a no-op, none of the three cases changes the stored name.
        EXPECT_EQ(record_of(id).file_name, "one.zip");
    }
    EXPECT_EQ(outcome(call_sync(kRename, encode(std::int64_t{-7}, std::string("x")))),
              "no download -7");
    // A work entry with a run token makes the download count as running, and running downloads
    // cannot be renamed.
    manager().state.lock()->work[id].run = core::CancellationToken();
    EXPECT_EQ(outcome(call_sync(kRename, encode(id, std::string("x.zip")))),
              "pause the download before renaming it");
    // The entry is erased first, so that the next one carries only the moving flag and not the run
    // token as well.
    manager().state.lock()->work.erase(id);
    manager().state.lock()->work[id].moving = true;
    EXPECT_EQ(outcome(call_sync(kRename, encode(id, std::string("x.zip")))),
              "the download's files are being moved; try again when that ends");
    manager().state.lock()->work.erase(id);
}

TEST_F(DownloadTopics, CaseOnlyRenameNeverReplacesAnotherFile) {
    const fs::path folder = fresh_folder("rename-case");
    // Only a completed download's own file is renamed, which is why the status is forced first.
    const auto id = add("http://example.com/clip.mp4", std::nullopt, folder.string());
    force_status(id, DownloadStatus::completed);
    write_file(folder / "clip.mp4", "mine");
    // A rename that changes only letter case, with no other file in the way, is allowed.
    EXPECT_EQ(outcome(call_sync(kRename, encode(id, std::string("Clip.mp4")))), "ok");
    EXPECT_EQ(record_of(id).file_name, "Clip.mp4");
    EXPECT_TRUE(fs::exists(folder / "Clip.mp4"));

    // On a case-sensitive file system "CLIP.mp4" can be somebody else's file.
    write_file(folder / "CLIP.mp4", "other");
    EXPECT_EQ(outcome(call_sync(kRename, encode(id, std::string("CLIP.mp4")))),
              "\"CLIP.mp4\" is already used in this folder");
    EXPECT_EQ(record_of(id).file_name, "Clip.mp4");
    // Reads the whole file back to show that the refused rename left the other file's contents
    // alone.
    std::ifstream other(folder / "CLIP.mp4");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "other");
}

TEST_F(DownloadTopics, FailedSideFileRenameLeavesBothFilesUnderTheOldName) {
    const fs::path folder = fresh_folder("rename-rollback");
    const auto id = add("http://example.com/big.iso", std::nullopt, folder.string());
    write_file(folder / "big.iso.qmpart", "data");
    write_file(folder / "big.iso.qmstate", "{}");
    // The resume state cannot take the new name: a folder sits there.
    fs::create_directories(folder / "new.iso.qmstate" / "inside");
    const std::string result = outcome(call_sync(kRename, encode(id, std::string("new.iso"))));
    // Only failure is checked, not its text, since the message comes from the file system.
    EXPECT_NE(result, "ok");
    // The part file that may have moved first is moved back, and the record and row keep the old
    // name.
    EXPECT_EQ(record_of(id).file_name, "big.iso");
    EXPECT_EQ(row_column(id, "file_name"), "big.iso");
    EXPECT_TRUE(fs::exists(folder / "big.iso.qmpart"));
    EXPECT_TRUE(fs::exists(folder / "big.iso.qmstate"));
    EXPECT_FALSE(fs::exists(folder / "new.iso.qmpart"));
}

// A store that refuses the write leaves the download, its files and its row as they were.
TEST_F(DownloadTopics, RefusedRowWritesChangeNothing) {
    const fs::path folder = fresh_folder("row-refusals");
    const auto id = add("http://example.com/keep.bin", std::nullopt, folder.string());
    write_file(folder / "keep.bin.qmpart", "data");
    write_file(folder / "keep.bin.qmstate", "{}");
    // SQLite triggers: removal fails for keep.bin, and any update fails whose new name is
    // blocked.bin or whose new link contains "blocked". RAISE(ABORT) makes the write fail, and its
    // message becomes the function's outcome.
    raw_sql(
        "CREATE TRIGGER refuse_delete BEFORE DELETE ON downloads WHEN OLD.file_name = 'keep.bin' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON downloads "
        "WHEN NEW.file_name = 'blocked.bin' OR NEW.url LIKE '%blocked%' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");

    // The part file is still there after a refused row delete, so the files are not deleted when
    // the row stays.
    EXPECT_EQ(outcome(call_sync(kRemove, encode(id, true))), "refused by the test");
    EXPECT_TRUE(listed(id).has_value()) << "still in the list";
    EXPECT_TRUE(fs::exists(folder / "keep.bin.qmpart"));

    EXPECT_EQ(outcome(call_sync(kRename, encode(id, std::string("blocked.bin")))),
              "refused by the test");
    EXPECT_EQ(record_of(id).file_name, "keep.bin");
    EXPECT_TRUE(fs::exists(folder / "keep.bin.qmpart"));
    EXPECT_TRUE(fs::exists(folder / "keep.bin.qmstate"));
    EXPECT_FALSE(fs::exists(folder / "blocked.bin.qmpart"));

    // Changing the address is refused for completed downloads but allowed for failed ones, so the
    // update is the part that gets blocked here.
    force_status(id, DownloadStatus::failed);
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, std::string("http://blocked.example/")))),
              "refused by the test");
    // A successful change would have made the download paused; the refusal keeps both the link and
    // the failed status.
    EXPECT_EQ(record_of(id).url, "http://example.com/keep.bin");
    EXPECT_EQ(record_of(id).status, DownloadStatus::failed);

    // With the triggers dropped, the same removal goes through and the part file goes.
    raw_sql("DROP TRIGGER refuse_delete; DROP TRIGGER refuse_update;");
    EXPECT_EQ(outcome(call_sync(kRemove, encode(id, true))), "ok");
    EXPECT_FALSE(fs::exists(folder / "keep.bin.qmpart"));
}

// The new link and the kind it brings go to the row together: a refused kind leaves the row
// and the download as they were, not a row with the new link and the old kind.
TEST_F(DownloadTopics, RefusedKindLeavesRowAndDownloadAsTheyWere) {
    const fs::path folder = fresh_folder("url-kind");
    const auto id = add("http://example.com/kind.bin", std::nullopt, folder.string());
    force_status(id, DownloadStatus::failed);
    // force_status changed only memory. The check that follows confirms the row reads "failed"
    // after this call, so the later row comparison shows that nothing was written.
    ASSERT_EQ(outcome(call_sync(kSetSpeedLimit, encode(id, std::int64_t{0}))), "ok");
    ASSERT_EQ(row_column(id, "status"), "failed");
    // Fires only when kind becomes hls, which is what an .m3u8 link brings with it.
    raw_sql(
        "CREATE TRIGGER refuse_kind BEFORE UPDATE OF kind ON downloads WHEN NEW.kind = 'hls' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, std::string("http://example.com/s.m3u8")))),
              "refused by the test");
    // Dropped before the reads, so that no trigger is left behind for later tests.
    raw_sql("DROP TRIGGER refuse_kind;");
    EXPECT_EQ(record_of(id).url, "http://example.com/kind.bin");
    EXPECT_EQ(record_of(id).status, DownloadStatus::failed);
    EXPECT_EQ(record_of(id).kind, DownloadKind::file);
    EXPECT_EQ(row_column(id, "url"), "http://example.com/kind.bin");
    EXPECT_EQ(row_column(id, "status"), "failed");
    EXPECT_EQ(row_column(id, "kind"), "file");
}

// ---- set_download_url --------------------------------------------------------------------------

TEST_F(DownloadTopics, NewAddressClearsTheFailureAndItsRetry) {
    const fs::path folder = fresh_folder("url");
    const auto id = add("http://old.example/f.bin", std::nullopt, folder.string());
    {
        // A failed download with an error, retry attempts and a deadline, all of which a new
        // address has to clear.
        auto state = manager().state.lock();
        auto& record = state->records.at(id);
        record.status = DownloadStatus::failed;
        record.error = "HTTP 404";
        state->download_state[id].retry_attempts = 2;
        state->download_state[id].retry_deadline = 1'900'000'000'000;
    }
    // The new link is trimmed, with its scheme and host lowercased and the path's case kept. The
    // status becomes paused and the error is cleared, both in memory and in the row.
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, std::string(" HTTP://New.Example/f.bin ")))),
              "ok");
    const auto item = listed(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->url, "http://new.example/f.bin");
    EXPECT_EQ(item->status, DownloadStatus::paused);
    EXPECT_FALSE(item->error.has_value());
    EXPECT_FALSE(item->retry_at.has_value());
    EXPECT_FALSE(state_of(*manager().state.lock(), id).retry_attempts.has_value());
    EXPECT_EQ(row_column(id, "url"), "http://new.example/f.bin");
    EXPECT_EQ(row_column(id, "status"), "paused");
    EXPECT_EQ(row_column(id, "error"), "<null>");
    EXPECT_EQ(item->file_name, "f.bin") << "name, folder and progress stay";

    // The kind follows the new link: a video site or a playlist; a plain link keeps it.
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, std::string("https://new.example/s.m3u8")))),
              "ok");
    EXPECT_EQ(record_of(id).kind, DownloadKind::hls);
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, std::string("https://new.example/plain")))),
              "ok");
    EXPECT_EQ(record_of(id).kind, DownloadKind::hls);
    EXPECT_EQ(outcome(call_sync(
                  kSetUrl, encode(id, std::string("https://www.youtube.com/watch?v=dQw4w9WgXcQ")))),
              "ok");
    EXPECT_EQ(record_of(id).kind, DownloadKind::ytdlp);
    EXPECT_EQ(row_column(id, "kind"), "ytdlp");
}

TEST_F(DownloadTopics, HeadersStayOnlyWithTheSameOrigin) {
    const fs::path folder = fresh_folder("url-headers");
    // Each case adds its own fresh download with this cookie, so one case cannot affect the next.
    const std::vector<HttpHeader> cookie = {{"Cookie", "a=1"}};
    struct Case {
        std::string new_url;
        bool kept;
    };
    for (const Case& c : std::vector<Case>{
             {"https://CDN.example.com/other/path?x=2", true},  // host case and path differ
             {"https://cdn.example.com:443/f", true},           // the default port
             {"https://mirror.example.com/f", false},           // another host
             {"http://cdn.example.com/f", false},               // cookies never go clear text
             {"https://cdn.example.com:8443/f", false},         // another service
         }) {
        SCOPED_TRACE(c.new_url);
        const auto id = add("https://cdn.example.com/f", std::nullopt, folder.string(),
                            StartMode::paused, DownloadKind::file, cookie);
        ASSERT_EQ(outcome(call_sync(kSetUrl, encode(id, c.new_url))), "ok");
        EXPECT_EQ(state_of(*manager().state.lock(), id).headers.has_value(), c.kept);
        // The row follows the state: headers dropped in memory leave the column empty as well.
        EXPECT_EQ(row_column(id, "headers") != "<null>", c.kept);
    }
}

TEST_F(DownloadTopics, NewAddressRefusals) {
    const fs::path folder = fresh_folder("url-refusals");
    const auto id = add("http://example.com/f.bin", std::nullopt, folder.string());
    // In order: bad scheme, no link at all, unknown id, running, completed. Each refusal leaves
    // the stored link as it was, as the last line checks.
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, std::string("ftp://example.com/f")))),
              "unsupported URL scheme: ftp");
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, std::string("nothing")))),
              "not a valid URL: nothing");
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(std::int64_t{424242}, std::string("http://a/")))),
              "no download 424242");
    // The run token makes the download count as running, just as in the rename refusals.
    manager().state.lock()->work[id].run = core::CancellationToken();
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, std::string("http://a/")))),
              "pause the download before changing its address");
    manager().state.lock()->work.erase(id);
    force_status(id, DownloadStatus::completed);
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, std::string("http://a/")))),
              "the download has already finished");
    EXPECT_EQ(record_of(id).url, "http://example.com/f.bin");
}

// ---- move_download -----------------------------------------------------------------------------

TEST_F(DownloadTopics, MoveTakesTheFilesIntoANewFolderUnderAFreeName) {
    const fs::path from = fresh_folder("move-from");
    // "deeper" does not exist before the move, so moving must create the missing folders.
    const fs::path to = TestFolder::root() / "work" / "move-to" / "deeper";
    const auto part = add("http://example.com/p.bin", std::nullopt, from.string());
    write_file(from / "p.bin.qmpart", "part");
    write_file(from / "p.bin.qmstate", "{}");
    // Moves go through call_async. The target is trimmed, both side files move, and save_dir
    // changes in the record and in the row.
    EXPECT_EQ(outcome(call_async(kMove, encode(part, "  " + to.string() + "  "))), "ok");
    EXPECT_TRUE(fs::exists(to / "p.bin.qmpart"));
    EXPECT_TRUE(fs::exists(to / "p.bin.qmstate"));
    EXPECT_FALSE(fs::exists(from / "p.bin.qmpart"));
    EXPECT_EQ(record_of(part).save_dir, to.string());
    EXPECT_EQ(row_column(part, "save_dir"), to.string());

    // A finished file whose name is taken in the target arrives under the next free name.
    const auto done = add("http://example.com/d.bin", std::nullopt, from.string());
    force_status(done, DownloadStatus::completed);
    write_file(from / "d.bin", "done");
    // The target already holds a file called d.bin, so the finished file arrives under the next
    // free number, and the new name is written to the record and the row.
    write_file(to / "d.bin", "somebody else's");
    EXPECT_EQ(outcome(call_async(kMove, encode(done, to.string()))), "ok");
    EXPECT_EQ(record_of(done).file_name, "d (1).bin");
    EXPECT_TRUE(fs::exists(to / "d (1).bin"));
    EXPECT_EQ(row_column(done, "file_name"), "d (1).bin");

    // Into the folder it is already in: nothing to do.
    EXPECT_EQ(outcome(call_async(kMove, encode(done, to.string() + "/"))), "ok");
    EXPECT_TRUE(fs::exists(to / "d (1).bin"));
}

TEST_F(DownloadTopics, MoveRefusals) {
    const fs::path folder = fresh_folder("move-refusals");
    const auto id = add("http://example.com/m.bin", std::nullopt, folder.string());
    // A blank target is refused before anything moves.
    EXPECT_EQ(outcome(call_async(kMove, encode(id, std::string("   ")))), "choose a folder");
    EXPECT_EQ(outcome(call_async(kMove, encode(std::int64_t{515151}, folder.string() + "x"))),
              "no download 515151");
    // A run token or a moving flag each blocks the move; the entry is erased after each case so
    // the download is idle again.
    manager().state.lock()->work[id].run = core::CancellationToken();
    EXPECT_EQ(outcome(call_async(kMove, encode(id, folder.string() + "x"))),
              "pause the download before moving it");
    manager().state.lock()->work.erase(id);
    manager().state.lock()->work[id].moving = true;
    EXPECT_EQ(outcome(call_async(kMove, encode(id, folder.string() + "x"))),
              "the download's files are being moved; try again when that ends");
    manager().state.lock()->work.erase(id);
    // Argument bytes that do not decode: a panic reply, nothing moves.
    Bytes short_args = encode(id);
    // encode(id) leaves out the folder string. The reply's first byte is 3, the panic reply, and
    // save_dir stays the same.
    EXPECT_EQ(call_async(kMove, short_args).at(0), 3);
    EXPECT_EQ(record_of(id).save_dir, folder.string());
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
