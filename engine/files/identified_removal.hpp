#pragma once
// Deleting one file by what it is rather than by its name, in a folder others may write.
//
// Blocking (metadata calls and an unlink); no lock. Thread affinity: any thread.
#include <expected>
#include <functional>
#include <string>
#include <system_error>

#include "base/held_folder.hpp"

struct stat;

namespace quillmar::engine {

enum class Removal {
    deleted,  // the file was the one asked for, and it is gone
    absent,   // nothing was at the name
    kept,     // something else was at the name; it is where it was
};

// Deletes `name` in `folder` only when what is there passes `is_it`. Where another user can
// rename names in the folder (a group folder without the sticky bit), a look and an unlink by
// name are two steps they can come between: the file is first moved into a private folder of
// this user's made beside it, looked at there, where no one else can touch it, and deleted or
// put back under its name. Elsewhere (a folder only this user changes, a sticky one, a disk
// without owners) the look and the unlink are enough. The folder is not flushed.
std::expected<Removal, std::error_code> remove_identified_at(
    const base::HeldFolder& folder, const std::string& name,
    const std::function<bool(const struct stat&)>& is_it);

}  // namespace quillmar::engine
