/*
 * Generates reproducible pseudo-random content from a seed and an offset, hashes it, and supplies
 * the file, gzip, temporary-folder and child-process helpers the tests share. Every content byte
 * comes from one 64-bit mixed value per 8-byte block, taken in little-endian order, so
 * content_byte, fill_content, content_string, content_sha256 and write_content_file agree byte for
 * byte on any range. Sha256 wraps an OpenSSL digest context for the hashing functions. TempDir
 * owns a folder and gives the owner back its permissions before removing it. wait_child and
 * run_child start a program and wait for it with a time bound.
 */
#include "tests/support/content.hpp"

#include <chrono>

#include <thread>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

// posix_spawn below passes this, so the child gets the test process's environment.
extern char** environ;

namespace quillmar::test {
namespace {

// splitmix64's finaliser: cheap, and every output bit depends on every input bit, so nearby
// offsets and nearby seeds give unrelated bytes (a shifted or mixed-up segment shows).
constexpr std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The seed is mixed once by the caller and only XORed with the block index here. That lets
// fill_content hoist mix(seed) out of its loops while content_byte still gives the same value.
constexpr std::uint64_t block_value(std::uint64_t mixed_seed, std::uint64_t block) {
    return mix(block ^ mixed_seed);
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// hex() finalises the context, so each object yields a single digest. Any OpenSSL failure is
// thrown as std::runtime_error.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 initialisation failed");
        }
    }
    void update(const void* data, std::size_t size) {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) {
            throw std::runtime_error("SHA-256 update failed");
        }
    }
    std::string hex() {
        // Sized for the largest digest OpenSSL can give. length reports the bytes actually
        // written: 32 for SHA-256, which makes 64 hex characters.
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) {
            throw std::runtime_error("SHA-256 finalisation failed");
        }
        std::string out;
        out.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            out += fmt::format("{:02x}", digest[i]);
        }
        return out;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// 1 MiB is the chunk size for streaming content and files through the hash or to disk, so memory
// stays bounded whatever the resource size.
constexpr std::size_t kBlockBuffer = 1 << 20;

}  // namespace

// Example: offset 13 lies in block 1 (13 >> 3) at byte 5 (13 & 7), so the result is bits 40 to 47
// of that block's value.
std::uint8_t content_byte(std::uint64_t seed, std::uint64_t offset) {
    const std::uint64_t value = block_value(mix(seed), offset >> 3);
    return static_cast<std::uint8_t>(value >> (8 * (offset & 7)));
}

void fill_content(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
    const std::uint64_t mixed_seed = mix(seed);
    std::size_t i = 0;
    // Unaligned head, byte by byte up to the next 8-byte block.
    while (i < out.size() && ((offset + i) & 7) != 0) {
        const std::uint64_t at = offset + i;
        out[i] = static_cast<std::uint8_t>(block_value(mixed_seed, at >> 3) >> (8 * (at & 7)));
        ++i;
    }
    // Whole blocks: the value's bytes in little-endian order are the content's bytes.
    std::uint64_t block = (offset + i) >> 3;
    // Example: offset 5 with 20 bytes. The head writes offsets 5 to 7, two whole blocks cover
    // offsets 8 to 23, and the tail below writes offset 24.
    for (; i + 8 <= out.size(); i += 8, ++block) {
        std::uint64_t value = block_value(mixed_seed, block);
        // memcpy copies the value in native order. Swapping on a big-endian machine keeps the
        // lowest byte first, matching content_byte's shifts.
        if constexpr (std::endian::native == std::endian::big) {
            value = __builtin_bswap64(value);
        }
        std::memcpy(out.data() + i, &value, 8);
    }
    for (; i < out.size(); ++i) {
        const std::uint64_t at = offset + i;
        out[i] = static_cast<std::uint8_t>(block_value(mixed_seed, at >> 3) >> (8 * (at & 7)));
    }
}

std::string content_string(std::uint64_t seed, std::uint64_t offset, std::size_t length) {
    // Fills the string's own buffer, which holds exactly length bytes, through a byte view of it.
    std::string out(length, '\0');
    fill_content(seed, offset,
                 std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), length));
    return out;
}

std::string content_sha256(std::uint64_t seed, std::uint64_t size) {
    Sha256 sha;
    std::vector<std::uint8_t> buffer(kBlockBuffer);
    // Streams the resource in buffer-sized chunks, the last one cut to what is left. Size 0 hashes
    // nothing and gives the empty input's digest.
    for (std::uint64_t offset = 0; offset < size;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        fill_content(seed, offset, std::span(buffer.data(), n));
        sha.update(buffer.data(), n);
        offset += n;
    }
    return sha.hex();
}

void write_content_file(const std::filesystem::path& path, std::uint64_t seed, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot create " + path.string());
    }
    std::vector<std::uint8_t> buffer(kBlockBuffer);
    for (std::uint64_t offset = 0; offset < size;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        fill_content(seed, offset, std::span(buffer.data(), n));
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
        offset += n;
    }
    // The state is checked after close, so a write error that shows only when the stream flushes
    // still throws.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

namespace {

// Bitwise CRC-32 without a lookup table, as the gzip trailer carries it. 0U - (crc & 1U) is all
// ones only when the low bit is set, so the mask applies only then.
std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xffffffffU;
    for (const char c : data) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

// Appends the low `bytes` bytes of value, lowest first: 0x1234 with 2 gives 0x34 then 0x12.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

}  // namespace

std::string gzip_stored(std::string_view data) {
    // A stored deflate block holds at most 65535 bytes, since its length is a 16-bit field.
    constexpr std::size_t kMaxStored = 65535;
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::size_t at = 0;
    // A do-while, so empty data still gets one final block of length 0. Example: 70000 bytes give
    // a 65535-byte block, then a final 4465-byte one.
    do {
        const std::size_t n = std::min(kMaxStored, data.size() - at);
        out.push_back(at + n == data.size() ? '\x01' : '\x00');  // final?, stored block
        put_le(out, static_cast<std::uint32_t>(n), 2);
        // The block's length is followed by its ones' complement, as a stored block's header
        // requires.
        put_le(out, static_cast<std::uint32_t>(~n & 0xffff), 2);
        out.append(data.substr(at, n));
        at += n;
    } while (at < data.size());
    put_le(out, crc32(data), 4);
    // The size field keeps only the low 32 bits of the length, that is, the length modulo 2^32.
    put_le(out, static_cast<std::uint32_t>(data.size()), 4);
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.hex();
}

std::string sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    Sha256 sha;
    std::vector<char> buffer(kBlockBuffer);
    // A short last read sets failbit with gcount still holding the bytes read, so they are hashed
    // before the loop ends. Only badbit counts as an I/O error.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = in.gcount();
        if (n > 0) {
            sha.update(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return sha.hex();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::string out;
    std::vector<char> buffer(kBlockBuffer);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last partial read is appended the same way. Reaching end of file ends the loop
        // without an error.
        out.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return out;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A failed open is not checked here. It leaves the stream failed, so the check after close
    // reports it as a write error.
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

TempDir::TempDir(std::string_view prefix) {
    std::error_code ec;
    // Falls back to /tmp when the system cannot name a temporary folder.
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    std::random_device random;
    // Two draws from random_device seed the engine, so processes started together still pick
    // different names.
    std::mt19937_64 engine((static_cast<std::uint64_t>(random()) << 32) ^ random());
    // create_directory reports whether it made the folder, so a name taken by a parallel test
    // is simply skipped.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name is the prefix followed by 16 lower-case hex digits of one engine draw.
        auto candidate = base / fmt::format("{}{:016x}", prefix, engine());
        if (std::filesystem::create_directory(candidate, ec) && !ec) {
            path_ = std::move(candidate);
            return;
        }
    }
    // After 100 names that were taken or could not be made, construction fails with an exception.
    throw std::runtime_error("cannot create a temporary folder in " + base.string());
}

namespace {

// Tests take permissions away (read-only folders, folders that cannot be entered); the owner gets
// them back first, or removal stops at the first such folder unless the tests run as root.
void remove_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // The root's own permissions come first, or the walk could not list it.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    std::error_code walk;
    // Permissions are added when a folder is visited, before increment descends into it. Symlinked
    // folders are left alone, so nothing outside the tree changes. A walk error ends the loop, and
    // remove_all still removes what it can.
    for (fs::recursive_directory_iterator it(root, walk), end; !walk && it != end;
         it.increment(walk)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(root, ignored);
}

}  // namespace

TempDir::~TempDir() {
    if (!path_.empty()) {
        remove_tree(path_);
    }
}

// The moved-from path is cleared so that object's destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // The folder this object owned is removed before it takes the other's.
        if (!path_.empty()) {
            remove_tree(path_);
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

// Polls every 20 ms rather than blocking, so the bound can be kept. A child still running past it
// is killed and reaped before -1 is returned.
int wait_child(pid_t pid, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal also gives -1, the same as one killed here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// args is taken by value because argv needs writable char pointers into its strings, and these
// must outlive the spawn.
int run_child(std::vector<std::string> args, const std::filesystem::path& errors) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The errors file is opened in the child as its standard error: created or truncated, with
    // mode 0644.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] must be a path to the program.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? wait_child(pid) : -1;
}

}  // namespace quillmar::test
