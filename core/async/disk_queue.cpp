#include "core/async/disk_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quillmar::core {

namespace {

// A thread without work for this long ends; the next job makes another.
constexpr std::chrono::seconds idle_limit{5};

struct Pending {
    std::vector<std::string> disks;  // sorted, each once
    DiskQueue::Job job;
};

}  // namespace

struct DiskQueue::Shared {
    unsigned per_disk = 1;
    std::function<void()> on_thread_start;

    mutable std::mutex mutex;
    std::condition_variable work;   // threads without work wait here
    std::condition_variable ended;  // the last thread's end wakes shutdown
    std::list<Pending> waiting;     // in the order posted
    std::map<std::string, unsigned> running;
    unsigned threads = 0;
    unsigned idle = 0;      // threads waiting on `work` that no ticket was given to
    unsigned tickets = 0;   // wake-ups given to idle threads, not yet taken
    unsigned starting = 0;  // threads made that have not looked for work yet
    bool stopped = false;

    bool may_start(const Pending& pending, const std::map<std::string, unsigned>& counts) const {
        return std::all_of(pending.disks.begin(), pending.disks.end(), [&](const auto& disk) {
            const auto it = counts.find(disk);
            return it == counts.end() || it->second < per_disk;
        });
    }

    // Under `mutex`: the first waiting job that may start, its disks counted as running.
    std::optional<Pending> take() {
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (may_start(*it, running)) {
                for (const auto& disk : it->disks) {
                    ++running[disk];
                }
                Pending pending = std::move(*it);
                waiting.erase(it);
                return pending;
            }
        }
        return std::nullopt;
    }

    // Under `mutex`: how many waiting jobs could start now, one after another in order.
    unsigned startable() const {
        auto counts = running;
        unsigned n = 0;
        for (const auto& pending : waiting) {
            if (may_start(pending, counts)) {
                for (const auto& disk : pending.disks) {
                    ++counts[disk];
                }
                ++n;
            }
        }
        return n;
    }

    // Under `mutex`: a thread for every job that may start and that no thread is on its way to
    // yet: an idle one woken, else a new one.
    void dispatch(const std::shared_ptr<Shared>& self) {
        if (stopped) {
            return;
        }
        for (unsigned needed = startable(); needed > tickets + starting;) {
            if (idle > 0) {
                --idle;
                ++tickets;
                work.notify_one();
            } else {
                ++threads;
                ++starting;
                std::thread(&DiskQueue::serve, self).detach();
            }
        }
    }
};

DiskQueue::DiskQueue(unsigned per_disk, std::function<void()> on_thread_start)
    : shared_(std::make_shared<Shared>()) {
    shared_->per_disk = per_disk == 0 ? 1 : per_disk;
    shared_->on_thread_start = std::move(on_thread_start);
}

DiskQueue::~DiskQueue() {
    // Threads left behind by shutdown_within keep the shared state for themselves.
    if (!left_behind_) {
        shutdown();
    }
    drop_queued();
}

void DiskQueue::post(const std::string& disk, Job job) {
    post(std::vector<std::string>{disk}, std::move(job));
}

void DiskQueue::post(std::vector<std::string> disks, Job job) {
    std::sort(disks.begin(), disks.end());
    disks.erase(std::unique(disks.begin(), disks.end()), disks.end());
    if (disks.empty()) {
        disks.emplace_back();
    }
    // Queued even after shutdown, never to run: it is destroyed by drop_queued(), not inside the
    // call of the one who posts it.
    std::lock_guard lock(shared_->mutex);
    shared_->waiting.push_back(Pending{.disks = std::move(disks), .job = std::move(job)});
    shared_->dispatch(shared_);
}

void DiskQueue::serve(std::shared_ptr<Shared> shared) {
    if (shared->on_thread_start) {
        shared->on_thread_start();
    }
    std::unique_lock lock(shared->mutex);
    --shared->starting;
    while (!shared->stopped) {
        std::optional<Pending> pending = shared->take();
        if (!pending) {
            ++shared->idle;
            shared->work.wait_for(lock, idle_limit,
                                  [&] { return shared->tickets > 0 || shared->stopped; });
            if (shared->tickets > 0) {
                --shared->tickets;  // the one who woke us took us off `idle`
                continue;
            }
            --shared->idle;
            break;  // stopped, or nothing to do for a while
        }
        // Jobs beyond this one that may start get threads of their own.
        shared->dispatch(shared);
        lock.unlock();
        try {
            pending->job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quillmar: exception in a file job: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "quillmar: unknown exception in a file job\n");
        }
        pending->job = nullptr;  // its captures go before the lock is taken again
        lock.lock();
        for (const auto& disk : pending->disks) {
            const auto it = shared->running.find(disk);
            if (--it->second == 0) {
                shared->running.erase(it);
            }
        }
    }
    if (--shared->threads == 0) {
        shared->ended.notify_all();
    }
}

void DiskQueue::shutdown() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopped = true;
    shared_->work.notify_all();
    shared_->ended.wait(lock, [&] { return shared_->threads == 0; });
}

bool DiskQueue::shutdown_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    shared_->stopped = true;
    shared_->work.notify_all();
    left_behind_ = !shared_->ended.wait_for(lock, limit, [&] { return shared_->threads == 0; });
    return !left_behind_;
}

void DiskQueue::drop_queued() {
    std::list<Pending> queued;
    {
        std::lock_guard lock(shared_->mutex);
        queued.swap(shared_->waiting);
    }
}

unsigned DiskQueue::threads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads;
}

}  // namespace quillmar::core
