/*
 * Seals and opens byte blobs with AES-256-GCM under a 32-byte key kept in a private key file, and
 * makes that file once when it is missing. DataProtector::open() reaches the folder through
 * make_private_dirs and reads the key with read_key. When the file is absent it calls create_key
 * and reads again, so losing a creation race still ends with the winner's key. protect() writes a
 * version byte, nonce, ciphertext and tag, and unprotect() splits that same layout, authenticating
 * the version byte as associated data. The free protect/unprotect share one cached DataProtector,
 * guarded by a mutex and tied to the key file's device and inode.
 */
#include "platform/data_protection.hpp"

#include "platform/private_files.hpp"
#include "platform/user_dirs.hpp"

#include "base/atomic_write.hpp"
#include "base/file_io.hpp"
#include "base/held_folder.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace quillmar::platform {

namespace {

// 32 bytes is the AES-256 key length; read_key requires a file of exactly this size.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Written as the first blob byte and fed to GCM as associated data, so a changed version byte
// fails authentication.
constexpr std::uint8_t kVersion = 1;

// Uses generic_category so callers can compare codes with std::errc, as open() does for
// no_such_file_or_directory and file_exists.
std::system_error sys_error(int err, const std::string& what) {
    return std::system_error(err, std::generic_category(), what);
}

// A short blob, a wrong version byte and a failed tag all map to EBADMSG, so callers cannot tell
// them apart.
std::system_error not_authentic() {
    return sys_error(EBADMSG, "data protection: the protected data cannot be authenticated");
}

std::system_error crypto_failure() {
    return sys_error(EIO, "data protection: cipher failure");
}

// Frees the context on every return path; ctx is null when allocation fails, which protect and
// unprotect test before use.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Opens relative to the held folder's descriptor; O_NOFOLLOW refuses a symbolic link and
// O_NONBLOCK keeps a FIFO from blocking the open. An ENOENT from openat passes through unchanged,
// which is what makes open() create the key.
std::expected<std::array<std::uint8_t, kKeySize>, std::system_error> read_key(
    const base::HeldFolder& folder) {
    const std::string name(data_protection_key_file);
    const auto file = folder.path_of(name);
    base::Fd fd{
        ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd.get() < 0) {
        return std::unexpected(sys_error(errno, "opening " + file.string()));
    }
    struct stat st {};
    // Checks the opened descriptor, so the file inspected is the one that is read.
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(sys_error(errno, "reading " + file.string()));
    }
    // Any group or other bit refuses the file: mode 0640 gives 0640 & 077 = 040, so EACCES.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return std::unexpected(
            sys_error(EACCES, "refusing key file " + file.string() +
                                  ": it must be a regular file of this user, mode 0600"));
    }
    std::array<std::uint8_t, kKeySize> key{};
    std::size_t got = 0;
    // Reads until all 32 bytes arrive or end of file, retrying reads cut short by a signal.
    while (got < key.size()) {
        const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(sys_error(errno, "reading " + file.string()));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    char extra;
    // A short file leaves got below 32, and a longer one makes the extra read return 1; both give
    // EINVAL, and the partial key is wiped first.
    if (got != key.size() || ::read(fd.get(), &extra, 1) != 0) {
        OPENSSL_cleanse(key.data(), key.size());
        return std::unexpected(sys_error(EINVAL, "key file " + file.string() + " is damaged"));
    }
    return key;
}

// Writes a new random key to a private temporary file in `folder` and links it to the key
// file's name. EEXIST when another thread or process got there first.
std::expected<void, std::system_error> create_key(const base::HeldFolder& folder) {
    const std::string name(data_protection_key_file);
    std::array<std::uint8_t, kKeySize> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        return std::unexpected(sys_error(EIO, "data protection: no random bytes for a key"));
    }
    // Each creator gets its own temporary name, and O_EXCL makes the open fail rather than reuse
    // an existing file.
    const std::string tmp = ".data-protection.key." + base::random_name_part(16);
    base::Fd fd{::openat(folder.fd(), tmp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd.get() < 0) {
        OPENSSL_cleanse(key.data(), key.size());
        return std::unexpected(
            sys_error(errno, "creating a key file in " + folder.path().string()));
    }
    // Wipes the key and removes the temporary file, so a failed attempt leaves no partial key file
    // behind.
    auto fail = [&](int err, const std::string& what) {
        OPENSSL_cleanse(key.data(), key.size());
        ::unlinkat(folder.fd(), tmp.c_str(), 0);
        return std::unexpected(sys_error(err, what));
    };
    // The umask may have taken the owner's own bits.
    if (::fchmod(fd.get(), 0600) != 0) {
        return fail(errno, "protecting " + folder.path_of(tmp).string());
    }
    const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto written = base::write_all(fd.get(), bytes); !written) {
        // write_stalled is not an errno value, so it becomes EIO to fit sys_error.
        const bool stalled = written.error() == base::FileErrc::write_stalled;
        return fail(stalled ? EIO : written.error().value(),
                    "writing " + folder.path_of(tmp).string());
    }
    // Flushes the bytes to storage before the key file's name is linked to them.
    if (::fsync(fd.get()) != 0) {
        return fail(errno, "writing " + folder.path_of(tmp).string());
    }
    // linkat() never replaces: of several racing creators exactly one wins.
    if (::linkat(folder.fd(), tmp.c_str(), folder.fd(), name.c_str(), 0) != 0) {
        // EEXIST goes back to open(), which takes file_exists as another creator having won and
        // reads that key.
        return fail(errno, "creating " + folder.path_of(name).string());
    }
    // After the link both names refer to one inode; removing the temporary name leaves only the
    // key file.
    OPENSSL_cleanse(key.data(), key.size());
    ::unlinkat(folder.fd(), tmp.c_str(), 0);
    return {};
}

}  // namespace

// Wipes the key bytes when the last DataProtector copy sharing this Key is destroyed.
struct DataProtector::Key {
    std::array<std::uint8_t, kKeySize> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::expected<DataProtector, std::system_error> DataProtector::open(
    const std::filesystem::path& key_dir) {
    auto folder = make_private_dirs(key_dir);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    auto key = read_key(*folder);
    // Only a missing file leads to creation; EACCES or EINVAL from an existing file is returned,
    // so that file is never overwritten.
    if (!key && key.error().code() == std::errc::no_such_file_or_directory) {
        if (auto created = create_key(*folder);
            !created && created.error().code() != std::errc::file_exists) {
            return std::unexpected(created.error());
        }
        // Reads whichever key was linked, ours or a racing creator's.
        key = read_key(*folder);
    }
    if (!key) {
        return std::unexpected(key.error());
    }
    auto k = std::make_shared<Key>();
    k->bytes = *key;
    // Wipes the temporary copy once the bytes sit in the shared Key.
    OPENSSL_cleanse(key->data(), key->size());
    return DataProtector(std::move(k));
}

std::expected<std::vector<std::uint8_t>, std::system_error> DataProtector::protect(
    std::span<const std::uint8_t> plain) const {
    // A 5-byte plaintext gives 1 + 12 + 5 + 16 = 34 bytes.
    std::vector<std::uint8_t> out(1 + kNonceSize + plain.size() + kTagSize);
    out[0] = kVersion;
    std::uint8_t* nonce = out.data() + 1;
    std::uint8_t* cipher = nonce + kNonceSize;
    std::uint8_t* tag = cipher + plain.size();
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
        return std::unexpected(crypto_failure());
    }
    CipherCtx c;
    int len = 0;
    // The version byte goes in as AAD with no output; the data update is skipped for empty input;
    // GCM's final step emits no bytes; the tag is fetched only after it.
    if (!c.ctx ||
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_->bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &len, out.data(), 1) != 1 ||  // version as AAD
        (!plain.empty() && EVP_EncryptUpdate(c.ctx, cipher, &len, plain.data(),
                                             static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(c.ctx, cipher + plain.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
        return std::unexpected(crypto_failure());
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::system_error> DataProtector::unprotect(
    std::span<const std::uint8_t> blob) const {
    // Below 29 bytes, or with a first byte other than 1, the blob is refused before any
    // decryption.
    if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kVersion) {
        return std::unexpected(not_authentic());
    }
    const std::uint8_t* nonce = blob.data() + 1;
    const std::uint8_t* cipher = nonce + kNonceSize;
    // A 34-byte blob gives 34 - 1 - 12 - 16 = 5 ciphertext bytes.
    const std::size_t cipher_len = blob.size() - 1 - kNonceSize - kTagSize;
    std::array<std::uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), cipher + cipher_len, kTagSize);
    std::vector<std::uint8_t> plain(cipher_len);
    CipherCtx c;
    int len = 0;
    // Same order as protect(): AAD, then data, and the expected tag is set before the final check.
    if (!c.ctx ||
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_->bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &len, blob.data(), 1) != 1 ||
        (cipher_len > 0 &&
         EVP_DecryptUpdate(c.ctx, plain.data(), &len, cipher, static_cast<int>(cipher_len)) != 1) ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
        return std::unexpected(crypto_failure());
    }
    std::uint8_t final_block[16];
    // The final step compares tags; on a mismatch the plaintext already written out is wiped
    // before returning.
    if (EVP_DecryptFinal_ex(c.ctx, final_block, &len) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(not_authentic());
    }
    return plain;
}

namespace {

// dev and ino identify the key file that was read, so a replaced or removed file can be noticed.
struct CachedProtector {
    std::filesystem::path dir;
    dev_t dev;
    ino_t ino;
    DataProtector protector;
};

// Guards g_default and stays held across DataProtector::open(), so threads of this process do not
// race each other to create the key.
std::mutex g_default_mu;
std::optional<CachedProtector> g_default;

// The protector of the current configuration folder. The key is read again when the key file
// was replaced or removed meanwhile, so new secrets are never sealed with a key that is gone.
std::expected<DataProtector, std::system_error> default_protector() {
    auto dir = config_dir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    const auto file = *dir / data_protection_key_file;
    std::lock_guard lock(g_default_mu);
    struct stat st {};
    // lstat does not follow a link, matching the O_NOFOLLOW open of the key file.
    const bool present = ::lstat(file.c_str(), &st) == 0;
    // The cache is reused only for the same folder and the same inode; a replaced file has another
    // inode and a removed one fails lstat.
    if (g_default && present && g_default->dir == *dir && g_default->dev == st.st_dev &&
        g_default->ino == st.st_ino) {
        return g_default->protector;
    }
    // Cleared before reopening, so a failed open leaves nothing cached and the next call tries
    // again.
    g_default.reset();
    auto p = DataProtector::open(*dir);
    // The identity is taken after open(), from the file as it then stands.
    if (p && ::lstat(file.c_str(), &st) == 0) {
        g_default.emplace(CachedProtector{*dir, st.st_dev, st.st_ino, *p});
    }
    return p;
}

}  // namespace

// Each call first checks that the cached key still matches the key file.
std::expected<std::vector<std::uint8_t>, std::system_error> protect(
    std::span<const std::uint8_t> plain) {
    auto p = default_protector();
    if (!p) {
        return std::unexpected(p.error());
    }
    return p->protect(plain);
}

std::expected<std::vector<std::uint8_t>, std::system_error> unprotect(
    std::span<const std::uint8_t> blob) {
    auto p = default_protector();
    if (!p) {
        return std::unexpected(p.error());
    }
    return p->unprotect(blob);
}

}  // namespace quillmar::platform
