#pragma once
// A lock that a folder itself carries: a flock on the folder and a NamedMutex on a lock file
// inside it, whose text names its holder (a line of the holder's choosing, such as where it can
// be reached). Programs that follow different names elsewhere still meet here when they share
// the folder. The lock on the folder stays while anyone deletes or replaces the lock file; the
// file's own lock still counts, for holders that lock only the file.
//
// Any thread; the claim is owned as a NamedMutex is.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/named_mutex.hpp"

namespace quillmar::platform {

struct FolderClaim {
    // Held when this process has the folder; empty when another holder has it.
    std::optional<NamedMutex> lock;
    // When another holds the folder: the text it left in the lock file (empty when none).
    std::string holder;
};

// Takes the folder of `lock_file` and the lock file without waiting for a holder, creating the
// folder (and every missing parent, each private: see make_private_dirs) when needed. When it is
// had, `note` replaces the file's text. When another holds it, its note is read; a note that is
// missing or empty (the file deleted and not made again yet) is waited for a few seconds at
// most. A lock file that cannot be written still tells whether another holds it; had by this
// process, it is refused. Errors name the folder or the lock file and say why (the folder cannot
// be made, the file cannot be opened or written).
std::expected<FolderClaim, std::system_error> claim_folder(const std::filesystem::path& lock_file,
                                                           std::string_view note);

// Keeps the held claim on `lock_file` for the rest of the process's life. Should the file be
// deleted or replaced meanwhile (a cleaner, a person), the folder stays locked, but the next
// claimant would find no note: a thread of its own watches the folder and makes the file again,
// locked and holding `note`. When another process got the new file first, it is left to it.
void hold_folder_until_exit(NamedMutex lock, const std::filesystem::path& lock_file,
                            std::string note);

}  // namespace quillmar::platform
