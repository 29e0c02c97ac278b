// A finished download's checksum, rename and removal act only on the file it saved, in a folder
// another user can write to as well (a group folder of mode 2775 or a sticky one of mode 1777).
// The engine runs in this process as root, the person here; the other user's files and links
// are made as root and handed to that user, as the other user would have made them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/manager/checksum.hpp"
#include "engine/manager/download_edits.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::write_file;

constexpr uid_t kOther = 65533;
constexpr std::uint64_t kSize = 20000;
constexpr std::uint64_t kSeed = 5;

void own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    if (!fs::is_symlink(path)) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

// What the other user put in the place of the person's finished x/y/z.pdf.
enum class Intruder { none, other_users_file, second_link, link_above, link_at_name, fifo_at_name };
enum class Action { checksum, rename, remove, move };

struct Case {
    const char* name;
    Intruder intruder;
};

const char* action_name(Action action) {
    switch (action) {
        case Action::checksum:
            return "checksum";
        case Action::rename:
            return "rename";
        case Action::remove:
            return "remove with files";
        case Action::move:
            return "move";
    }
    return "";
}

class FinishedFileSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as the other user";
        }
        ASSERT_NO_FATAL_FAILURE(own(dir_.path(), 0, 0, 0755));
        fs::create_directories(home_);
        ASSERT_NO_FATAL_FAILURE(own(home_, 0, 0, 0700));
        server_.serve_generated("/z.pdf", kSize, kSeed);
        ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened_, dir_.path() / "data", home_));
    }
    void TearDown() override {
        opened_.runtime.reset();
        opened_.manager.reset();
    }
    Manager& manager() { return *opened_.manager; }

    // A finished download at `top`/x/y/z.pdf, every folder of `mode` and the other user's group.
    std::int64_t finished_in(const fs::path& top, mode_t mode) {
        fs::create_directories(top / "x" / "y");
        for (const auto& folder : {top, top / "x", top / "x" / "y"}) {
            own(folder, 0, kOther, mode);
        }
        auto added = enter_new_download(
            manager(), test::new_download(server_.url("/z.pdf"), "z.pdf", top / "x" / "y"), {});
        EXPECT_TRUE(added.has_value()) << added.error().engine_error_text();
        const std::int64_t id = added.value_or(-1);
        EXPECT_TRUE(test::wait_for_state(manager(), [&](ManagerState& state) {
            return state.records.at(id).status == DownloadStatus::completed && !state.is_busy(id) &&
                   !state.leftovers_pending.contains(id);
        }));
        return id;
    }

    // The other user's move: what is at `top`/x/y/z.pdf afterwards, which must outlive the
    // person's action, and the person's files it must not touch.
    void intrude(const fs::path& top, Intruder intruder) {
        const fs::path folder = top / "x" / "y";
        const fs::path file = folder / "z.pdf";
        fs::remove(home_ / "other.pdf");  // a file of its own for each case's links
        write_file(home_ / "other.pdf", "the person's other file");
        ASSERT_NO_FATAL_FAILURE(own(home_ / "other.pdf", 0, 0, 0600));
        switch (intruder) {
            case Intruder::none:
                return;
            case Intruder::other_users_file:
                fs::rename(file, folder / "moved.pdf");
                write_file(file, "the other user's file");
                ASSERT_NO_FATAL_FAILURE(own(file, kOther, kOther, 0644));
                return;
            case Intruder::second_link:
                fs::rename(file, folder / "moved.pdf");
                fs::create_hard_link(home_ / "other.pdf", file);
                return;
            case Intruder::link_above:
                fs::create_directories(home_ / "private" / "y");
                write_file(home_ / "private" / "y" / "z.pdf", "the person's private file");
                fs::rename(top / "x", top / "x.aside");
                fs::create_directory_symlink(home_ / "private", top / "x");
                ASSERT_NO_FATAL_FAILURE(own(top / "x", kOther, kOther, 0));
                return;
            case Intruder::link_at_name:
                fs::rename(file, folder / "moved.pdf");
                fs::create_symlink(home_ / "other.pdf", file);
                ASSERT_NO_FATAL_FAILURE(own(file, kOther, kOther, 0));
                return;
            case Intruder::fifo_at_name:
                fs::rename(file, folder / "moved.pdf");
                ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
                ASSERT_NO_FATAL_FAILURE(own(file, kOther, kOther, 0644));
                return;
        }
    }

    // The person's files and the other user's are as they were.
    void nothing_touched(const fs::path& top, Intruder intruder) {
        const fs::path file = top / "x" / "y" / "z.pdf";
        EXPECT_EQ(read_file(home_ / "other.pdf"), "the person's other file");
        switch (intruder) {
            case Intruder::none:
                return;
            case Intruder::other_users_file:
                ASSERT_TRUE(fs::exists(file)) << "the other user's file was deleted or renamed";
                EXPECT_EQ(read_file(file), "the other user's file");
                break;
            case Intruder::second_link:
                ASSERT_TRUE(fs::exists(file)) << "the second link was deleted or renamed";
                EXPECT_EQ(fs::hard_link_count(home_ / "other.pdf"), 2u);
                break;
            case Intruder::link_above:
                EXPECT_EQ(read_file(home_ / "private" / "y" / "z.pdf"),
                          "the person's private file");
                EXPECT_FALSE(fs::exists(home_ / "private" / "y" / "w.pdf"));
                break;
            case Intruder::link_at_name:
                EXPECT_TRUE(fs::is_symlink(file));
                break;
            case Intruder::fifo_at_name:
                EXPECT_TRUE(fs::is_fifo(file));
                break;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(top / "x" / "y" / "w.pdf")));
    }

    TempDir dir_{"quillmar-saved-"};
    const fs::path home_ = dir_.path() / "home";
    quillmar::test::TestServer server_;
    OpenedManager opened_;
};

// Each action on each thing another user can leave at the name, in both kinds of shared folder:
// the download's own file is checksummed, renamed and deleted; anything else is refused with one
// text (the removal, which ignores file errors, leaves it).
TEST_F(FinishedFileSteps, ChecksumRenameAndRemovalActOnlyOnTheFileTheDownloadSaved) {
    const Case cases[] = {
        {"its own file", Intruder::none},
        {"another user's file", Intruder::other_users_file},
        {"a second link to another of the person's files", Intruder::second_link},
        {"a link above the folder to a private folder", Intruder::link_above},
        {"a link at the name", Intruder::link_at_name},
        {"a FIFO at the name", Intruder::fifo_at_name},
    };
    int n = 0;
    for (const mode_t mode : {mode_t{02775}, mode_t{01777}}) {
        for (const Case& c : cases) {
            for (const Action action : {Action::checksum, Action::rename, Action::remove}) {
                SCOPED_TRACE(std::string(c.name) + ", " + action_name(action) + ", folder mode " +
                             (mode == 02775 ? "2775" : "1777"));
                const fs::path top = dir_.path() / ("shared" + std::to_string(++n));
                const std::int64_t id = finished_in(top, mode);
                ASSERT_NO_FATAL_FAILURE(intrude(top, c.intruder));
                const fs::path file = top / "x" / "y" / "z.pdf";
                const std::string refusal =
                    "the file at " + file.string() + " is not the one this download saved";
                const bool own = c.intruder == Intruder::none;
                switch (action) {
                    case Action::checksum: {
                        const auto digest = opened_.runtime->block_on(
                            file_checksum(opened_.manager, id, ChecksumKind::sha256));
                        if (own) {
                            ASSERT_TRUE(digest.has_value()) << digest.error().engine_error_text();
                            EXPECT_EQ(*digest, quillmar::test::content_sha256(kSeed, kSize));
                        } else {
                            ASSERT_FALSE(digest.has_value()) << "digest " << *digest;
                            EXPECT_EQ(digest.error().message(), refusal);
                        }
                        break;
                    }
                    case Action::rename: {
                        const auto renamed = rename_download(manager(), id, "w.pdf");
                        const auto name = manager().state.lock()->records.at(id).file_name;
                        if (own) {
                            ASSERT_TRUE(renamed.has_value()) << renamed.error().engine_error_text();
                            EXPECT_EQ(quillmar::test::sha256_file(top / "x" / "y" / "w.pdf"),
                                      quillmar::test::content_sha256(kSeed, kSize));
                        } else {
                            ASSERT_FALSE(renamed.has_value()) << "renamed to " << name;
                            EXPECT_EQ(renamed.error().message(), refusal);
                            EXPECT_EQ(name, "z.pdf");
                        }
                        break;
                    }
                    case Action::remove:
                        ASSERT_TRUE(remove_download(manager(), id, true).has_value());
                        if (own) {
                            EXPECT_FALSE(fs::exists(file));
                        }
                        break;
                    case Action::move:
                        break;
                }
                nothing_touched(top, c.intruder);
            }
        }
    }
}

// What the person does to their own finished file with their own tools.
enum class Change { touched, saved_anew, backup_link, restored_copy };

struct ChangeCase {
    const char* name;
    Change change;
    bool same_file;  // the same file (inode) is at the name afterwards
};

// Changes the person's file `file` as `change` says; the bytes stay the download's.
void change_file(const fs::path& file, const fs::path& elsewhere, Change change) {
    switch (change) {
        case Change::touched: {
            const struct timespec times[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0},
                                              {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
            return;
        }
        case Change::saved_anew: {
            // As an editor saves: a new file of the same bytes renamed over the old one.
            const fs::path saved = file.parent_path() / ".z.pdf.swp";
            write_file(saved, read_file(file));
            fs::rename(saved, file);
            return;
        }
        case Change::backup_link:
            fs::create_hard_link(file, elsewhere / "z-backup.pdf");
            return;
        case Change::restored_copy:
            // cp -p, then the copy moved back in place of the original.
            fs::copy_file(file, elsewhere / "z-copy.pdf", fs::copy_options::overwrite_existing);
            fs::last_write_time(elsewhere / "z-copy.pdf", fs::last_write_time(file));
            fs::remove(file);
            fs::rename(elsewhere / "z-copy.pdf", file);
            return;
    }
}

// The person's own changes to their finished file leave it theirs: in a folder only they can
// change, every step acts on it whatever its inode, times or links; in a group folder others can
// write, the file the download saved is known by its inode alone, so a touch or a backup link
// still passes, and a new file at the name is refused (a removal, which ignores file errors,
// keeps it).
TEST_F(FinishedFileSteps, ThePersonsOwnChangesLeaveTheFileTheirs) {
    const ChangeCase cases[] = {
        {"touched", Change::touched, true},
        {"saved anew by an editor", Change::saved_anew, false},
        {"kept with a second link", Change::backup_link, true},
        {"restored from a copy", Change::restored_copy, false},
    };
    const Action actions[] = {Action::checksum, Action::rename, Action::remove, Action::move};
    int n = 0;
    for (const mode_t mode : {mode_t{0700}, mode_t{02775}}) {
        for (const ChangeCase& c : cases) {
            for (const Action action : actions) {
                SCOPED_TRACE(std::string(c.name) + ", " + action_name(action) + ", folder mode " +
                             (mode == 0700 ? "0700" : "2775"));
                const fs::path top = dir_.path() / ("own" + std::to_string(++n));
                const std::int64_t id = finished_in(top, mode);
                const fs::path file = top / "x" / "y" / "z.pdf";
                const fs::path elsewhere = top / "x";
                ASSERT_NO_FATAL_FAILURE(change_file(file, elsewhere, c.change));
                const bool passes = mode == 0700 || c.same_file;
                const std::string refusal =
                    "the file at " + file.string() + " is not the one this download saved";
                const std::string content = quillmar::test::content_sha256(kSeed, kSize);
                std::expected<void, Error> done;
                switch (action) {
                    case Action::checksum: {
                        const auto digest = opened_.runtime->block_on(
                            file_checksum(opened_.manager, id, ChecksumKind::sha256));
                        if (digest) {
                            EXPECT_EQ(*digest, content);
                        } else {
                            done = std::unexpected(digest.error());
                        }
                        break;
                    }
                    case Action::rename:
                        done = rename_download(manager(), id, "w.pdf");
                        if (done) {
                            EXPECT_EQ(quillmar::test::sha256_file(top / "x" / "y" / "w.pdf"),
                                      content);
                        }
                        break;
                    case Action::remove:
                        // The removal ignores file errors: a file that is not the download's
                        // stays.
                        ASSERT_TRUE(remove_download(manager(), id, true).has_value());
                        EXPECT_TRUE(test::wait_for_state(manager(), [](ManagerState& state) {
                            return state.reserved_names.empty();
                        }));
                        EXPECT_EQ(fs::exists(file), !passes);
                        if (!passes) {
                            done = std::unexpected(Error(refusal));
                        }
                        break;
                    case Action::move: {
                        const fs::path target = home_ / ("moved" + std::to_string(n));
                        done = opened_.runtime->block_on(
                            move_download(opened_.manager, id, target.string()));
                        if (done) {
                            EXPECT_EQ(quillmar::test::sha256_file(target / "z.pdf"), content);
                            EXPECT_FALSE(fs::exists(file));
                        }
                        break;
                    }
                }
                if (passes) {
                    EXPECT_TRUE(done.has_value()) << done.error().engine_error_text();
                } else {
                    ASSERT_FALSE(done.has_value());
                    EXPECT_EQ(done.error().message(), refusal);
                    EXPECT_EQ(quillmar::test::sha256_file(file), content);
                }
                if (c.change == Change::backup_link) {
                    EXPECT_EQ(quillmar::test::sha256_file(elsewhere / "z-backup.pdf"), content);
                }
            }
        }
    }
}

// A list kept by a version that recorded no marks: its completed downloads take the mark of
// the file at their name at the start, when that is a file of the person's with one link, and
// then checksum, rename and go with their files as before; one whose name holds another user's
// file by then takes none, and its checksum is refused.
TEST_F(FinishedFileSteps, CompletedDownloadsOfAnOlderListAreMarkedAtTheStart) {
    const fs::path top = dir_.path() / "shared";
    const std::int64_t kept = finished_in(top, 02775);
    const std::int64_t swapped = [&] {
        auto added = enter_new_download(
            manager(), test::new_download(server_.url("/z.pdf"), "v.pdf", top / "x" / "y"), {});
        EXPECT_TRUE(added.has_value());
        return added.value_or(-1);
    }();
    ASSERT_TRUE(test::wait_for_state(manager(), [&](ManagerState& state) {
        return state.records.at(swapped).status == DownloadStatus::completed &&
               !state.is_busy(swapped) && !state.leftovers_pending.contains(swapped);
    }));
    opened_.runtime.reset();
    opened_.manager.reset();
    const fs::path db = dir_.path() / "data" / "quillmar.db";
    ASSERT_NO_FATAL_FAILURE(test::raw_sql(db, "DROP TABLE IF EXISTS finished_marks"));
    const fs::path folder = top / "x" / "y";
    fs::rename(folder / "v.pdf", folder / "v-moved.pdf");
    write_file(folder / "v.pdf", "the other user's file");
    ASSERT_NO_FATAL_FAILURE(own(folder / "v.pdf", kOther, kOther, 0644));

    ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened_, dir_.path() / "data", home_));
    ASSERT_TRUE(test::wait_for_start_checks(manager()));
    {
        auto state = manager().state.lock();
        EXPECT_TRUE(state->download_state[kept].finished_mark.has_value());
        EXPECT_FALSE(state->download_state[swapped].finished_mark.has_value());
    }
    const auto refused =
        opened_.runtime->block_on(file_checksum(opened_.manager, swapped, ChecksumKind::md5));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "the file at " + (folder / "v.pdf").string() + " is not the one this download saved");

    const auto digest =
        opened_.runtime->block_on(file_checksum(opened_.manager, kept, ChecksumKind::sha256));
    ASSERT_TRUE(digest.has_value()) << digest.error().engine_error_text();
    EXPECT_EQ(*digest, quillmar::test::content_sha256(kSeed, kSize));
    ASSERT_TRUE(rename_download(manager(), kept, "w.pdf").has_value());
    ASSERT_TRUE(remove_download(manager(), kept, true).has_value());
    EXPECT_FALSE(fs::exists(folder / "w.pdf"));
    ASSERT_TRUE(remove_download(manager(), swapped, true).has_value());
    EXPECT_EQ(read_file(folder / "v.pdf"), "the other user's file");
}

// A download folder that the other user swapped for a link to the person's private folder
// while the person adds downloads: the names chosen tell nothing of what that folder holds.
TEST_F(FinishedFileSteps, NamesAreNotChosenThroughAnotherUsersLink) {
    const fs::path shared = dir_.path() / "shared";
    fs::create_directories(shared);
    ASSERT_NO_FATAL_FAILURE(own(shared, 0, kOther, 02775));
    fs::create_directories(home_ / "private");
    write_file(home_ / "private" / "tax-2026.pdf", "the person's return");
    fs::create_directory_symlink(home_ / "private", shared / "dl");
    ASSERT_NO_FATAL_FAILURE(own(shared / "dl", kOther, kOther, 0));
    auto added =
        enter_new_download(manager(),
                           test::new_download("http://127.0.0.1:1/tax-2026.pdf", "tax-2026.pdf",
                                              shared / "dl", DownloadStatus::paused),
                           {});
    ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
    EXPECT_EQ(manager().state.lock()->records.at(*added).file_name, "tax-2026.pdf");
}

}  // namespace
}  // namespace quillmar::engine
