/*
 * Corrects the figures of unfinished downloads at start-up from the resume state left in their
 * folders. It works in three steps: copy the candidates under the state lock, read each folder
 * with no lock held, then take the lock again and apply a reading only where the download is not
 * busy and its record still matches the copy. The manager is held weakly and locked again after
 * the disk reads, so a manager destroyed meanwhile ends the call quietly.
 */
#include "engine/manager/kept_progress.hpp"

#include <string>
#include <vector>

#include "core/download/kept_bytes.hpp"
#include "core/hls/hls_state.hpp"
#include "engine/files/file_identity.hpp"

namespace quillmar::engine {

namespace {

// A download as it stood when its folder was looked at.
struct Look {
    std::int64_t id = 0;
    DownloadRecord record;
    std::optional<core::KeptBytes> kept;
};

// These are the fields the folder reading depends on; any difference means the download changed
// while its folder was read, so the reading is stale.
bool unchanged(const DownloadRecord& now, const DownloadRecord& then) {
    return now.status == then.status && now.save_dir == then.save_dir &&
           now.file_name == then.file_name && now.downloaded == then.downloaded &&
           now.total == then.total;
}

}  // namespace

void show_kept_progress(const std::weak_ptr<Manager>& weak, const DownloadRecords& loaded) {
    std::vector<Look> looks;
    {
        const auto alive = weak.lock();
        if (!alive) {
            return;
        }
        const auto state = alive->state.lock();
        for (const auto& [id, record] : state->records) {
            // yt-dlp keeps its own partial files, whose worth only yt-dlp knows.
            if (loaded.contains(id) && record.status != DownloadStatus::completed &&
                record.kind != DownloadKind::ytdlp && !state->is_busy(id)) {
                looks.push_back(Look{.id = id, .record = record});
            }
        }
    }
    HeldFolders folders;
    std::vector<Look> seen;
    for (Look& look : looks) {
        // A folder that cannot be opened skips the download, which keeps its figures.
        const auto& folder = folders.open(look.record.save_dir);
        if (!folder) {
            continue;
        }
        // HLS downloads have their kept state read by the HLS reader and others by the plain one;
        // an empty result means no state a resume would use.
        look.kept = look.record.kind == DownloadKind::hls
                        ? core::hls::kept_hls_bytes_at(*folder, look.record.file_name, look.id)
                        : core::kept_bytes_at(*folder, look.record.file_name, look.id);
        seen.push_back(std::move(look));
    }
    const auto alive = weak.lock();
    if (!alive) {
        return;
    }
    bool changed = false;
    {
        auto state = alive->state.lock();
        for (const Look& look : seen) {
            const auto found = state->records.find(look.id);
            if (found == state->records.end() || state->is_busy(look.id) ||
                !unchanged(found->second, look.record)) {
                continue;
            }
            DownloadRecord& record = found->second;
            // No kept state shows 0 B: a record saying 5000 with nothing kept becomes 0, and a
            // kept 7000 becomes 7000.
            const auto downloaded =
                look.kept ? static_cast<std::int64_t>(look.kept->downloaded) : std::int64_t{0};
            auto total = record.total;
            // The record's total stays unless the kept state knows one.
            if (look.kept && look.kept->total) {
                total = static_cast<std::int64_t>(*look.kept->total);
            }
            // A resume state is kept only by a download that goes on where it stopped, whatever
            // the row last said (a run stopped before its link answered writes no truth).
            const bool resumable = record.resumable || look.kept.has_value();
            // Only a real difference counts, so an unchanged list sends no notice.
            if (record.downloaded != downloaded || record.total != total ||
                record.resumable != resumable) {
                record.downloaded = downloaded;
                record.total = total;
                record.resumable = resumable;
                changed = true;
            }
        }
    }
    // The notice is sent after the lock is released.
    if (changed) {
        alive->notify_downloads_changed();
    }
}

}  // namespace quillmar::engine
