#include "core/download/task_state.hpp"

#include "core/download/side_files.hpp"
#include "tests/support/content.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillmar::core {
namespace {

using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::write_file;

TaskState sample() {
    return TaskState{1,
                     "http://example.com/a.bin",
                     3000000,
                     std::string("\"abc\""),
                     std::nullopt,
                     {Segment{0, 1499999, 1000}, Segment{1500000, 2999999, 0}}};
}

TEST(TaskState, GoldenText) {
    EXPECT_EQ(*serialize_task_state(sample()),
              "{\n"
              "  \"version\": 1,\n"
              "  \"url\": \"http://example.com/a.bin\",\n"
              "  \"size\": 3000000,\n"
              "  \"etag\": \"\\\"abc\\\"\",\n"
              "  \"last_modified\": null,\n"
              "  \"segments\": [\n"
              "    {\n"
              "      \"start\": 0,\n"
              "      \"end\": 1499999,\n"
              "      \"downloaded\": 1000\n"
              "    },\n"
              "    {\n"
              "      \"start\": 1500000,\n"
              "      \"end\": 2999999,\n"
              "      \"downloaded\": 0\n"
              "    }\n"
              "  ]\n"
              "}");
    TaskState empty{1, "u", 5, std::nullopt, std::string("Wed, 21 Oct 2015 07:28:00 GMT"), {}};
    EXPECT_EQ(*serialize_task_state(empty),
              "{\n  \"version\": 1,\n  \"url\": \"u\",\n  \"size\": 5,\n  \"etag\": null,\n"
              "  \"last_modified\": \"Wed, 21 Oct 2015 07:28:00 GMT\",\n  \"segments\": []\n}");
}

TEST(TaskState, ReadsWhatItWritesAndOtherForms) {
    EXPECT_EQ(*parse_task_state(*serialize_task_state(sample())), sample());

    struct Case {
        std::string text;
        TaskState expected;
    };
    const Case ok[] = {
        // Members in another order, unknown members skipped, etag missing = null.
        {R"( {"segments":[[0,9,3]],"size":10,"extra":{"a":[1,2]},"url":"u","version":1} )",
         TaskState{1, "u", 10, std::nullopt, std::nullopt, {Segment{0, 9, 3}}}},
        // Array form, segments as objects in any order.
        {R"([2,"u",10,"e",null,[{"downloaded":1,"end":9,"start":0}]])",
         TaskState{2, "u", 10, std::string("e"), std::nullopt, {Segment{0, 9, 1}}}},
        // The partial-data file the record describes, after the owner.
        {R"({"version":1,"url":"u","size":10,"segments":[],"owner":7,)"
         R"("part":{"inode":12,"device":34}})",
         TaskState{1, "u", 10, std::nullopt, std::nullopt, {}, 7, base::FileId{34, 12}}},
    };
    for (const auto& c : ok) {
        auto state = parse_task_state(c.text);
        ASSERT_TRUE(state) << c.text << " -> " << state.error().to_string();
        EXPECT_EQ(*state, c.expected) << c.text;
        // The same reader as the deletions use, for either kind of record.
        EXPECT_EQ(recorded_part_file(c.text), c.expected.part) << c.text;
    }
    TaskState marked = sample();
    marked.part = base::FileId{1, 2};
    EXPECT_EQ(*parse_task_state(*serialize_task_state(marked)), marked);
    EXPECT_EQ(recorded_part_file(R"({"hls_version":1,"part":{"device":5,"inode":6}})"),
              (base::FileId{5, 6}));
}

TEST(TaskState, RefusesBadRecords) {
    const char* bad[] = {
        "",                                                                      // empty file
        "null",                                                                  // a JSON null
        "x",                                                                     // not JSON
        R"({"version":1,"url":"u","size":1})",                                   // no segments
        R"({"version":1,"url":"u","size":1,"segments":[],"part":{"inode":1}})",  // half a part
        R"({"version":1,"url":"u","size":1,"size":2,"segments":[]})",            // duplicate member
        R"({"version":1,"url":"u","size":1,"segments":[]} x)",                   // trailing text
        R"({"version":1,"url":"u","size":-1,"segments":[]})",                    // negative
        R"({"version":1,"url":"u","size":1.5,"segments":[]})",                   // fractional
        R"({"version":1,"url":"u","size":1,"segments":[[0,1]]})",  // short segment array
        R"({"version":1,"url":"u","size":1,"segments":[{"start":0,"end":1,"start":0,"downloaded":0}]})",
        R"({"version":4294967296,"url":"u","size":1,"segments":[]})",  // version beyond u32
        R"([1,"u",1,null,null])",                                      // short array form
    };
    for (const char* text : bad) {
        auto state = parse_task_state(text);
        ASSERT_FALSE(state) << text;
        EXPECT_EQ(state.error().kind(), DownloadError::Kind::State) << text;
        EXPECT_TRUE(state.error().to_string().starts_with("state file is corrupt: ")) << text;
        EXPECT_NE(state.error().to_string().find(" at line "), std::string::npos)
            << state.error().to_string();
    }
    EXPECT_TRUE(parse_task_state("x").error().to_string().ends_with(" at line 1 column 1"))
        << parse_task_state("x").error().to_string();
}

TEST(TaskState, FileRoundTripAndErrors) {
    TempDir dir;
    const auto path = dir / "a.bin.qmstate";
    auto missing = load_task_state(path);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(write_task_state(sample(), path));
    EXPECT_FALSE(std::filesystem::exists(append_extension(path, ".tmp")));
    auto loaded = load_task_state(path);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, sample());

    write_file(path, "{ corrupt");
    auto corrupt = load_task_state(path);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().kind(), DownloadError::Kind::State);
    EXPECT_EQ(read_file(path), "{ corrupt");  // a bad record is never touched by reading

    // A folder where the file should be cannot be read: Io.
    std::filesystem::create_directory(dir / "folder.qmstate");
    auto unreadable = load_task_state(dir / "folder.qmstate");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), DownloadError::Kind::Io);

    // Nor written: the save fails at the rename, and its temporary file goes with it.
    auto unwritable = write_task_state(sample(), dir / "folder.qmstate");
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().kind(), DownloadError::Kind::Io);
    EXPECT_EQ(unwritable.error().to_string(),
              "file I/O error: Is a directory (os error 21) while writing " +
                  (dir / "folder.qmstate").string());
    EXPECT_FALSE(std::filesystem::exists(dir / "folder.qmstate.tmp"));
}

TEST(SideFiles, FinalPathChoice) {
    TempDir dir;
    auto touch = [&](const char* name) {
        write_file(dir / name, "x");
    };

    EXPECT_EQ(prepare_side_files(dir / "free.zip"), dir / "free.zip");

    touch("done.zip");  // a finished file of that name
    touch("done (1).zip");
    EXPECT_EQ(prepare_side_files(dir / "done.zip"), dir / "done (2).zip");

    touch("mine.zip");  // own unfinished state wins even beside existing files
    touch("mine.zip.qmpart");
    touch("mine.zip.qmstate");
    EXPECT_EQ(prepare_side_files(dir / "mine.zip"), dir / "mine.zip");

    touch("stray.iso.qmpart");  // a stray partial file blocks the name
    EXPECT_EQ(prepare_side_files(dir / "stray.iso"), dir / "stray (1).iso");

    touch("README");
    EXPECT_EQ(prepare_side_files(dir / "README"), dir / "README (1)");
    touch(".profile");
    EXPECT_EQ(prepare_side_files(dir / ".profile"), dir / ".profile (1)");
    touch("archive.tar.gz");
    EXPECT_EQ(prepare_side_files(dir / "archive.tar.gz"), dir / "archive.tar (1).gz");
    std::filesystem::create_directory(dir / "folder");  // a folder counts as existing
    EXPECT_EQ(prepare_side_files(dir / "folder"), dir / "folder (1)");

    EXPECT_EQ(append_extension(dir / "video.mp4", ".qmpart"), dir / "video.mp4.qmpart");
}

// A state file is a download's own only when it says so; an ownerless one (an earlier
// version's) only under the download's own name or for a run outside the engine. The owner is
// written last and read back; older readers skip it as an unknown member.
TEST(SideFiles, StateFilesBelongToTheirOwner) {
    TempDir dir;
    TaskState owned = sample();
    owned.owner = 7;
    const auto text = *serialize_task_state(owned);
    EXPECT_TRUE(text.ends_with("  ],\n  \"owner\": 7\n}")) << text;
    EXPECT_EQ(*parse_task_state(text), owned);
    ASSERT_TRUE(write_task_state(owned, dir / "seven.bin.qmstate"));
    ASSERT_TRUE(write_task_state(sample(), dir / "old.bin.qmstate"));
    write_file(dir / "broken.bin.qmstate", "{\"owner\": ");

    struct Case {
        const char* name;
        SideFileClaim claim;
        bool usable;
    };
    const Case cases[] = {
        {"seven.bin", {7, true}, true},
        {"seven.bin", {7, false}, true},
        {"seven.bin", {8, true}, false},
        {"seven.bin", {std::nullopt, true}, false},
        {"old.bin", {8, true}, true},
        {"old.bin", {8, false}, false},
        {"old.bin", {std::nullopt, false}, true},
        {"broken.bin", {8, true}, true},
        {"broken.bin", {8, false}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(target_path_usable(dir / c.name, c.claim), c.usable)
            << c.name << " owner " << c.claim.owner.value_or(-1) << " own " << c.claim.own_name;
    }
    EXPECT_EQ(read_state_owner(dir / "seven.bin.qmstate"), std::optional<std::int64_t>(7));

    // Another owner's name is passed over, and every other name is claimed before it is used.
    std::vector<std::string> asked;
    const ClaimFileName claim = [&](const std::string& name) {
        asked.push_back(name);
        return name != "seven (1).bin";
    };
    EXPECT_EQ(prepare_side_files(dir / "seven.bin", {8, true}, claim), dir / "seven (2).bin");
    EXPECT_EQ(asked, (std::vector<std::string>{"seven (1).bin", "seven (2).bin"}));
    asked.clear();
    EXPECT_EQ(prepare_side_files(dir / "seven.bin", {7, true}, claim), dir / "seven.bin");
    EXPECT_TRUE(asked.empty()) << "the own name is reserved already";
}

}  // namespace
}  // namespace quillmar::core
