#pragma once
// The queue pump: the one place where downloads start.
//
// Any thread; must be called without the state lock (it takes it itself). Callers bump
// `downloads_changed` after it returns; the pump never does.
namespace quillmar::engine {

class Manager;

// Starts queued downloads in ascending id order, skipping running ones and those being moved,
// while fewer than `max_parallel` run. Each becomes downloading with its error cleared and its
// row written, gets a fresh cancellation token, its own limiter and a speed sample, and its run
// task is spawned detached on the runtime. Never fails; a failed row write is dropped.
bool pump_queue(Manager& manager);

}  // namespace quillmar::engine
