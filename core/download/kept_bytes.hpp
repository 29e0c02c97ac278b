#pragma once
// What the resume state of an unfinished download says its partial-data file keeps: the figure
// the list shows for a download that does not run, equal to what a resume of it starts from.
//
// Plain blocking functions: any thread (they read the download's folder).
#include <cstdint>
#include <optional>
#include <string>

#include "base/held_folder.hpp"

namespace quillmar::core {

struct KeptBytes {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // none when the state cannot tell yet
};

// Of the segmented download of `name` in `folder`, engine download `owner`: the bytes of its
// segments when its state file is its own, readable and describes the partial-data file there
// (of the recorded size, every byte covered by a segment); nothing otherwise, and a resume then
// starts over. Whether the server still has the same file is found out by the resume alone.
std::optional<KeptBytes> kept_bytes_at(const base::HeldFolder& folder, const std::string& name,
                                       std::int64_t owner);

}  // namespace quillmar::core
