#pragma once
// A named mutex shared between processes of one user: an exclusive flock on a lock file.
//
// The lock belongs to the open file, so the system releases it when the holder ends in any way,
// a crash included; a later claimant then simply gets it. The file is opened close-on-exec so
// that programs we start never hold our locks.
//
// Within one process the mutex is re-entrant for the thread that holds it, as a Windows mutex
// is: the holder's thread gets it again at once, and it is freed when every claim has been
// released. Another thread of the same process waits for it like another process would. A
// process-wide registry of held names makes this work, since flock would otherwise block on a
// second open of the same file.
//
// Thread affinity: acquire on any thread; a NamedMutex is owned by one thread at a time.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

namespace quillmar::platform {

namespace detail {
struct MutexClaim;
}

// Whether `path` (a link not followed) names the file open at `fd`: nobody deleted or replaced
// it since it was opened.
bool names_open_file(const std::filesystem::path& path, int fd);

class NamedMutex {
  public:
    // Takes the mutex whose lock file is `lock_file` (created 0600 when missing), waiting at most
    // `timeout`; a zero time-out tries once without waiting. A lock file this process may not
    // write is locked all the same (read-only), so that its holder is found. Once locked, the
    // name must still lead to the locked file (a file deleted or replaced meanwhile locks
    // nothing): else the file now there is tried. Errors: ETIMEDOUT when another holder kept it
    // for the whole time-out, EINVAL when the name holds something other than a regular file,
    // else the errno of opening or locking the file.
    //
    // With `lock_folder`, the folder that holds the lock file is locked first (flock on a
    // descriptor of the folder itself, kept with the claim): a lock file deleted under its holder
    // leaves the folder locked, so the next claimant waits or times out instead of making a new
    // file and taking that. A claimant that finds the folder locked never touches the file. On a
    // file system that cannot lock a folder (or a folder this process may not read) the lock
    // file alone decides, as without `lock_folder`.
    static std::expected<NamedMutex, std::error_code> acquire(
        const std::filesystem::path& lock_file, std::chrono::milliseconds timeout,
        bool lock_folder = false);

    static std::expected<NamedMutex, std::error_code> try_acquire(
        const std::filesystem::path& lock_file, bool lock_folder = false) {
        return acquire(lock_file, std::chrono::milliseconds{0}, lock_folder);
    }

    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    // Releases this claim.
    ~NamedMutex();

    // Gives up this claim now; the lock is freed when it was the last claim in the process.
    void release();

    // Keeps the mutex for the rest of the process's life: the system frees it at exit.
    void hold_until_exit();

    bool held() const { return entry_ != nullptr; }
    // The descriptor of the locked file (-1 when not held): for its holder to write to it.
    int fd() const;

  private:
    explicit NamedMutex(std::shared_ptr<detail::MutexClaim> entry) : entry_(std::move(entry)) {}

    std::shared_ptr<detail::MutexClaim> entry_;
};

}  // namespace quillmar::platform
