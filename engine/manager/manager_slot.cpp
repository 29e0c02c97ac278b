#include "engine/manager/manager_slot.hpp"

#include <chrono>
#include <mutex>

#include "core/http/http_client.hpp"
#include "engine/runtime_api/manager_probe.hpp"

namespace quillmar::engine {

namespace {

// Destroyed at process exit: the runtime's threads stop before the manager goes.
struct Slot {
    std::mutex mutex;
    OpenedManager opened;

    // The HTTP library is set up first, so its exit clean-up runs after this slot is gone and
    // the runtime's threads have ended.
    Slot() { core::init_http_library(); }

    ~Slot() {
        if (opened.runtime) {
            // A thread inside a file call on a disk that stopped answering would hold the end of
            // the process until the disk answers: it is left to end with the process. What it
            // was doing is journalled, and the next start repairs or finishes it.
            if (!opened.runtime->shutdown_within(exit_wait)) {
                // Nor is the manager those threads' jobs use taken down under them.
                kept_manager_at_exit = new std::shared_ptr<Manager>(opened.manager);
            }
            // The bridge's threads run until the process is gone and may still hold executors
            // of this runtime (a task that awaited engine work and ends now), and so may the
            // threads left above. Destroying the runtime would free what those point to.
            kept_at_exit = opened.runtime.release();
        }
    }

    // Work that ends by itself (a flush, a file job on an answering disk) has this long.
    static constexpr std::chrono::seconds exit_wait{2};

    static inline core::Runtime* kept_at_exit = nullptr;  // reachable, so no leak report
    static inline std::shared_ptr<Manager>* kept_manager_at_exit = nullptr;
};

Slot& slot() {
    static Slot instance;
    return instance;
}

bool slot_filled() noexcept {
    return current_manager() != nullptr;
}

void drop(OpenedManager opened) {
    if (opened.runtime) {
        opened.runtime->shutdown();
    }
}

}  // namespace

std::expected<std::optional<std::string>, Error> init_manager(std::string_view data_dir,
                                                              std::string_view downloads_dir,
                                                              ManagerOptions options) {
    install_manager_probe(&slot_filled);
    if (current_manager()) {
        return std::nullopt;
    }
    auto opened = open_manager(data_dir, downloads_dir, std::move(options));
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    {
        std::lock_guard lock(slot().mutex);
        if (!slot().opened.manager) {
            slot().opened = std::move(*opened);
            return std::move(slot().opened.notice);
        }
    }
    drop(std::move(*opened));  // another call filled the slot in the meantime
    return std::nullopt;
}

std::shared_ptr<Manager> current_manager() {
    std::lock_guard lock(slot().mutex);
    return slot().opened.manager;
}

}  // namespace quillmar::engine
