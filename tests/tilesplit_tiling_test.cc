// tilesplit's tiling and its walk over a hyperslab, called directly: how a
// dimension is cut into pieces, how tiles are numbered and named, and the
// sub-slabs a copy is made of under a memory budget. The end-to-end tests see
// these only through the tiles a run writes.

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "slab_walker.h"
#include "tiling.h"

namespace {

using sizes = std::vector<std::size_t>;

// ---------------------------------------------------------------------------
// Pieces: as even as possible, the first ones taking the extra elements, and
// together exactly the dimension.

struct cut_case {
  const char* label;
  std::size_t length;
  std::size_t pieces;
  std::vector<std::pair<std::size_t, std::size_t>> want;  // start and count of each piece
  friend void PrintTo(const cut_case& c, std::ostream* os) { *os << c.label; }
};

class tiling_pieces : public ::testing::TestWithParam<cut_case> {};

TEST_P(tiling_pieces, cut_the_dimension_evenly) {
  const cut_case& c = GetParam();
  ASSERT_EQ(c.want.size(), c.pieces);
  for (std::size_t i = 0; i < c.pieces; ++i) {
    const piece p = piece_of(c.length, c.pieces, i);
    EXPECT_EQ(std::make_pair(p.start, p.count), c.want[i]) << "piece " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    lengths, tiling_pieces,
    ::testing::Values(cut_case{"one_piece", 7, 1, {{0, 7}}},
                      cut_case{"even", 6, 3, {{0, 2}, {2, 2}, {4, 2}}},
                      cut_case{"extra_to_the_first", 10, 3, {{0, 4}, {4, 3}, {7, 3}}},
                      cut_case{"two_extra", 11, 3, {{0, 4}, {4, 4}, {8, 3}}},
                      cut_case{"one_element_each", 4, 4, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
                      cut_case{"last_piece_of_one", 3, 2, {{0, 2}, {2, 1}}}),
    ::testing::PrintToStringParamName());

TEST(tiling_pieces, of_a_variable_follow_its_dimensions) {
  const std::vector<piece> dim_pieces = {{0, 5}, {2, 3}, {4, 1}};
  const std::vector<piece> part = var_part({2, 0}, dim_pieces);
  ASSERT_EQ(part.size(), 2u);
  EXPECT_EQ(part[0].start, 4u);
  EXPECT_EQ(part[0].count, 1u);
  EXPECT_EQ(part[1].start, 0u);
  EXPECT_EQ(part[1].count, 5u);
  EXPECT_TRUE(var_part({}, dim_pieces).empty());
}

// ---------------------------------------------------------------------------
// Numbering: the first axis varies fastest, and a tiling is refused when its
// last number needs more digits than the width, whatever the product.

TEST(tiling_numbers, first_axis_varies_fastest) {
  const sizes counts = {3, 2};
  EXPECT_EQ(tile_count(counts), 6u);
  const std::vector<sizes> want = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
  for (std::size_t t = 0; t < want.size(); ++t)
    EXPECT_EQ(piece_indices(counts, t), want[t]) << "tile " << t;
  EXPECT_EQ(tile_count({}), 1u);
  EXPECT_TRUE(piece_indices({}, 0).empty());
}

struct fit_case {
  const char* label;
  sizes counts;
  unsigned long start;
  int width;
  bool fits;
  friend void PrintTo(const fit_case& c, std::ostream* os) { *os << c.label; }
};

class tiling_numbers : public ::testing::TestWithParam<fit_case> {};

TEST_P(tiling_numbers, fit_the_width_or_are_refused) {
  const fit_case& c = GetParam();
  EXPECT_EQ(numbering_fits(c.counts, c.start, c.width), c.fits);
}

constexpr std::size_t most = std::numeric_limits<std::size_t>::max();

INSTANTIATE_TEST_SUITE_P(
    numberings, tiling_numbers,
    ::testing::Values(fit_case{"last_number_fills_the_width", {100, 100}, 0, 4, true},
                      fit_case{"one_past_the_width", {100, 100}, 1, 4, false},
                      fit_case{"from_a_start_number", {3}, 9997, 4, true},
                      fit_case{"from_a_start_number_one_too_many", {3}, 9998, 4, false},
                      fit_case{"start_beyond_the_width", {1}, 10000, 4, false},
                      fit_case{"six_digits", {1000, 1000}, 0, 6, true},
                      fit_case{"no_split_is_one_tile", {}, 9999, 4, true},
                      fit_case{"no_pieces", {0}, 0, 4, false},
                      // A product that would wrap around is refused, not wrapped.
                      fit_case{"product_beyond_any_count", {most, most, 2}, 0, 6, false}),
    ::testing::PrintToStringParamName());

TEST(tiling_names, pad_the_number_to_the_width) {
  EXPECT_EQ(tile_name("out", 7, 4), "out.0007");
  EXPECT_EQ(tile_name("out.nc", 999999, 6), "out.nc.999999");
  EXPECT_EQ(tile_name("dir/run", 0, 6), "dir/run.000000");
  EXPECT_EQ(tile_name("out", 12345, 4), "out.12345");
}

// ---------------------------------------------------------------------------
// The walk: sub-slabs of at most the budget (at least one element), in C
// order, together the whole hyperslab once.

struct slab {
  sizes offset;
  sizes count;
  bool operator==(const slab&) const = default;
  friend void PrintTo(const slab& s, std::ostream* os) {
    *os << "{";
    for (std::size_t d = 0; d < s.offset.size(); ++d)
      *os << (d ? ", " : "") << s.offset[d] << "+" << s.count[d];
    *os << "}";
  }
};

struct walk_case {
  const char* label;
  sizes extent;
  std::size_t element_size;
  std::size_t budget;
  std::vector<slab> want;
  std::size_t max_bytes;
  friend void PrintTo(const walk_case& c, std::ostream* os) { *os << c.label; }
};

class slab_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(slab_walk, covers_the_hyperslab_in_sub_slabs_of_the_budget) {
  const walk_case& c = GetParam();
  slab_walker walker(c.extent, c.element_size, c.budget);
  std::vector<slab> got;
  while (walker.next() && got.size() <= c.want.size())
    got.push_back({walker.offset(), walker.count()});
  EXPECT_EQ(got, c.want);
  EXPECT_FALSE(walker.next()) << "the walk goes on after its end";
  EXPECT_EQ(walker.max_bytes(), c.max_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    extents, slab_walk,
    ::testing::Values(
        walk_case{"scalar", {}, 8, 1, {{{}, {}}}, 8},
        walk_case{"no_records", {0, 3, 2}, 4, 1000, {}, 0},
        walk_case{"all_in_one", {2, 3}, 4, 1000, {{{0, 0}, {2, 3}}}, 24},
        walk_case{"budget_below_one_element",
                  {2, 3},
                  4,
                  1,
                  {{{0, 0}, {1, 1}},
                   {{0, 1}, {1, 1}},
                   {{0, 2}, {1, 1}},
                   {{1, 0}, {1, 1}},
                   {{1, 1}, {1, 1}},
                   {{1, 2}, {1, 1}}},
                  4},
        // Runs of four floats: each row of five ends with a short run.
        walk_case{"runs_of_the_last_dimension",
                  {2, 5},
                  4,
                  16,
                  {{{0, 0}, {1, 4}}, {{0, 4}, {1, 1}}, {{1, 0}, {1, 4}}, {{1, 4}, {1, 1}}},
                  16},
        // Whole rows, two at a time: each block of three rows ends short.
        walk_case{"rows_of_a_middle_dimension",
                  {2, 3, 4},
                  1,
                  8,
                  {{{0, 0, 0}, {1, 2, 4}},
                   {{0, 2, 0}, {1, 1, 4}},
                   {{1, 0, 0}, {1, 2, 4}},
                   {{1, 2, 0}, {1, 1, 4}}},
                  8},
        walk_case{"whole_inner_dimensions_stepped_outside",
                  {3, 2, 5},
                  4,
                  40,
                  {{{0, 0, 0}, {1, 2, 5}}, {{1, 0, 0}, {1, 2, 5}}, {{2, 0, 0}, {1, 2, 5}}},
                  40}),
    ::testing::PrintToStringParamName());

}  // namespace
