/*
 * Reads a download's resume record and, only when the record is that engine download's own, of the
 * current version and consistent with the partial-data file on disk, sums the bytes its segments
 * report as downloaded.
 */
#include "core/download/kept_bytes.hpp"

#include <algorithm>

#include "core/download/part_file.hpp"
#include "core/download/segment_plan.hpp"
#include "core/download/side_files.hpp"
#include "core/download/task_state.hpp"

namespace quillmar::core {

std::optional<KeptBytes> kept_bytes_at(const base::HeldFolder& folder, const std::string& name,
                                       std::int64_t owner) {
    const std::string state_name = state_name_of(name);
    if (!state_file_ours_at(folder, state_name, SideFileClaim{owner, true}))
        return std::nullopt;
    const auto loaded = load_task_state_at(folder, state_name);
    // A failed read and a read that found no record both give nothing.
    if (!loaded || !*loaded)
        return std::nullopt;
    const TaskState& record = **loaded;
    // The conditions a resume checks before it trusts the record, short of asking the server.
    if (record.version != kTaskStateVersion ||
        file_size_at(folder, part_name_of(name)) != std::optional<std::uint64_t>(record.size) ||
        !segments_cover(record.segments, record.size)) {
        return std::nullopt;
    }
    KeptBytes kept{0, record.size};
    // Each segment counts at most its length: a 100-byte segment that records 120 downloaded adds
    // 100.
    for (const Segment& segment : record.segments)
        kept.downloaded += std::min(segment.downloaded, segment.length());
    return kept;
}

}  // namespace quillmar::core
