#include "engine/manager/manager_slot.hpp"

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
            opened.runtime->shutdown();
            // Its threads have ended, but the bridge's threads run until the process is gone
            // and may still hold executors of this runtime (a task that awaited engine work and
            // ends now). Destroying the runtime would free what those executors point to.
            kept_at_exit = opened.runtime.release();
        }
    }

    static inline core::Runtime* kept_at_exit = nullptr;  // reachable, so no leak report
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
