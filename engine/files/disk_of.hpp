#pragma once
// Which disk a folder is on: the file system that holds the folder the path leads to, known
// from a descriptor of that folder (the kernel's record of its mount), not from the path's text.
// Bind mounts of one file system are one disk; a link on the way (a download folder that is a
// link to another disk) leads to the disk it points to. The answer decides which queue of file
// jobs waits for the folder (core::DiskQueue).
//
// Any thread. find_disks never waits on a disk on the calling thread; disk_of may.
#include <functional>
#include <string>
#include <vector>

#include "core/async/disk_queue.hpp"

namespace quillmar::engine {

// The disk of the folder open at `fd`, as "<major>:<minor>" of its file system. Asks nothing of
// the file system itself. Empty when the kernel's records cannot be read.
std::string disk_of_fd(int fd);

// The disk of `folder` (a full path): that of the deepest folder on the way that exists. Walks
// the path, so it waits while a disk on the way does not answer: for threads that may block.
std::string disk_of(const std::string& folder);

// Finds the disks of `folders` and calls `then` with them (each once). Where the kernel has
// every name on the way in its cache (the usual case), this is done at once and `then` runs on
// the calling thread. Otherwise the path is walked one name at a time, each step a job of the
// disk that step asks, so that a disk that does not answer holds up only its own steps; `then`
// runs on the queue's thread of the last step.
void find_disks(core::DiskQueue& queue, std::vector<std::string> folders,
                std::move_only_function<void(std::vector<std::string>)> then);

}  // namespace quillmar::engine
