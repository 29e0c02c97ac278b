#pragma once
// Which disk a folder is on, by its path: the mount that holds it in the mount table, read
// without touching the folder itself, so that asking about a disk that stopped answering never
// waits. A link on the way may lead elsewhere; the answer only decides which queue of file jobs
// waits for the folder (core::DiskQueue).
//
// Any thread; reads /proc/self/mountinfo when it changed since the last question.
#include <span>
#include <string>
#include <string_view>

namespace quillmar::engine {

// The mount holding `folder` (a full path) as "<mount id>:<mount point>"; an empty text when
// the mount table cannot be read.
std::string disk_of(std::string_view folder);

// The disks of several folders, each once, in a fixed order: the queue of a job that works in
// all of them.
std::string disk_of(std::span<const std::string> folders);

}  // namespace quillmar::engine
