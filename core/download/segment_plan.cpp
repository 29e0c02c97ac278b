/*
 * Divides a file's byte range into segments, checks a saved segment list against the file's size,
 * and picks the segment an idle connection takes next. choose_segment edits the list in place,
 * appending a new segment split from a busy one, so the caller's lock must cover the call.
 */
#include "core/download/segment_plan.hpp"

#include <algorithm>

namespace quillmar::core {

std::expected<std::vector<Segment>, std::string> plan_segments(std::uint64_t size,
                                                               std::uint64_t max_segments,
                                                               std::uint64_t min_size) {
    if (size == 0) {
        return std::unexpected(std::string("cannot plan segments for an empty file"));
    }
    // Zero is raised to 1 for both limits, so the division below never divides by zero.
    max_segments = std::max<std::uint64_t>(max_segments, 1);
    min_size = std::max<std::uint64_t>(min_size, 1);
    // For example, 10 MiB with a minimum of 1 MiB and at most 4 gives min(10, 4) = 4 segments of
    // 2621440 bytes.
    const std::uint64_t count = size < min_size ? 1 : std::min(size / min_size, max_segments);
    const std::uint64_t each = size / count;
    std::vector<Segment> segments;
    segments.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t start = i * each;
        // The last segment takes the remainder: size 10 in 3 gives [0,2], [3,5] and [6,9].
        const std::uint64_t end = i + 1 == count ? size - 1 : (i + 1) * each - 1;
        segments.push_back(Segment{start, end, 0});
    }
    return segments;
}

bool segments_cover(const std::vector<Segment>& segments, std::uint64_t size) {
    // A copy is sorted, so the caller's indices, which workers and `taken` refer to, stay as they
    // are.
    std::vector<Segment> sorted = segments;
    std::sort(sorted.begin(), sorted.end(),
              [](const Segment& a, const Segment& b) { return a.start < b.start; });
    std::uint64_t next = 0;  // the first byte not yet covered
    for (const Segment& seg : sorted) {
        // A start other than `next` catches both a gap and an overlap.
        if (seg.start != next || seg.end < seg.start || seg.end >= size ||
            seg.downloaded > seg.length()) {
            return false;
        }
        next = seg.end + 1;
    }
    // An empty list never covers a nonempty file, and a size of 0 is never covered.
    return size > 0 && next == size;
}

std::optional<SegmentChoice> choose_segment(std::vector<Segment>& segments,
                                            const std::set<std::size_t>& taken,
                                            std::uint64_t min_size) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!segments[i].complete() && !taken.contains(i)) {
            return SegmentChoice{i, std::nullopt};
        }
    }
    std::optional<std::size_t> busiest;
    for (const std::size_t i : taken) {
        // Indices outside the list are skipped rather than read.
        if (i >= segments.size()) {
            continue;
        }
        if (!busiest || segments[i].remaining() >= segments[*busiest].remaining()) {
            busiest = i;  // ascending order: ">=" lets the higher index win a tie
        }
    }
    if (!busiest) {
        return std::nullopt;
    }
    auto& seg = segments[*busiest];
    const std::uint64_t remaining = seg.remaining();
    if (remaining / 2 < min_size) {  // remaining < 2 * min_size, without overflow
        return std::nullopt;
    }
    // The cut falls in the middle of the undownloaded part: with the next unwritten byte at 4 MiB
    // and 6 MiB remaining, the cut is at 7 MiB.
    const std::uint64_t cut = seg.start + seg.downloaded + remaining / 2;
    const SegmentSplit split{*busiest, cut, seg.end};
    segments.push_back(Segment{cut, seg.end, 0});
    // The busy segment keeps its worker and only stops earlier; the new half takes index size - 1.
    segments[*busiest].end = cut - 1;
    return SegmentChoice{segments.size() - 1, split};
}

}  // namespace quillmar::core
