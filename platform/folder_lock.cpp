#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "base/fd.hpp"
#include "base/file_io.hpp"
#include "platform/private_files.hpp"

namespace quillmar::platform {

namespace {

// How often the watcher looks even without a folder event (a file system that sends none).
constexpr int kLookEveryMs = 2000;
constexpr int kSettleMs = 500;
// How long a claimant that finds the folder held waits for its holder's note, which a holder
// whose lock file was deleted writes again after kSettleMs (or kLookEveryMs without events).
constexpr auto kNoteWait = std::chrono::milliseconds(kLookEveryMs + kSettleMs + 1000);
constexpr std::int64_t kLookAgainMs = 100;

std::system_error folder_error(const std::error_code& code, const std::filesystem::path& path,
                               std::string_view what) {
    return std::system_error(code, path.string() + " " + std::string(what));
}

std::expected<void, std::error_code> write_note(const NamedMutex& lock,
                                                const std::filesystem::path& lock_file,
                                                std::string_view note) {
    // A lock file that could only be opened to read: why it cannot be written is what the
    // person needs to hear (read-only, immutable, another user's).
    if ((::fcntl(lock.fd(), F_GETFL) & O_ACCMODE) == O_RDONLY) {
        auto writable = base::open_file(lock_file, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
        return std::unexpected(writable ? std::make_error_code(std::errc::permission_denied)
                                        : writable.error());
    }
    // Through the held descriptor: the text goes into the file that is locked, whatever the
    // name leads to by now.
    if (::ftruncate(lock.fd(), 0) != 0) {
        return std::unexpected(base::errno_code(errno));
    }
    return base::write_all_at(lock.fd(), note, 0);
}

// Makes the lock file again and locks it; the descriptor, or -1 when another process was
// first (its lock stands) or the file cannot be made.
int lock_anew(const std::filesystem::path& lock_file, std::string_view note) {
    const int fd =
        ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !names_open_file(lock_file, fd) ||
        ::ftruncate(fd, 0) != 0 || !base::write_all_at(fd, note, 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs for the life of the process, or until the folder is gone. Every descriptor it locked
// stays open: a claimant that opened an older file before it went still finds that one held.
void watch_lock_file(const std::filesystem::path& lock_file, const std::string& note, int held) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch >= 0) {
        ::inotify_add_watch(watch, lock_file.parent_path().c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE);
    }
    std::array<char, 4096> events{};
    bool told = false;
    for (;;) {
        pollfd waiting{.fd = watch, .events = POLLIN, .revents = 0};
        if (watch >= 0 && ::poll(&waiting, 1, kLookEveryMs) > 0) {
            (void)::read(watch, events.data(), events.size());
            // A folder deleted whole loses its lock file first: give the deletion time to
            // finish, so that the folder is seen gone rather than given a new lock file.
            std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
        } else if (watch < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kLookEveryMs));
        }
        if (names_open_file(lock_file, held)) {
            continue;
        }
        if (::access(lock_file.parent_path().c_str(), F_OK) != 0) {
            // The folder went with everything in it: nothing is left to guard.
            if (watch >= 0) {
                ::close(watch);
            }
            return;
        }
        if (const int again = lock_anew(lock_file, note); again >= 0) {
            held = again;
        } else if (!told && ::access(lock_file.c_str(), F_OK) != 0) {
            told = true;
            std::fprintf(stderr,
                         "Quillmar: the lock file %s was deleted and cannot be made again\n",
                         lock_file.c_str());
        }
    }
}

}  // namespace

std::expected<FolderClaim, std::system_error> claim_folder(const std::filesystem::path& lock_file,
                                                           std::string_view note) {
    const std::filesystem::path folder = lock_file.parent_path();
    if (auto made = make_private_dirs(folder); !made) {
        const bool unsafe = made.error().code() == base::FileErrc::unsafe_link;
        return std::unexpected(folder_error(made.error().code(), folder,
                                            unsafe ? "cannot be used" : "cannot be created"));
    }
    // Watched before the first look, so that a note written in between is not missed.
    const base::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch) {
        ::inotify_add_watch(watch.get(), folder.c_str(),
                            IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO);
    }
    const auto deadline = std::chrono::steady_clock::now() + kNoteWait;
    for (;;) {
        auto lock = NamedMutex::try_acquire(lock_file, /*lock_folder=*/true);
        if (!lock && lock.error() != std::errc::timed_out) {
            return std::unexpected(folder_error(lock.error(), lock_file, "cannot be locked"));
        }
        if (lock) {
            if (auto written = write_note(*lock, lock_file, note); !written) {
                return std::unexpected(
                    folder_error(written.error(), lock_file, "cannot be written"));
            }
            FolderClaim claim;
            claim.lock = std::move(*lock);
            return claim;
        }
        // Held by another. Its note may be missing for a moment: the file deleted and not made
        // again yet, or a holder that has not written its line yet. It is a hint only, so after
        // a while the claim goes on without it.
        FolderClaim claim;
        if (auto file = base::open_file(lock_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)) {
            if (auto text = base::read_all(file->get())) {
                claim.holder = std::move(*text);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (!claim.holder.empty() || now >= deadline) {
            return claim;
        }
        // Also woken now and then without an event: the holder may end, freeing the folder.
        pollfd waiting{.fd = watch.get(), .events = POLLIN, .revents = 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (::poll(&waiting, watch ? 1 : 0,
                   static_cast<int>(std::min<std::int64_t>(left.count() + 1, kLookAgainMs))) > 0) {
            std::array<char, 4096> events{};
            while (::read(watch.get(), events.data(), events.size()) > 0) {
            }
        }
    }
}

void hold_folder_until_exit(NamedMutex lock, const std::filesystem::path& lock_file,
                            std::string note) {
    const int held = lock.fd();
    lock.hold_until_exit();
    // A second hold of the same claim (the holder's thread claims again) needs no second watcher.
    static std::mutex watched_mutex;
    static std::set<std::filesystem::path> watched;
    std::lock_guard guard(watched_mutex);
    if (watched.insert(lock_file).second) {
        std::thread(watch_lock_file, lock_file, std::move(note), held).detach();
    }
}

}  // namespace quillmar::platform
