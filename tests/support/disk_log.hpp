#pragma once
// What a power cut leaves of a folder. A process runs with disk_log_shim.c loaded, which logs
// every change it makes to one folder and every flush; the folder is then rebuilt as a cut at a
// chosen point of that log leaves it: what was flushed, plus an in-order prefix of the rest.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmar::test {

// One logged call.
struct DiskOp {
    char kind = 0;             // C created, W written, T length set, S file flushed,
                               // D folder flushed, R renamed, U unlinked
    std::uint64_t ino = 0;     // C, W, T, S: the file
    std::uint64_t offset = 0;  // W: where; T: the length
    std::string data;          // W: the bytes
    std::string name;          // C, U: the name; R: the old name
    std::string to;            // R: the new name
};

// Runs `args` (the program first) with the logging library loaded for `folder` (its real path),
// the log going to `log`. Gives the wait status.
int run_logged(const std::vector<std::string>& args, const std::filesystem::path& folder,
               const std::filesystem::path& log);

std::vector<DiskOp> read_disk_log(const std::filesystem::path& log);

// Writes into `into` the folder as a power cut after the first `cut` calls of `ops` leaves it:
// the changes of the first `kept` calls, and of the later ones those that a flush begun before
// the cut covers (a file's data and length by its own flush, names by the folder's).
void rebuild_after_cut(const std::vector<DiskOp>& ops, std::size_t cut, std::size_t kept,
                       const std::filesystem::path& into);

}  // namespace quillmar::test
