#pragma once
// Jobs on a person's files that may wait on their disk (moves, deletions, hashing), kept apart
// from the blocking pool that downloads write through: a disk that stops answering holds up only
// the jobs queued for it. Each job names its disk (any text: the mount it works on); at most
// `per_disk` jobs of one disk run at once and `threads` in all. A job beyond that waits in its
// disk's queue without holding a thread, and the jobs of other disks pass it.
//
// Thread affinity: any thread. Jobs run on the queue's own threads, in the order posted per disk.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::core {

class DiskQueue {
  public:
    using Job = std::move_only_function<void()>;

    // `on_thread_start` runs first on each of the queue's threads (names it, and so on).
    DiskQueue(unsigned threads, unsigned per_disk, std::function<void()> on_thread_start = {});
    ~DiskQueue();
    DiskQueue(const DiskQueue&) = delete;
    DiskQueue& operator=(const DiskQueue&) = delete;

    // Queues `job` for `disk`. After shutdown() it never runs (and waits for drop_queued()). An
    // exception it lets escape is written to standard error.
    void post(const std::string& disk, Job job);

    // Lets the running jobs end and joins the threads (idempotent, never from a queue thread);
    // the jobs still queued stay until drop_queued().
    void shutdown();
    // Destroys the jobs that never ran.
    void drop_queued();

  private:
    struct Disk {
        std::deque<Job> waiting;
        unsigned running = 0;
    };
    void serve();
    // Under `mutex_`: the disk of the next job that may start, round robin over the disks.
    std::map<std::string, Disk>::iterator next_runnable();

    const unsigned per_disk_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Disk> disks_;
    std::string last_served_;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quillmar::core
