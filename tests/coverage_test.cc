// What a run's tiles cover, worked out from their boxes: the count of points
// no box covers must be exact for tilings, holes, overlaps and boxes of any
// rank, since it is what the warning tells.

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "transfer/coverage.h"

namespace {

struct uncovered_case {
  const char* label;
  std::vector<long> full;
  std::vector<piece_box> boxes;
  long long want;
  friend void PrintTo(const uncovered_case& c, std::ostream* os) { *os << c.label; }
};

class coverage_uncovered : public ::testing::TestWithParam<uncovered_case> {};

TEST_P(coverage_uncovered, counts_the_points_no_box_covers) {
  const uncovered_case& c = GetParam();
  EXPECT_EQ(uncovered_points(c.full, c.boxes), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    boxes, coverage_uncovered,
    ::testing::Values(
        uncovered_case{"no_boxes", {4, 5}, {}, 20},
        uncovered_case{"one_box_whole", {4, 5}, {{{0, 0}, {4, 5}}}, 0},
        uncovered_case{"tiling_2x2",
                       {4, 6},
                       {{{0, 0}, {2, 3}}, {{0, 3}, {2, 3}}, {{2, 0}, {2, 3}}, {{2, 3}, {2, 3}}},
                       0},
        uncovered_case{"tiling_one_missing",
                       {4, 6},
                       {{{0, 0}, {2, 3}}, {{0, 3}, {2, 3}}, {{2, 3}, {2, 3}}},
                       6},
        // Overlapping boxes count their common points once.
        uncovered_case{"overlap", {10}, {{{0}, {6}}, {{4}, {6}}}, 0},
        uncovered_case{"overlap_with_gap", {12}, {{{0}, {5}}, {{3}, {4}}, {{9}, {2}}}, 3},
        uncovered_case{"same_box_twice", {3, 3}, {{{1, 1}, {2, 2}}, {{1, 1}, {2, 2}}}, 5},
        // A cross: the centre is shared, the corners are holes.
        uncovered_case{"cross", {3, 3}, {{{1, 0}, {1, 3}}, {{0, 1}, {3, 1}}}, 4},
        uncovered_case{
            "three_dimensions", {2, 3, 4}, {{{0, 0, 0}, {2, 3, 2}}, {{1, 0, 2}, {1, 3, 2}}}, 6},
        // An empty piece covers nothing.
        uncovered_case{"empty_box", {5}, {{{2}, {0}}}, 5},
        // A variable whose only dimension is the record one has one point.
        uncovered_case{"no_dimensions_covered", {}, {{{}, {}}}, 0},
        uncovered_case{"no_dimensions_uncovered", {}, {}, 1}),
    ::testing::PrintToStringParamName());

TEST(coverage_intersect, gives_the_common_part_or_none) {
  piece_box common;
  ASSERT_TRUE(intersect({{0, 2}, {4, 3}}, {{3, 0}, {2, 3}}, common));
  EXPECT_EQ(common, (piece_box{{3, 2}, {1, 1}}));
  // Touching edges share no point.
  EXPECT_FALSE(intersect({{0}, {3}}, {{3}, {2}}, common));
  EXPECT_FALSE(intersect({{0, 0}, {2, 2}}, {{0, 5}, {2, 2}}, common));
}

}  // namespace
