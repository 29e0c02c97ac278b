#include "core/async/disk_queue.hpp"

#include <cstdio>
#include <exception>
#include <utility>

namespace quillmar::core {

DiskQueue::DiskQueue(unsigned threads, unsigned per_disk, std::function<void()> on_thread_start)
    : per_disk_(per_disk == 0 ? 1 : per_disk) {
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        threads_.emplace_back([this, on_thread_start] {
            if (on_thread_start) {
                on_thread_start();
            }
            serve();
        });
    }
}

DiskQueue::~DiskQueue() {
    shutdown();
    drop_queued();
}

void DiskQueue::post(const std::string& disk, Job job) {
    {
        // Queued even after shutdown(), never to run: it is destroyed by drop_queued(), not
        // inside the call of the one who posts it.
        std::lock_guard lock(mutex_);
        disks_[disk].waiting.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::map<std::string, DiskQueue::Disk>::iterator DiskQueue::next_runnable() {
    const auto runnable = [this](const auto& entry) {
        return !entry.second.waiting.empty() && entry.second.running < per_disk_;
    };
    const auto after = disks_.upper_bound(last_served_);
    for (auto it = after; it != disks_.end(); ++it) {
        if (runnable(*it)) {
            return it;
        }
    }
    for (auto it = disks_.begin(); it != after; ++it) {
        if (runnable(*it)) {
            return it;
        }
    }
    return disks_.end();
}

void DiskQueue::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopped_) {
            return;
        }
        const auto found = next_runnable();
        if (found == disks_.end()) {
            wake_.wait(lock);
            continue;
        }
        const std::string disk = found->first;
        Job job = std::move(found->second.waiting.front());
        found->second.waiting.pop_front();
        ++found->second.running;
        last_served_ = disk;
        const bool more = next_runnable() != disks_.end();
        lock.unlock();
        if (more) {
            wake_.notify_one();
        }
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quillmar: exception in a file job: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "quillmar: unknown exception in a file job\n");
        }
        job = nullptr;  // its captures go before the lock is taken again
        lock.lock();
        const auto entry = disks_.find(disk);
        if (--entry->second.running == 0 && entry->second.waiting.empty()) {
            disks_.erase(entry);
        }
    }
}

void DiskQueue::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void DiskQueue::drop_queued() {
    std::map<std::string, Disk> queued;
    {
        std::lock_guard lock(mutex_);
        queued.swap(disks_);
    }
}

}  // namespace quillmar::core
