#pragma once
// Protection of secrets stored in the database (request headers with cookies): AES-256-GCM
// under a random per-user key kept in a file outside the database, readable by its owner only.
//
// The key file is `data-protection.key` in the configuration folder
// ($XDG_CONFIG_HOME/tolvex/Quillmar, see user_dirs.hpp). It is made on first use from 32 random
// bytes, written to a private temporary file and linked into place, so concurrent first uses by
// several threads or processes end with one key and nobody reads a half-written file. A key file
// that is a symbolic link, belongs to someone else, is open to group or others, or has the wrong
// length is refused (EACCES / EINVAL); it is never replaced, since that would make every stored
// secret unreadable. The folder is reached as the other private folders are (see
// private_files.hpp): a link on the way that another user could have put there is refused, so
// their folder (or one of the person's they point at) never takes or gives the key.
//
// Blob layout: version byte 1, 12-byte random nonce, ciphertext, 16-byte tag.
//
// Thread affinity: any thread. A DataProtector is immutable after open().
#include "base/ascii.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillmar::platform {

inline constexpr std::string_view data_protection_key_file = "data-protection.key";

class DataProtector {
  public:
    // Loads the key from `key_dir`, creating the folder (0700) and the key (0600) when missing.
    static std::expected<DataProtector, std::system_error> open(
        const std::filesystem::path& key_dir);

    // Encrypts `plain` under a fresh random nonce.
    std::expected<std::vector<std::uint8_t>, std::system_error> protect(
        std::span<const std::uint8_t> plain) const;
    // Decrypts a blob made by protect() with the same key. Tampered, truncated or foreign data
    // fails with EBADMSG ("data protection: the protected data cannot be authenticated").
    std::expected<std::vector<std::uint8_t>, std::system_error> unprotect(
        std::span<const std::uint8_t> blob) const;

  private:
    struct Key;
    explicit DataProtector(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
    std::shared_ptr<const Key> key_;
};

// protect/unprotect with the key of the user's configuration folder (config_dir()). The key is
// loaded once per folder; a failed load is retried on the next call.
std::expected<std::vector<std::uint8_t>, std::system_error> protect(
    std::span<const std::uint8_t> plain);
std::expected<std::vector<std::uint8_t>, std::system_error> unprotect(
    std::span<const std::uint8_t> blob);

// Hex text of protected blobs, from base.
using base::from_hex;
using base::to_hex;

}  // namespace quillmar::platform
