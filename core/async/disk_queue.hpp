#pragma once
// Jobs on a person's files that may wait on their disk (moves, deletions, hashing), kept apart
// from the blocking pool that downloads write through: a disk that stops answering holds up only
// the jobs queued for it. Each job names its disks (any texts: the file systems it works on); at
// most `per_disk` jobs of one disk run at once, and a job of several disks counts against each.
// Threads are made when a job may start and no thread is free, and end after a while without
// work: there is no fixed number of them for stopped disks to fill, so a job whose disks all
// answer starts at once however many other disks hold their share.
//
// Thread affinity: any thread. Jobs run on the queue's own threads; of the jobs that may start,
// the one posted first starts first.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillmar::core {

class DiskQueue {
  public:
    using Job = std::move_only_function<void()>;

    // `on_thread_start` runs first on each of the queue's threads (names it, and so on).
    explicit DiskQueue(unsigned per_disk, std::function<void()> on_thread_start = {});
    ~DiskQueue();
    DiskQueue(const DiskQueue&) = delete;
    DiskQueue& operator=(const DiskQueue&) = delete;

    // Queues `job` for `disk`, or for every one of `disks` (at least one). After shutdown it
    // never runs (and waits for drop_queued()). An exception it lets escape is written to
    // standard error.
    void post(const std::string& disk, Job job);
    void post(std::vector<std::string> disks, Job job);

    // Lets the running jobs end and waits for every thread (idempotent, never from a queue
    // thread); the jobs still queued stay until drop_queued().
    void shutdown();
    // As shutdown(), waiting at most `limit`: true when every thread ended. Jobs still running
    // then (on a disk that does not answer) are left to end on their own, and what they use
    // must outlive them; the queue itself may go.
    bool shutdown_within(std::chrono::milliseconds limit);
    // Destroys the jobs that never ran.
    void drop_queued();

    // The threads the queue has now, running or waiting for work.
    unsigned threads() const;

  private:
    struct Shared;
    static void serve(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
    bool left_behind_ = false;
};

}  // namespace quillmar::core
