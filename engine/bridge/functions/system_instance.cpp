#include "engine/bridge/functions/system_instance.hpp"

#include <thread>

#include "core/async/clock.hpp"
#include "ipc/client.hpp"
#include "ipc/names.hpp"

namespace quillmar::engine::bridge {

Result<bool> claim_single_instance() {
    auto mutex = ipc::acquire_instance_mutex(ipc::instance_mutex_suffix, std::chrono::seconds{0});
    if (!mutex) {
        return false;
    }
    mutex->hold_until_exit();
    return true;
}

Result<bool> forward_to_running_app() {
    const core::SteadyTime deadline = core::steady_now() + forward_deadline;
    for (;;) {
        auto reply = ipc::send_ipc_request(ipc::Request::show(), forward_attempt_limit);
        if (reply && reply->ok) {
            return true;
        }
        if (core::steady_now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(core::real_duration(forward_attempt_pause));
    }
}

}  // namespace quillmar::engine::bridge
