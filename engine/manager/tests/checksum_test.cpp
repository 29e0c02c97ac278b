#include "engine/manager/checksum.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "tests/support/content.hpp"
#include "tests/support/fifo_guard.hpp"

namespace quillmar::engine {
namespace {

using test::TempDir;

// The digest of `path` as the openssl command line tool computes it.
std::string openssl_digest(const char* algorithm, const std::filesystem::path& path) {
    const std::string command =
        std::string("openssl dgst -") + algorithm + " -r '" + path.string() + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    if (!pipe) {
        return {};
    }
    std::array<char, 256> line{};
    if (std::fgets(line.data(), line.size(), pipe.get()) == nullptr) {
        return {};
    }
    std::string text(line.data());
    return text.substr(0, text.find(' '));
}

// The digest of the file at `path` as a download with no mark recorded saved it.
std::expected<std::string, Error> hash_at(const std::filesystem::path& path, ChecksumKind kind) {
    return hash_saved_file_blocking(path.parent_path().string(), path.filename().string(),
                                    std::nullopt, kind);
}

TEST(Checksum, MatchesOpensslAroundTheReadSize) {
    TempDir dir;
    struct Kind {
        ChecksumKind kind;
        const char* algorithm;
        std::size_t length;
    };
    const Kind kinds[] = {{ChecksumKind::md5, "md5", 32},
                          {ChecksumKind::sha1, "sha1", 40},
                          {ChecksumKind::sha256, "sha256", 64}};
    for (const std::uint64_t size : {0ull, 1048576ull, 1048577ull}) {
        const auto path = dir / ("f" + std::to_string(size));
        test::write_content_file(path, 3, size);
        for (const auto& k : kinds) {
            const auto digest = hash_at(path, k.kind);
            ASSERT_TRUE(digest.has_value()) << digest.error().engine_error_text();
            EXPECT_EQ(digest->size(), k.length);
            const std::string expected = openssl_digest(k.algorithm, path);
            ASSERT_EQ(expected.size(), k.length) << "openssl dgst -" << k.algorithm;
            EXPECT_EQ(*digest, expected) << k.algorithm << " of " << size << " bytes";
        }
    }
}

TEST(Checksum, MissingFileNamesThePath) {
    TempDir dir;
    const auto path = dir / "gone.iso";
    const auto digest = hash_at(path, ChecksumKind::sha256);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().message(), "opening " + path.string());
    ASSERT_EQ(digest.error().causes().size(), 1u);
    EXPECT_EQ(digest.error().causes()[0], "No such file or directory (os error 2)");
}

TEST(Checksum, AFolderAtTheNameIsNotTheSavedFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "d.iso");
    const auto digest = hash_at(dir / "d.iso", ChecksumKind::md5);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().message(),
              "the file at " + (dir / "d.iso").string() + " is not the one this download saved");
    EXPECT_TRUE(digest.error().causes().empty());
}

// Another user can put a FIFO or a link where a finished file was, in a folder both can write.
// Neither is read: a FIFO would hold the reading thread until a writer came (for ever, and the
// engine's exit with it), a link would give the digest of a file the download never wrote.
TEST(Checksum, APipeOrALinkAtTheNameIsRefusedWithoutWaiting) {
    TempDir dir;
    test::write_content_file(dir / "elsewhere.bin", 4, 1000);
    ASSERT_EQ(::mkfifo((dir / "pipe.iso").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "elsewhere.bin", dir / "link.iso");
    // One clear text for both.
    for (const char* name : {"pipe.iso", "link.iso"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        const auto digest =
            test::call_not_held_by_fifo(path, [&] { return hash_at(path, ChecksumKind::sha256); });
        ASSERT_FALSE(digest.has_value());
        EXPECT_EQ(digest.error().message(),
                  "the file at " + path.string() + " is not the one this download saved");
        EXPECT_TRUE(digest.error().causes().empty());
    }
}

}  // namespace
}  // namespace quillmar::engine
