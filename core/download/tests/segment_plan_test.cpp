/*
 * Checks three planning functions on `Segment` values of the form {start, inclusive end,
 * downloaded}. `plan_segments` cuts a file size into first segments. `choose_segment` picks the
 * next piece of work from a segment list and the set of taken indices, and may split a segment in
 * place. `segments_cover` decides whether a saved list describes the whole file exactly.
 */
#include "core/download/segment_plan.hpp"

#include <gtest/gtest.h>

namespace quillmar::core {
namespace {

constexpr std::uint64_t MiB = 1048576;

TEST(SegmentPlan, Plans) {
    struct Case {
        std::uint64_t size, max, min;
        std::vector<Segment> expected;
    };
    // Worked cases: 3000000 bytes with a 1 MiB minimum gives 2 segments, since a third would drop
    // below the minimum, so each holds 1500000. 500000 bytes is under the minimum and stays whole.
    // 3 MiB gives exactly 3. For 10 bytes in 3, each holds 10 / 3 = 3 and the leftover byte goes
    // to the last segment, 6..9.
    const Case cases[] = {
        {10485760, 8, MiB, {}},
        {3000000, 8, MiB, {{0, 1499999, 0}, {1500000, 2999999, 0}}},
        {500000, 8, MiB, {{0, 499999, 0}}},
        {3 * MiB, 8, MiB, {{0, MiB - 1, 0}, {MiB, 2 * MiB - 1, 0}, {2 * MiB, 3 * MiB - 1, 0}}},
        {10, 0, 0, {{0, 9, 0}}},                        // 0 connections behave as 1; min 0 as 1
        {10, 3, 0, {{0, 2, 0}, {3, 5, 0}, {6, 9, 0}}},  // remainder in the last
    };
    for (const auto& c : cases) {
        auto plan = plan_segments(c.size, c.max, c.min);
        ASSERT_TRUE(plan);
        // Ten MiB over 8 connections is checked by length only: 10485760 / 8 = 1310720 bytes each.
        if (c.size == 10485760) {
            ASSERT_EQ(plan->size(), 8u);
            for (std::size_t i = 0; i < 8; ++i) {
                EXPECT_EQ((*plan)[i].length(), 1310720u);
            }
            continue;
        }
        EXPECT_EQ(*plan, c.expected) << c.size;
    }
    // A zero size is an error rather than an empty plan.
    EXPECT_EQ(plan_segments(0, 8, MiB).error(), "cannot plan segments for an empty file");
}

TEST(SegmentPlan, Choice) {
    // An untaken incomplete segment comes first, before any split.
    std::vector<Segment> segs = {{0, 8 * MiB - 1, 8 * MiB}, {8 * MiB, 16 * MiB - 1, 0}};
    // Segment 0 has all 8 MiB written, and segment 1 is neither taken nor started, so it is handed
    // out whole.
    auto c = choose_segment(segs, {}, MiB);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->index, 1u);
    EXPECT_FALSE(c->split);

    // Nothing untaken: split the busiest taken one at start + downloaded + remaining / 2.
    segs = {{0, 8 * MiB - 1, 8 * MiB}, {8 * MiB, 16 * MiB - 1, 8 * MiB - 6000000}};
    // Only segment 1 is taken. It has 8 MiB - 6000000 = 2388608 bytes written and 6000000 left, so
    // the cut falls 3000000 bytes past its write position. The new tail is inserted at index 2 and
    // reported as split from 1.
    c = choose_segment(segs, {1}, MiB);
    ASSERT_TRUE(c && c->split);
    EXPECT_EQ(c->index, 2u);
    const std::uint64_t cut = 8 * MiB + (8 * MiB - 6000000) + 3000000;
    EXPECT_EQ(segs[1].end, cut - 1);
    EXPECT_EQ(segs[2], (Segment{cut, 16 * MiB - 1, 0}));
    EXPECT_EQ(c->split->from, 1u);

    // Equal remaining counts: the higher index is split.
    segs = {{0, 4 * MiB - 1, 0}, {4 * MiB, 8 * MiB - 1, 0}};
    // Both segments have 4 MiB left; the tie goes to index 1.
    c = choose_segment(segs, {0, 1}, MiB);
    ASSERT_TRUE(c && c->split);
    EXPECT_EQ(c->split->from, 1u);

    // Less than twice the minimum left: nothing.
    segs = {{0, 2 * MiB - 2, 0}};
    // A length of 2 MiB - 1 is under twice the 1 MiB minimum, so there is no split; exactly 2 MiB
    // allows one.
    EXPECT_FALSE(choose_segment(segs, {0}, MiB));
    segs = {{0, 2 * MiB - 1, 0}};
    EXPECT_TRUE(choose_segment(segs, {0}, MiB));
    // Nothing taken and everything complete: nothing.
    segs = {{0, 9, 10}};
    EXPECT_FALSE(choose_segment(segs, {}, MiB));
    // downloaded past a shortened end counts as complete.
    segs = {{0, 9, 12}};
    EXPECT_TRUE(segs[0].complete());
    EXPECT_EQ(segs[0].remaining(), 0u);
}

TEST(SegmentPlan, SavedListMustCoverTheFile) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        bool covers;
    };
    // Covering needs a gapless, non-overlapping run from 0 to size - 1 in any list order, with no
    // segment counting more than its length. For example, {0,49,51} counts 51 bytes in 50.
    const Case cases[] = {
        {"planned", {{0, 49, 0}, {50, 99, 0}}, true},
        {"split and partly written", {{0, 24, 25}, {50, 99, 10}, {25, 49, 3}}, true},
        {"complete", {{0, 99, 100}}, true},
        {"empty list", {}, false},
        {"gap", {{0, 39, 40}, {50, 99, 0}}, false},
        {"overlap", {{0, 59, 60}, {50, 99, 0}}, false},
        {"not from 0", {{1, 99, 0}}, false},
        {"short", {{0, 98, 0}}, false},
        {"past the end", {{0, 100, 0}}, false},
        {"end before start", {{0, 49, 0}, {50, 99, 0}, {60, 59, 0}}, false},
        {"more written than held", {{0, 49, 51}, {50, 99, 0}}, false},
        {"counted twice", {{0, 99, 0}, {0, 99, 0}}, false},
    };
    for (const auto& c : cases) {
        // The total size is 100, so "past the end" fails for ending at byte 100.
        EXPECT_EQ(segments_cover(c.segments, 100), c.covers) << c.name;
    }
}

}  // namespace
}  // namespace quillmar::core
