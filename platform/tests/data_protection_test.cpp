/*
 * Exercises DataProtector, the free protect and unprotect functions, and the hex helpers against
 * real key files in a temporary folder for each test. Each test opens a protector on a folder
 * under root_, so the first open creates the folders and the key, and later opens find that key
 * again. Blobs from protect go back to unprotect unchanged, with one bit flipped, cut short, or
 * handed to a protector with another key, and every refusal must carry EBADMSG. Other tests change
 * the key file's mode, type or content, race first use across threads and a forked process, and
 * point XDG_CONFIG_HOME at root_ for the default key.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/content.hpp"

using namespace quillmar::platform;
namespace fs = std::filesystem;

namespace {

// Copies the characters one byte each, so the empty string gives an empty vector; protect and
// unprotect work on byte vectors.
std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

class DataProtectionTest : public ::testing::Test {
  protected:
    // Each test gets its own TempDir, and root_ names a folder inside it that does not yet exist,
    // so the first open must create every folder down to the key.
    quillmar::test::TempDir dir_{"quillmar-dp-"};
    fs::path root_ = dir_ / "config";  // made by the code under test
};

// Keeps the permission bits only, masking off the file-type bits so results compare directly with
// 0600 and 0700. A failed stat leaves st zeroed and gives 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST_F(DataProtectionTest, RoundTripWithFreshNonces) {
    auto dp = DataProtector::open(root_ / "tolvex/Quillmar");
    ASSERT_TRUE(dp) << dp.error().what();
    for (const std::string& text :
         {std::string(), std::string("Cookie: a=b"), std::string(5000, 'x')}) {
        auto blob = dp->protect(bytes(text));
        ASSERT_TRUE(blob);
        // The blob is a fixed 29 bytes longer than its input at any length: the empty string gives
        // 29 bytes and the 5000-byte text gives 5029.
        EXPECT_EQ(blob->size(), text.size() + 29);
        auto plain = dp->unprotect(*blob);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, bytes(text));
    }
    // Two blobs of the same text must differ, which holds only if each protect call draws a new
    // nonce.
    EXPECT_NE(*dp->protect(bytes("same")), *dp->protect(bytes("same")));

    const auto key = root_ / "tolvex/Quillmar" / data_protection_key_file;
    // The key is stored as exactly 32 raw bytes, readable by its owner alone, inside a folder only
    // the owner can enter.
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(root_ / "tolvex/Quillmar"), 0700u);

    // The same key is found again by a later open.
    auto again = DataProtector::open(root_ / "tolvex/Quillmar");
    // A second protector on the same folder opens a blob made by the first, so open read the
    // existing key rather than making a new one.
    EXPECT_EQ(*again->unprotect(*dp->protect(bytes("later"))), bytes("later"));
}

TEST_F(DataProtectionTest, TamperedTruncatedOrForeignDataIsRefused) {
    auto dp = DataProtector::open(root_);
    auto blob = *dp->protect(bytes("secret header value"));
    // Flip a bit in the version, the nonce, the ciphertext and the tag.
    for (std::size_t pos : {std::size_t{0}, std::size_t{5}, std::size_t{15}, blob.size() - 1}) {
        auto bad = blob;
        // XOR with 1 changes one bit. Each single-bit change must fail authentication with EBADMSG
        // rather than yield altered plaintext.
        bad[pos] ^= 0x01;
        auto r = dp->unprotect(bad);
        ASSERT_FALSE(r) << "byte " << pos;
        EXPECT_EQ(r.error().code().value(), EBADMSG);
    }
    // Lengths of 0, 10 and one byte short of the whole blob each give EBADMSG, the same code as
    // tampering.
    for (std::size_t len : {std::size_t{0}, std::size_t{10}, blob.size() - 1}) {
        auto r = dp->unprotect(std::span(blob).first(len));
        ASSERT_FALSE(r) << "length " << len;
        EXPECT_EQ(r.error().code().value(), EBADMSG);
    }
    // A protector on another folder has a key of its own, so it must refuse the blob, again with
    // EBADMSG.
    auto other = DataProtector::open(root_ / "other-user");
    auto r = other->unprotect(blob);
    ASSERT_FALSE(r) << "another key must not open it";
    EXPECT_EQ(r.error().code().value(), EBADMSG);
}

TEST_F(DataProtectionTest, KeyFilesOpenToOthersOrDamagedAreRefusedNotReplaced) {
    ASSERT_TRUE(DataProtector::open(root_));
    const auto key = root_ / data_protection_key_file;
    const auto original = fs::file_size(key);

    ::chmod(key.c_str(), 0644);
    // A key file that group or others can read makes open fail with permission_denied.
    auto readable = DataProtector::open(root_);
    ASSERT_FALSE(readable);
    EXPECT_EQ(readable.error().code(), std::errc::permission_denied);
    ::chmod(key.c_str(), 0600);

    const auto elsewhere = root_ / "real.key";
    // The key is moved aside and a link put in its place. The bytes and mode are unchanged, so the
    // link alone is why open is refused.
    fs::rename(key, elsewhere);
    fs::create_symlink(elsewhere, key);
    EXPECT_FALSE(DataProtector::open(root_)) << "a symbolic link is refused";
    fs::remove(key);

    // A 5-byte key with the right mode: open fails with invalid_argument and leaves the file at 5
    // bytes rather than writing a new key over it.
    std::ofstream(key) << "short";
    ::chmod(key.c_str(), 0600);
    auto damaged = DataProtector::open(root_);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().code(), std::errc::invalid_argument);
    EXPECT_EQ(fs::file_size(key), 5u) << "a damaged key is never overwritten";
    // Checked last: the first open made a full 32-byte key, so the 5-byte file is only the one the
    // test wrote.
    EXPECT_EQ(original, 32u);
}

// Eight threads and one forked process open the same missing folder at once. One key must result:
// every blob opens under a later open, and the folder holds a single file.
TEST_F(DataProtectionTest, ConcurrentFirstUseByThreadsAndProcessesMakesOneKey) {
    const auto dir = root_ / "tolvex/Quillmar";
    // Another process races too: it writes its blob to a pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Forked before the threads start, since only the calling thread is copied into a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        auto dp = DataProtector::open(dir);
        // The child leaves with _exit, which skips the test framework's atexit work. Its exit code
        // names the failing step: 2 for open, 3 for write.
        if (!dp) {
            ::_exit(2);
        }
        auto blob = *dp->protect(bytes("from the other process"));
        const bool ok =
            ::write(fds[1], blob.data(), blob.size()) == static_cast<ssize_t>(blob.size());
        ::_exit(ok ? 0 : 3);
    }
    ::close(fds[1]);

    std::vector<std::vector<std::uint8_t>> blobs(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto dp = DataProtector::open(dir);
            ASSERT_TRUE(dp) << dp.error().what();
            blobs[i] = *dp->protect(bytes("thread " + std::to_string(i)));
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The child writes its blob, 22 bytes of text plus 29, in one write, so one read into 256
    // bytes takes it whole.
    std::vector<std::uint8_t> foreign(256);
    const ssize_t n = ::read(fds[0], foreign.data(), foreign.size());
    ::close(fds[0]);
    int st = 0;
    ::waitpid(child, &st, 0);
    // Waits for the child before checking n. A child that failed exits without writing, which
    // closes the pipe, so read returns 0.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_GT(n, 0);
    foreign.resize(static_cast<std::size_t>(n));

    auto dp = DataProtector::open(dir);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(*dp->unprotect(blobs[i]), bytes("thread " + std::to_string(i)));
    }
    EXPECT_EQ(*dp->unprotect(foreign), bytes("from the other process"));
    std::size_t files = 0;
    // A temporary key file left behind by a losing writer would make this count more than one.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) {
        ++files;
    }
    EXPECT_EQ(files, 1u) << "no temporary key file is left behind";
}

TEST_F(DataProtectionTest, DefaultKeyLivesInTheConfigFolder) {
    // The old value is copied before setenv, since setenv may invalidate the pointer that getenv
    // returned.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // Every folder made on the way is the user's alone, whatever the umask.
    const mode_t old_mask = ::umask(0);
    // With umask 0, a folder created with a wider mode would keep it. Every folder must still be
    // 0700, so the modes must be set explicitly.
    auto blob = protect(bytes("x"));
    ::umask(old_mask);
    ASSERT_TRUE(blob) << blob.error().what();
    EXPECT_TRUE(fs::exists(root_ / "tolvex/Quillmar" / data_protection_key_file));
    // root_ is created by the call as well, since XDG_CONFIG_HOME points at a folder that does not
    // exist yet.
    for (const fs::path& made : {root_, root_ / "tolvex", root_ / "tolvex/Quillmar"}) {
        EXPECT_EQ(mode_of(made), 0700u) << made;
    }
    EXPECT_EQ(mode_of(root_ / "tolvex/Quillmar" / data_protection_key_file), 0600u);
    EXPECT_EQ(*unprotect(*blob), bytes("x"));
    // Restores the variable as it was found, unsetting it if it was absent.
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// to_hex writes lowercase. from_hex accepts either case, maps the empty string to no bytes, and
// refuses an odd length, a non-hex digit and a 0x prefix.
TEST(Hex, RoundTripAndRejects) {
    const std::vector<std::uint8_t> data{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(data), "000fa5ff");
    EXPECT_EQ(*from_hex("000FA5ff"), data);
    EXPECT_EQ(*from_hex(""), std::vector<std::uint8_t>{});
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
    EXPECT_FALSE(from_hex("0x"));
}
