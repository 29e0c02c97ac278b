#pragma once
// The start-up's look at what the unfinished downloads keep: their records say what showed when
// the last run wrote them, which a kill leaves behind (0 B for a download that was running).
//
// Thread affinity: the start-up's background thread; the folders are read off the state lock.
#include <memory>

#include "engine/manager/manager.hpp"

namespace quillmar::engine {

// Sets each unfinished download of `loaded` (the list as the start read it) that does not run to
// what its resume state keeps (the figure a resume starts from), its total when the state knows
// it, and resumable when there is such a state; 0 B when its folder holds no state a resume
// would use. A download that started, changed or went meanwhile keeps its own
// figures, as does one whose folder cannot be opened, and one added since the start (its figures
// are its own run's). Nothing is written to the list's rows: the next start reads the states
// again.
void show_kept_progress(const std::weak_ptr<Manager>& manager, const DownloadRecords& loaded);

}  // namespace quillmar::engine
