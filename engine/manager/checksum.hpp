#pragma once
// The digest of a finished download's file, for the person to compare with a published one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/files/digest.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// Reads the whole file in 1 MiB steps and returns its digest as lower-case hexadecimal text.
// Errors: "opening <path>" with the system error as its cause; a read error as it is.
// Blocking: run on the runtime's blocking pool.
std::expected<std::string, Error> hash_file_blocking(const std::filesystem::path& path,
                                                     ChecksumKind kind);

class Manager;

// The digest of the finished file of download `id`, read on the blocking pool. Errors:
// "no download <id>", "the download has not finished", and those of hash_file_blocking.
// Nothing is stored. A task on the engine runtime; holds the state lock only for the lookup.
asio::awaitable<Result<std::string>> file_checksum(std::shared_ptr<Manager> manager,
                                                   std::int64_t id, ChecksumKind kind);

}  // namespace quillmar::engine
