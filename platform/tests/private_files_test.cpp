/*
 * Tests restrict_to_owner, which clears the group and other permission bits of a held folder
 * itself, or of one named entry inside a held folder, and leaves the owner's bits as they are. A
 * table of folders and files is given starting modes, passed through the call and compared with
 * the expected mode. A second test covers an absent name and a symbolic link.
 */
#include "platform/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/content.hpp"

namespace quillmar::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the set-id and sticky bits too, so a result carrying any of them fails the comparison;
    // stat follows links, which the link test relies on.
    return st.st_mode & 07777;
}

TEST(PrivateFiles, GroupAndOtherBitsGoOwnerBitsStay) {
    quillmar::test::TempDir dir("quillmar-private-");
    struct Case {
        const char* name;
        bool folder;
        mode_t before;
        mode_t after;
    };
    const Case cases[] = {
        {"open folder", true, 0755, 0700},    {"shared folder", true, 0770, 0700},
        {"traversable", true, 0711, 0700},    {"private folder", true, 0700, 0700},
        {"readable file", false, 0644, 0600}, {"world-writable", false, 0666, 0600},
        {"private file", false, 0600, 0600},  {"owner read-only", false, 0444, 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        if (c.folder) {
            fs::create_directory(path);
        } else {
            quillmar::test::write_file(path, "x");
        }
        // Set after creation so that the umask cannot change the starting mode.
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        if (c.folder) {
            auto held = base::HeldFolder::open(path);
            ASSERT_TRUE(held);
            ASSERT_TRUE(restrict_to_owner(*held).has_value());
        } else {
            auto held = base::HeldFolder::open(dir.path());
            ASSERT_TRUE(held);
            ASSERT_TRUE(restrict_to_owner(*held, c.name).has_value());
        }
        EXPECT_EQ(mode_of(path), c.after);
    }
}

TEST(PrivateFiles, MissingPathIsNoErrorAndALinkTightensWhatItNames) {
    quillmar::test::TempDir dir("quillmar-private-");
    auto held = base::HeldFolder::open(dir.path());
    ASSERT_TRUE(held);
    EXPECT_TRUE(restrict_to_owner(*held, "absent").has_value());

    const fs::path target = dir / "real.db";
    quillmar::test::write_file(target, "x");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    // The link itself is never chmod-ed here; only its target's mode is checked.
    fs::create_symlink(target, dir / "link.db");
    ASSERT_TRUE(restrict_to_owner(*held, "link.db").has_value());
    EXPECT_EQ(mode_of(target), 0600u);
}

}  // namespace
}  // namespace quillmar::platform
