/*
 * Checks write_file_atomically against a table of targets: a new file, an existing file, a
 * symlink, a link planted at a temporary-looking name, a folder, a missing folder and a read-only
 * folder. Each case gets a fresh temporary folder, writes "new", and then checks the returned
 * error, the exact listing of the folder, and the contents of the target and of any file a link
 * points at. The read-only case goes through a forked child that drops root, since root would
 * bypass the folder's permissions. A second test checks that a new file's mode is the requested
 * mode with the umask applied.
 */
#include "base/atomic_write.hpp"

#include "tests/support/content.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

namespace quillmar::base {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Lists only the folder's top level, not recursively, and includes links by their own name. A set
// makes the comparison independent of listing order, and any temporary file left behind shows up
// as an extra name.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Runs the write in a child without the power to override permissions (root drops to nobody),
// so a read-only folder really refuses it.
std::error_code write_unprivileged(const fs::path& target, std::string_view data) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped before the user, because once the uid is no longer root the gid can
        // no longer be changed; 255 marks a failed drop.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(255);
        // The error value is masked to 0..127, so an errno such as EACCES (13) passes through
        // unchanged and can never collide with the 255 reserved for setup failure.
        auto written = write_file_atomically(target, data);
        ::_exit(written ? 0 : written.error().value() & 0x7f);
    }
    int status = 0;
    // A failed fork, a failed wait, a child killed by a signal or exit code 255 all count as "did
    // not run"; io_error is returned so the case's expected error cannot match by chance.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 255) {
        ADD_FAILURE() << "the child did not run";
        return std::make_error_code(std::errc::io_error);
    }
    // The exit code is turned back into an errno in the generic category; exit 0 becomes an empty
    // error_code, which is how success is read.
    return {WEXITSTATUS(status), std::generic_category()};
}

struct Case {
    const char* name;
    // Prepares the folder and returns what to write to.
    std::function<fs::path(const fs::path& folder)> setup;
    std::errc error;  // {} for success
    // The exact top-level names expected afterwards, so a stray temporary file or a removed link
    // fails the case.
    std::set<std::string> names_after;
    bool unprivileged = false;
};

TEST(AtomicWrite, ReplacesInOneStepAndLeavesNoTemporaryFileBehind) {
    const std::errc ok{};
    const std::vector<Case> cases = {
        {"new file", [](const fs::path& f) { return f / "t"; }, ok, {"t"}},
        {"replaces a file",
         [](const fs::path& f) {
             // The old content is longer than "new", so a replacement that only overwrote in place
             // would leave a tail behind.
             write_file(f / "t", "older and longer");
             return f / "t";
         },
         ok,
         {"t"}},
        {"replaces a link, never its target",
         [](const fs::path& f) {
             write_file(f / "other", "keep");
             // t is a link to other; success means t becomes a regular file and other still reads
             // "keep".
             fs::create_symlink(f / "other", f / "t");
             return f / "t";
         },
         ok,
         {"t", "other"}},
        {"a link planted at a temporary name one might guess is never written through",
         [](const fs::path& f) {
             write_file(f / "other", "keep");
             // t.tmp must still be there afterwards and other must still read "keep", so the write
             // never went through this link.
             fs::create_symlink(f / "other", f / "t.tmp");
             return f / "t";
         },
         ok,
         {"t", "other", "t.tmp"}},
        {"target is a folder",
         [](const fs::path& f) {
             fs::create_directory(f / "t");
             write_file(f / "t" / "inside", "keep");
             return f / "t";
         },
         std::errc::is_a_directory,
         {"t"}},
        {"folder missing",
         [](const fs::path& f) { return f / "none" / "t"; },
         std::errc::no_such_file_or_directory,
         {}},
        {"read-only folder",
         [](const fs::path& f) {
             fs::create_directory(f / "ro");
             write_file(f / "ro" / "t", "old");
             // 0555 takes write permission off the folder; only the unprivileged child is refused
             // by this, which is why the case sets unprivileged.
             fs::permissions(f / "ro", fs::perms(0555));
             return f / "ro" / "t";
         },
         std::errc::permission_denied,
         {"ro"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // Open to others, for the unprivileged child.
        fs::permissions(dir.path(), fs::perms(0755));
        const fs::path target = c.setup(dir.path());
        AtomicWriteOptions options;
        // Captured only when the target is a regular file, following links, and used only to prove
        // that a failed write left the target unchanged.
        const std::string before = fs::is_regular_file(target) ? read_file(target) : "";

        std::error_code error;
        if (c.unprivileged) {
            error = write_unprivileged(target, "new");
        } else if (auto written = write_file_atomically(target, "new", options); !written) {
            error = written.error();
        }

        // Only the numeric value is compared, not the category, so a generic or a system error
        // with the same errno both pass; ok is 0.
        EXPECT_EQ(error.value(), static_cast<int>(c.error)) << error.message();
        EXPECT_EQ(names_in(dir.path()), c.names_after);
        if (c.error == ok) {
            EXPECT_FALSE(fs::is_symlink(target));
            EXPECT_EQ(read_file(target), "new");
        } else if (fs::is_regular_file(target)) {
            EXPECT_EQ(read_file(target), before) << "a failed write leaves the target alone";
        }
        if (fs::exists(dir / "other")) {
            EXPECT_EQ(read_file(dir / "other"), "keep");
        }
        if (fs::is_directory(dir / "t")) {
            EXPECT_EQ(names_in(dir / "t"), std::set<std::string>{"inside"});
        }
        // Write permission is restored so that TempDir can delete the folder's contents when it
        // goes out of scope.
        if (fs::exists(dir / "ro")) {
            EXPECT_EQ(names_in(dir / "ro"), std::set<std::string>{"t"});
            fs::permissions(dir / "ro", fs::perms(0755));
        }
    }
}

TEST(AtomicWrite, NewFileTakesTheRequestedModeUnderTheUmask) {
    test::TempDir dir;
    // The previous mask is saved and restored after the loop, so later tests see the process umask
    // unchanged.
    const mode_t old_mask = ::umask(022);
    for (const unsigned mode : {0644u, 0600u, 0666u}) {
        // The name uses the mode in decimal, for example 0644 becomes "m420".
        const fs::path target = dir / ("m" + std::to_string(mode));
        ASSERT_TRUE(write_file_atomically(target, "x", {.mode = mode}));
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // With umask 022, both 0644 and 0666 give 0644, and 0600 stays 0600.
        EXPECT_EQ(st.st_mode & 0777, mode & ~022u) << target;
    }
    ::umask(old_mask);
}

}  // namespace
}  // namespace quillmar::base
