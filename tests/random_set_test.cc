// Whole sets whose tiles disagree. Each seed draws a schema, cuts it into a
// grid of tiles and changes some of them (support/random_set.h); from that
// description alone the test works out what the join must be
// (support/set_oracle.h). Every run must either refuse a tile that has to be
// refused (status 1, an "Error: " line naming it), or end with status 0 and
// give exactly the computed join, every dimension, variable, attribute and
// value to the bit, with exactly the predicted warnings on standard error.
//
// The fixed seeds run in every build. More by hand, listing every seed that
// fails (FIRST:1 replays one):
//   TILESTITCH_RANDOM_SETS=FIRST:COUNT random_set_test --gtest_filter='*by_hand*'
// (TILESTITCH_RANDOM_SETS_KEEP=DIR keeps the tiles of each failing seed in DIR).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/messages.h"
#include "support/random_set.h"
#include "support/run_tool.h"
#include "support/set_oracle.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

namespace {

random_set set_of_seed(std::uint64_t seed) {
  byte_source src = seeded_source(seed);
  return make_random_set(src);
}

// Empty when the run of the seed's set is what the rules say; else all a
// report needs to rebuild the case. The tiles of a failing seed are copied
// into `keep`/seed_N when `keep` is given, to run the tool on them by hand.
std::string run_seed(std::uint64_t seed, const char* keep = nullptr) {
  const random_set set = set_of_seed(seed);
  const set_expectation e = expect_join(set);
  temp_dir dir;
  std::vector<std::string> bytes;
  try {
    bytes = write_random_set(set, dir.path);
  } catch (const std::exception& x) {
    return "seed " + std::to_string(seed) + ": the set cannot be written: " + x.what() + "\n" +
           describe_random_set(set);
  }
  const run_result r = run_tool(tool_path("tilestitch"), random_set_args(set), dir.path);
  const std::string wrong = check_set_run(set, e, r.status, r.err, dir.path, bytes);
  if (wrong.empty()) return "";
  if (keep != nullptr) {
    const std::filesystem::path copy =
        std::filesystem::path(keep) / ("seed_" + std::to_string(seed));
    std::filesystem::create_directories(copy);
    for (int g : set.order)
      std::filesystem::copy_file(dir.file(set.tiles[static_cast<std::size_t>(g)].name),
                                 copy / set.tiles[static_cast<std::size_t>(g)].name,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  std::ostringstream report;
  report << "seed " << seed << ":\n"
         << describe_random_set(set) << "\n"
         << describe_expectation(e) << "\n  status " << r.status << ", standard error:\n"
         << r.err << "  what is wrong:\n"
         << wrong;
  return report.str();
}

class random_set_run : public ::testing::TestWithParam<int> {};

TEST_P(random_set_run, is_refused_or_joined_exactly) {
  const std::string report = run_seed(static_cast<std::uint64_t>(GetParam()));
  EXPECT_TRUE(report.empty()) << report;
}

std::string seed_label(const ::testing::TestParamInfo<int>& info) {
  return "seed_" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(seeds, random_set_run, ::testing::Range(1, 301), seed_label);

// Seeds beyond those that found faults the fixed ones do not show:
//   426   a piece without the record dimension, read in groups of one, wrote
//         heap bytes and extra records into the output, status 0 (Valgrind
//         saw the start and count entries no one had set);
//   1987  a dimension decomposed in one tile and not in the other, both of
//         the full length: joined, status 0;
//   3025  a decomposed coordinate variable with the record dimension: its
//         records after the first held 0, status 0;
//   13073 a record dimension in only one of two tiles, which the rules leave
//         open: the join may refuse the tile by name or take it.
// A change to the generator gives every seed another set: then these are
// found again by a hand run and replaced.
INSTANTIATE_TEST_SUITE_P(found, random_set_run, ::testing::Values(426, 1987, 3025, 13073),
                         seed_label);

// The faults the generator found, and the warnings, in small sets of three
// tiles of tile_set (time, x decomposed in pieces of two, temp(time, x)),
// judged by the same rules. Each names the tiles the join must refuse (none:
// it must join them) and how many warnings it prints, which also holds the
// oracle to what the rules say.
struct small_case {
  const char* label;
  void (*change)(std::vector<fx_file>& tiles);
  std::vector<std::string> refused;
  std::size_t warnings = 0;
  std::vector<std::string> options = {};
  std::vector<int> order = {0, 1, 2};
  int group_size = 0;
};

void PrintTo(const small_case& f, std::ostream* os) {
  *os << f.label;
}

const tile_set three_tiles{.tiles = 3, .piece = 2, .records = 2};

// A coordinate variable that also has the record dimension: its records
// after the first came out as zeros, with status 0.
void record_coordinate(std::vector<fx_file>& tiles) {
  for (fx_file& f : tiles) {
    fx_var& x = var_named(f, "x");
    x.dims.insert(x.dims.begin(), "time");
    const std::vector<double> first = x.values;
    for (double v : first) x.values.push_back(v + 1000);
  }
}

// A decomposed variable without the record dimension in one tile: it was
// joined with status 0, and the output took its rank, so that every record
// was written with start and count entries the tile never set (Valgrind).
void piece_without_records(std::vector<fx_file>& tiles) {
  fx_var& temp = var_named(tiles[1], "temp");
  temp.dims = {"x"};
  temp.values.resize(2);
}

// A field(x, y) with its dimensions the other way round in one tile, where
// the full lengths agree (6 by 6): its piece was placed as if transposed,
// with status 0.
void dimensions_in_another_order(std::vector<fx_file>& tiles) {
  for (fx_file& f : tiles) {
    f.dims.push_back({"y", 6});
    fx_var field{"field", NC_FLOAT, {"x", "y"}};
    for (int i = 0; i < 12; ++i) field.values.push_back(i + 0.5);
    f.vars.push_back(field);
  }
  var_named(tiles[2], "field").dims = {"y", "x"};
}

// The same, read in groups of one ("NumFilesInSet" 1): the second tile, the
// first of its group, wrote its piece of every record through start and
// count entries left from other variables, and the output held heap bytes,
// with status 0.
void piece_without_records_in_groups(std::vector<fx_file>& tiles) {
  piece_without_records(tiles);
  for (fx_file& f : tiles) f.gatts[0].values = {1};
}

// The record dimension under another name in one tile: joined, status 0.
void record_dimension_renamed(std::vector<fx_file>& tiles) {
  tiles[1].dims[0].name = "t";
  for (fx_var& v : tiles[1].vars)
    for (std::string& d : v.dims)
      if (d == "time") d = "t";
}

// A variable that is not decomposed, of another rank in a later tile: such
// variables were never compared, status 0.
void static_variable_of_another_rank(std::vector<fx_file>& tiles) {
  for (fx_file& f : tiles) f.vars.push_back({"level", NC_INT, {}, {}, {7}});
  fx_var& level = var_named(tiles[2], "level");
  level.dims = {"time"};
  level.values = {7, 8};
}

// A later tile with a variable the output lacks: joined without it, status 0.
void variable_not_in_output(std::vector<fx_file>& tiles) {
  tiles[2].vars.push_back({"extra", NC_SHORT, {"x"}, {}, {1, 2}});
}

// No records at all (once refused with "holds no records"): joined.
void zero_records(std::vector<fx_file>& tiles) {
  for (fx_file& f : tiles) {
    f.dims[0].len = 0;
    var_named(f, "time").values.clear();
    var_named(f, "temp").values.clear();
  }
}

// Another record count: the error did not say which file.
void record_count_differs(std::vector<fx_file>& tiles) {
  tiles[1].dims[0].len = 3;
  var_named(tiles[1], "time").values.push_back(1.0);
  std::vector<double>& temp = var_named(tiles[1], "temp").values;
  temp.insert(temp.end(), {5.5, 6.5});
}

// The third tile placed over the second, with values of its own (once told
// of neither): the overlap and the hole it leaves are warned of.
void overlap_with_other_values(std::vector<fx_file>& tiles) {
  var_named(tiles[2], "x").atts[0] = decomposition(1, 6, 3, 4);
}

// Another "NumFilesInSet" in the second tile (once silent): a warning.
void files_in_set_differs(std::vector<fx_file>& tiles) {
  tiles[1].gatts[0].values = {5};
}

// x's "domain_decomposition" in the second tile ending at `end`, its first
// index 3 of 1 .. 6: the tile holds two columns.
template <int end>
void second_piece_ends_at(std::vector<fx_file>& tiles) {
  var_named(tiles[1], "x").atts[0] = decomposition(1, 6, 3, end);
}

// The second tile's records as the second half of twice as many.
void records_split(std::vector<fx_file>& tiles) {
  var_named(tiles[1], "time").atts.push_back(decomposition(1, 4, 3, 4));
}

// A tile re-saved by a program that lists the variables in another order.
template <int tile>
void variables_reversed(std::vector<fx_file>& tiles) {
  std::reverse(tiles[tile].vars.begin(), tiles[tile].vars.end());
}

// A tile of another time segment: its records later, with other values
// (once joined silently under the first tile's times, status 0).
void other_time_segment(std::vector<fx_file>& tiles) {
  for (double& t : var_named(tiles[1], "time").values) t += 2;
  for (double& v : var_named(tiles[1], "temp").values) v += 1000;
}

void unchanged(std::vector<fx_file>&) {}

void with_missing_values(std::vector<fx_file>& files) {
  for (fx_file& f : files)
    for (const char* v : {"x", "temp"})
      var_named(f, v).atts.push_back(num_att("missing_value", NC_FLOAT, {-5}));
}

class small_set : public ::testing::TestWithParam<small_case> {};

TEST_P(small_set, is_refused_or_joined_exactly) {
  const small_case& f = GetParam();
  std::vector<fx_file> files;
  for (int t = 0; t < three_tiles.tiles; ++t) files.push_back(tile_file(three_tiles, t));
  f.change(files);
  random_set set;
  for (std::size_t t = 0; t < files.size(); ++t)
    set.tiles.push_back({"tile_" + std::to_string(t) + ".nc", files[t]});
  set.order = f.order;
  set.group_size = f.group_size;
  set.options = f.options;
  set.use_missing = std::find(f.options.begin(), f.options.end(), "-m") != f.options.end();
  const set_expectation e = expect_join(set);
  ASSERT_EQ(e.refused, f.refused) << describe_expectation(e);
  EXPECT_EQ(e.warnings.size() + e.conflicts.size(), f.warnings) << describe_expectation(e);

  temp_dir dir;
  const std::vector<std::string> bytes = write_random_set(set, dir.path);
  const run_result r = run_tool(tool_path("tilestitch"), random_set_args(set), dir.path);
  EXPECT_EQ(check_set_run(set, e, r.status, r.err, dir.path, bytes), "")
      << describe_random_set(set) << "\n  status " << r.status << ", standard error:\n"
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    fixtures, small_set,
    ::testing::Values(
        small_case{"record_coordinate", record_coordinate, {}},
        small_case{"piece_without_records", piece_without_records, {"tile_1.nc"}},
        small_case{"piece_without_records_in_groups",
                   piece_without_records_in_groups,
                   {"tile_1.nc"},
                   0,
                   {"-k", "1"},
                   {0, 1, 2},
                   1},
        small_case{"dimensions_in_another_order", dimensions_in_another_order, {"tile_2.nc"}},
        small_case{"record_dimension_renamed", record_dimension_renamed, {"tile_1.nc"}},
        small_case{
            "static_variable_of_another_rank", static_variable_of_another_rank, {"tile_2.nc"}},
        small_case{"variable_not_in_output", variable_not_in_output, {"tile_2.nc"}},
        small_case{"zero_records", zero_records, {}},
        small_case{"record_count_differs", record_count_differs, {"tile_1.nc"}},
        small_case{"other_time_segment", other_time_segment, {"tile_1.nc"}},
        // x and temp: one overlap and one hole each.
        small_case{"overlap_with_other_values", overlap_with_other_values, {}, 4},
        small_case{"hole_left_by_an_unlisted_tile", unchanged, {}, 2, {}, {0, 2}},
        small_case{
            "hole_filled_with_the_missing_value", with_missing_values, {}, 0, {"-m"}, {0, 2}},
        small_case{"hole_without_a_missing_value", unchanged, {}, 2, {"-m"}, {0, 2}},
        small_case{"files_in_set_differs", files_in_set_differs, {}, 1},
        // -1 stands for "not decomposed": the tile was taken as the whole domain.
        small_case{"piece_ending_at_minus_one", second_piece_ends_at<-1>, {"tile_1.nc"}},
        small_case{"piece_ending_before_its_start", second_piece_ends_at<2>, {"tile_1.nc"}},
        small_case{"piece_ending_past_the_domain", second_piece_ends_at<7>, {"tile_1.nc"}},
        // Placed by its first index and the tile's two columns, with a warning.
        small_case{"piece_shorter_than_the_tile", second_piece_ends_at<3>, {}, 1},
        small_case{"piece_longer_than_the_tile", second_piece_ends_at<5>, {}, 1},
        small_case{"records_split", records_split, {"tile_1.nc"}},
        small_case{"variables_in_another_order", variables_reversed<1>, {}},
        small_case{"first_tile_in_another_order", variables_reversed<0>, {}, 0, {"-k", "1"}}),
    [](const ::testing::TestParamInfo<small_case>& info) { return info.param.label; });

// The fixed seeds reach every change and every outcome the rules name, so a
// change to the generator cannot quietly stop testing one of them.
TEST(random_set_generator, fixed_seeds_reach_every_change_and_outcome) {
  std::map<std::string, int> changes;
  int refused = 0, clean = 0, holes = 0, conflicts = 0, files_in_set = 0, grouped = 0,
      piece_lengths = 0;
  for (int seed = 1; seed <= 300; ++seed) {
    const random_set set = set_of_seed(static_cast<std::uint64_t>(seed));
    for (const set_tile& t : set.tiles)
      for (const std::string& c : t.changes) ++changes[c.substr(0, c.find(':'))];
    grouped += set.group_size > 0;
    const set_expectation e = expect_join(set);
    if (!e.refused.empty()) {
      ++refused;
      continue;
    }
    if (e.warnings.empty() && e.conflicts.empty()) ++clean;
    if (!e.conflicts.empty()) ++conflicts;
    for (const std::string& w : e.warnings) {
      holes += is_line_of(w, msg::holes_warning);
      files_in_set += is_line_of(w, msg::set_size_disagrees);
      piece_lengths += is_line_of(w, msg::piece_length_differs);
    }
  }
  for (const char* kind : {"rank",
                           "dimension order",
                           "dimension name",
                           "dimension length",
                           "record membership",
                           "type",
                           "variable order",
                           "missing variable",
                           "extra variable",
                           "decomposition",
                           "record count",
                           "NumFilesInSet",
                           "not listed",
                           "cut off",
                           "values",
                           "piece length",
                           "piece end",
                           "record decomposition",
                           "variables reordered",
                           "time segment"})
    EXPECT_GE(changes[kind], 3) << kind;
  EXPECT_GE(refused, 30);
  EXPECT_GE(clean, 30);
  EXPECT_GE(holes, 10);
  EXPECT_GE(conflicts, 5);
  EXPECT_GE(files_in_set, 5);
  EXPECT_GE(grouped, 10);
  EXPECT_GE(piece_lengths, 3);
}

// The bytes a seed's stream handed out make the same set when read back as
// a fuzz input does: seeds become fuzz inputs, and fuzz finds become seeds.
TEST(random_set_generator, logged_bytes_make_the_same_set) {
  for (std::uint64_t seed : {1, 2, 3, 77, 300}) {
    std::vector<std::uint8_t> bytes;
    byte_source logged = seeded_source(seed);
    logged.log = &bytes;
    const random_set from_seed = make_random_set(logged);
    byte_source replay = bytes_source(bytes.data(), bytes.size());
    const random_set from_bytes = make_random_set(replay);
    EXPECT_EQ(describe_random_set(from_bytes), describe_random_set(from_seed)) << seed;
    EXPECT_EQ(replay.at, bytes.size()) << seed;
  }
}

// Seeds from TILESTITCH_RANDOM_SETS=FIRST:COUNT; every failing one is
// reported, and with TILESTITCH_RANDOM_SETS_KEEP=DIR its tiles are kept there.
TEST(random_set_by_hand, more_seeds) {
  const char* seeds = std::getenv("TILESTITCH_RANDOM_SETS");
  if (seeds == nullptr) GTEST_SKIP() << "set TILESTITCH_RANDOM_SETS=FIRST:COUNT to run more seeds";
  std::uint64_t first = 0, count = 0;
  char colon = 0;
  std::istringstream in(seeds);
  ASSERT_TRUE(in >> first >> colon >> count && colon == ':') << "want FIRST:COUNT, got " << seeds;
  int failed = 0;
  for (std::uint64_t s = first; s < first + count; ++s) {
    const std::string report = run_seed(s, std::getenv("TILESTITCH_RANDOM_SETS_KEEP"));
    if (report.empty()) continue;
    ++failed;
    ADD_FAILURE() << report;
  }
  std::printf("%d of %llu sets failed\n", failed, static_cast<unsigned long long>(count));
}

}  // namespace
