#pragma once
// The digest of a finished download's file, for the person to compare with a published one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/files/digest.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/store/file_moves.hpp"

namespace quillmar::engine {

// The digest of the finished file `name` in `folder` that a download saved: the folder is held by
// the walk the download's files go through, the file opened through it (a link at the name is
// not followed) and hashed through the descriptor that was checked to be the saved file
// (is_saved_file with `mark`), in 1 MiB reads, as lower-case hexadecimal text. Errors: "the
// file at <path> is not the one this download saved", "opening <path>" with the system error
// as its cause, a read error as it is.
// Blocking: run on the runtime's blocking pool.
std::expected<std::string, Error> hash_saved_file_blocking(const std::string& folder,
                                                           const std::string& name,
                                                           const std::optional<FileMark>& mark,
                                                           ChecksumKind kind);

class Manager;

// The digest of the finished file of download `id`, read on the blocking pool. Errors:
// "no download <id>", "the download has not finished", and those of hash_saved_file_blocking.
// Nothing is stored. A task on the engine runtime; holds the state lock only for the lookup.
asio::awaitable<Result<std::string>> file_checksum(std::shared_ptr<Manager> manager,
                                                   std::int64_t id, ChecksumKind kind);

}  // namespace quillmar::engine
