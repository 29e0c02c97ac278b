#pragma once
// The first division of a file into segments, and the choice of the next segment to hand to
// an idle connection (splitting the busiest one when nothing is left untaken).
//
// Pure functions over values: any thread. The caller holds the segment list's lock.

#include "core/download/task_state.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmar::core {

inline constexpr std::uint64_t kMinSegmentSize = 1048576;

// `size` bytes in at most `max_segments` equal segments of at least `min_size` bytes (the last
// takes the remainder); every `downloaded` 0. A size of 0 is refused.
std::expected<std::vector<Segment>, std::string> plan_segments(std::uint64_t size,
                                                               std::uint64_t max_segments,
                                                               std::uint64_t min_size);

// Whether a saved list describes a file of `size` bytes: sorted by start, its segments cover 0
// to size - 1 without a gap or an overlap, and none counts more bytes downloaded than it holds.
// Anything else would leave holes that count as written.
bool segments_cover(const std::vector<Segment>& segments, std::uint64_t size);

// A split made by choose_segment: segment `from` now ends at `start` - 1, and a new segment
// [start, end] was appended.
struct SegmentSplit {
    std::size_t from = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct SegmentChoice {
    std::size_t index = 0;
    std::optional<SegmentSplit> split;
};

// The next segment for an idle connection: the first incomplete segment not in `taken`;
// otherwise a new segment cut from the taken segment with the most bytes left (the higher
// index on a tie), when it has at least twice `min_size` left. nullopt when there is nothing
// to start. May append to `segments`.
std::optional<SegmentChoice> choose_segment(std::vector<Segment>& segments,
                                            const std::set<std::size_t>& taken,
                                            std::uint64_t min_size);

}  // namespace quillmar::core
