#pragma once
// The weekly schedule: a loop that compares local time with the settings' Schedule every 10
// seconds, the start that queues every scheduled download, and the stop that sends the
// downloads the schedule started back to scheduled.
//
// Engine runtime (the loop); schedule_start and schedule_stop from any thread, without the
// state lock held.
#include <memory>

#include <asio/awaitable.hpp>

namespace quillmar::engine {

class Manager;

// Runs until the manager is gone; spawned once by open_manager.
asio::awaitable<void> schedule_loop(std::weak_ptr<Manager> manager);

// Queues every scheduled download, remembers them as started by the schedule, arms the
// schedule's when-done action, pumps and notifies. Does nothing at all when none is scheduled.
void schedule_start(Manager& manager);

// Sends the downloads the schedule started back: queued ones become scheduled, running ones
// are stopped and end as scheduled. Disarms a when-done action the schedule armed. Notifies.
void schedule_stop(Manager& manager);

}  // namespace quillmar::engine
