// The walk over the input set: how inputs are named (listed, a numbered set
// sized by "NumFilesInSet", a numbered range), the number width, groups and
// flush points, blocks, progress lines, and the ways a run ends early.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_status.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

namespace {

// The end that the -f runs below expect on standard error: output was written, but without the
// tiles that could not be read.
const char* const incomplete = msg::output_incomplete;

// One input file of a test: its name and which tile of which set it holds.
struct input_file {
  // The name is relative to the case's temporary directory; write_inputs() turns it into a path
  // there.
  std::string name;
  // Zero-based index into the set. Names and tiles are paired freely, so a file numbered 0007 can
  // hold tile 0.
  int tile;
  bool decoy = false;  // a tile of the case's second set
};

// Pairs names with consecutive tiles by position: inputs({"west.nc", "mid.nc", "east.nc"}) gives
// tiles 0, 1 and 2. The order of the names therefore decides which part of the domain a file
// holds, whatever number its name carries.
std::vector<input_file> inputs(const std::vector<std::string>& names, int first_tile = 0,
                               bool decoy = false) {
  std::vector<input_file> files;
  for (std::size_t i = 0; i < names.size(); ++i)
    files.push_back({names[i], first_tile + static_cast<int>(i), decoy});
  return files;
}

// Lets a case write its real inputs and its decoys as one expression. The left operand is taken by
// value, so it can be extended and returned without touching the caller's list. Names are not
// checked for duplicates.
std::vector<input_file> operator+(std::vector<input_file> a, const std::vector<input_file>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A second set over the same domain whose values differ, to show which files
// a run read.
tile_set decoy_of(tile_set set) {
  // Only the offset changes, so a decoy tile fits the domain just as the real one does and gives
  // itself away by its values alone. The set came in by value, so the caller's copy keeps its own
  // offset.
  set.offset = 5000;
  return set;
}

// Puts the files of a case on disk, taking the contents from the real set or from its decoy as the
// flag says. Expected output is later compared with the real set, so a run that reads a decoy
// where it should not produces wrong values rather than an open error.
void write_inputs(const temp_dir& dir, const tile_set& set, const std::vector<input_file>& files) {
  const tile_set decoy = decoy_of(set);
  for (const input_file& f : files)
    write_fixture(dir.file(f.name), tile_file(f.decoy ? decoy : set, f.tile));
}

// The traversal's own lines of a -vv run, without the per-variable detail.
std::vector<std::string> walk_lines(const std::string& out) {
  // Keeps the lines in their printed order, which is what the callers compare. The progress text
  // is searched for anywhere in a line because the other three kinds are recognised by their start
  // and this one may have text before it. The line about creating the output matches none of the
  // four, so expected lists leave it out.
  std::vector<std::string> kept;
  for (const std::string& line : lines_of(out))
    if (line.starts_with(head_of(msg::block_number)) ||
        line.find(head_of(msg::processing_input)) != std::string::npos ||
        line.starts_with(head_of(msg::write_previous_files)) ||
        line.starts_with(head_of(msg::missing_input)))
      kept.push_back(line);
  return kept;
}

// ---------------------------------------------------------------------------
// Each way of naming the inputs joins the same field.

struct join_case {
  // PrintTo() writes the label and PrintToStringParamName() makes it the test's name, so labels
  // must be unique within a suite and use only letters, digits and underscores.
  const char* label;
  tile_set set;
  std::vector<input_file> files;
  std::vector<std::string> args;
  friend void PrintTo(const join_case& c, std::ostream* os) { *os << c.label; }
};

// Adds nothing to the base; it ties the suite name to the type of its cases, as TEST_P and
// INSTANTIATE_TEST_SUITE_P require.
class traversal_join : public ::testing::TestWithParam<join_case> {};

// Runs one way of naming the inputs without -v, so success must leave both output streams empty.
// The joined file is then compared with the real set, which also shows that no decoy was read.
TEST_P(traversal_join, output_holds_the_whole_field) {
  const join_case& c = GetParam();
  temp_dir dir;
  write_inputs(dir, c.set, c.files);
  const run_result r = stitch(dir, c.args);
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  expect_joined(dir.file("out.nc"), c.set);
}

// Default record count; the progress cases below expect blocks 0 and 1 for this set. That second
// block matters, because the count texts differ once the first block has been walked.
const tile_set three{.tiles = 3};
// Three records do not divide evenly into the blocks of two asked for by -k 2, so those cases also
// cover a shorter last block.
const tile_set three_records{.tiles = 3, .records = 3};
// One record gives a single block, for cases where a second pass over the inputs would add
// nothing.
const tile_set one_record{.tiles = 3, .records = 1};

// The width is a minimum: from 9998 in four digits, three files are 9998, 9999 and 10000. The end
// given by -e is inclusive, so 0 to 2 is three files. With files 000003 to 000005 and the range 0
// to 5, numbers 0 to 2 are passed over until the first file fixes the width at six. Decoys stand
// where a wrong choice would look: a numbered name beside listed inputs, six-digit names beside
// four-digit ones, or a number beyond the end of the set or range.
INSTANTIATE_TEST_SUITE_P(
    modes, traversal_join,
    ::testing::Values(
        join_case{"listed",
                  three,
                  inputs({"west.nc", "mid.nc", "east.nc"}),
                  {"out.nc", "west.nc", "mid.nc", "east.nc"}},
        join_case{"listed_in_any_order",
                  three,
                  inputs({"west.nc", "mid.nc", "east.nc"}),
                  {"out.nc", "east.nc", "west.nc", "mid.nc"}},
        join_case{"listed_without_numbered_names",
                  three,
                  inputs({"west.nc", "mid.nc", "east.nc"}) + inputs({"out.nc.0000"}, 0, true),
                  {"out.nc", "west.nc", "mid.nc", "east.nc"}},
        join_case{"set", three, inputs(numbered_names("out.nc", 4, 0, 3)), {"out.nc"}},
        join_case{"set_named_with_suffix",
                  three,
                  inputs(numbered_names("out.nc", 4, 0, 3)),
                  {"out.nc.0000"}},
        join_case{
            "set_of_six_digit_names", three, inputs(numbered_names("out.nc", 6, 0, 3)), {"out.nc"}},
        join_case{"set_prefers_four_digits",
                  three,
                  inputs(numbered_names("out.nc", 4, 0, 3)) +
                      inputs(numbered_names("out.nc", 6, 0, 3), 0, true),
                  {"out.nc"}},
        join_case{"set_from_start_number",
                  three,
                  inputs(numbered_names("out.nc", 4, 7, 3)),
                  {"-n", "7", "out.nc"}},
        join_case{"set_ends_at_its_size",
                  three,
                  inputs(numbered_names("out.nc", 4, 0, 3)) + inputs({"out.nc.0003"}, 0, true),
                  {"out.nc"}},
        join_case{"set_past_four_digits",
                  three,
                  inputs(numbered_names("out.nc", 4, 9998, 3)),
                  {"-n", "9998", "out.nc"}},
        join_case{"range",
                  three,
                  inputs(numbered_names("out.nc", 4, 0, 3)),
                  {"-n", "0", "-e", "2", "out.nc"}},
        join_case{"range_of_six_digit_names",
                  three,
                  inputs(numbered_names("out.nc", 6, 0, 3)),
                  {"-n", "0", "-e", "2", "out.nc"}},
        join_case{"range_passes_over_numbers_that_do_not_exist",
                  three,
                  inputs(numbered_names("out.nc", 6, 3, 3)),
                  {"-n", "0", "-e", "5", "out.nc"}},
        // The numbers passed over before the width was found are passed over
        // in every block, not taken for missing inputs from the second on.
        join_case{"range_passes_over_numbers_in_every_block",
                  three_records,
                  inputs(numbered_names("out.nc", 6, 3, 3)),
                  {"-n", "0", "-e", "5", "out.nc"}},
        join_case{"range_past_four_digits",
                  three,
                  inputs(numbered_names("out.nc", 4, 9999, 3)),
                  {"-n", "9999", "-e", "10001", "out.nc"}},
        join_case{"range_within_a_larger_set",
                  three,
                  inputs(numbered_names("out.nc", 4, 2, 3)) + inputs({"out.nc.0005"}, 0, true),
                  {"-n", "2", "-e", "4", "out.nc"}},
        join_case{"listed_in_blocks_of_two",
                  three_records,
                  inputs({"west.nc", "mid.nc", "east.nc"}),
                  {"-k", "2", "out.nc", "west.nc", "mid.nc", "east.nc"}},
        join_case{"set_in_blocks_of_two",
                  three_records,
                  inputs(numbered_names("out.nc", 4, 0, 3)),
                  {"-k", "2", "out.nc"}},
        join_case{"range_in_blocks_of_two",
                  three_records,
                  inputs(numbered_names("out.nc", 4, 0, 3)),
                  {"-k", "2", "-n", "0", "-e", "2", "out.nc"}},
        join_case{"range_in_one_block",
                  three_records,
                  inputs(numbered_names("out.nc", 4, 0, 3)),
                  {"-k", "0", "-n", "0", "-e", "2", "out.nc"}}),
    ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// The whole of standard output at -v: block lines, count texts, names.

struct progress_case {
  const char* label;
  std::vector<std::string> names;
  std::vector<std::string> args;
  // Compared as a whole, so a line too many, too few or out of order fails the case.
  std::string out;
  // Comes last and has a default, so that a case may leave it off; only the case with a single
  // block sets it.
  tile_set set = three;
  friend void PrintTo(const progress_case& c, std::ostream* os) { *os << c.label; }
};

class traversal_progress : public ::testing::TestWithParam<progress_case> {};

// Checks the text of standard output and the joined file together, since correct progress lines
// alone would not show that the right tiles were written.
TEST_P(traversal_progress, are_exactly_those_of_the_mode) {
  const progress_case& c = GetParam();
  temp_dir dir;
  write_tiles(dir, c.set, c.names);
  const run_result r = stitch(dir, c.args);
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.out, c.out);
  expect_joined(dir.file("out.nc"), c.set);
}

// The count depends on what is known at that moment. Listed inputs are counted from the start: 3,
// 2, then the text for the last one. A set learns its size from its first file, so that file's
// count is unknown and the next ones say 2 and 1. A range stays unknown through the whole first
// block and counts 3, 2, 1 in the second. Numbers passed over get no line: a range from 0 over
// files 2 to 4 begins with file 2. The output is created after the first input's line.
INSTANTIATE_TEST_SUITE_P(
    modes, traversal_progress,
    ::testing::Values(
        progress_case{"listed",
                      {"a.nc", "b.nc", "c.nc"},
                      {"-v", "out.nc", "a.nc", "b.nc", "c.nc"},
                      block_line(0) + going(3, "a.nc") + creating("out.nc") + going(2, "b.nc") +
                          going_last("c.nc") + block_line(1) + going(3, "a.nc") + going(2, "b.nc") +
                          going_last("c.nc")},
        progress_case{"set",
                      numbered_names("out.nc", 4, 0, 3),
                      {"-v", "out.nc"},
                      block_line(0) + going_unknown("out.nc.0000") + creating("out.nc") +
                          going(2, "out.nc.0001") + going(1, "out.nc.0002") + block_line(1) +
                          going(3, "out.nc.0000") + going(2, "out.nc.0001") +
                          going(1, "out.nc.0002")},
        progress_case{"set_from_start_number",
                      numbered_names("out.nc", 6, 98, 3),
                      {"-v", "-n", "98", "out.nc"},
                      block_line(0) + going_unknown("out.nc.000098") + creating("out.nc") +
                          going(2, "out.nc.000099") + going(1, "out.nc.000100") + block_line(1) +
                          going(3, "out.nc.000098") + going(2, "out.nc.000099") +
                          going(1, "out.nc.000100")},
        progress_case{"set_past_four_digits",
                      numbered_names("out.nc", 4, 9999, 3),
                      {"-v", "-n", "9999", "out.nc"},
                      block_line(0) + going_unknown("out.nc.9999") + creating("out.nc") +
                          going(2, "out.nc.10000") + going(1, "out.nc.10001") + block_line(1) +
                          going(3, "out.nc.9999") + going(2, "out.nc.10000") +
                          going(1, "out.nc.10001")},
        progress_case{"range",
                      numbered_names("out.nc", 4, 0, 3),
                      {"-v", "-n", "0", "-e", "2", "out.nc"},
                      block_line(0) + going_unknown("out.nc.0000") + creating("out.nc") +
                          going_unknown("out.nc.0001") + going_unknown("out.nc.0002") +
                          block_line(1) + going(3, "out.nc.0000") + going(2, "out.nc.0001") +
                          going(1, "out.nc.0002")},
        progress_case{"range_passing_over_numbers",
                      numbered_names("out.nc", 6, 2, 3),
                      {"-v", "-n", "0", "-e", "4", "out.nc"},
                      block_line(0) + going_unknown("out.nc.000002") + creating("out.nc") +
                          going_unknown("out.nc.000003") + going_unknown("out.nc.000004"),
                      one_record}),
    ::testing::PrintToStringParamName());

// Reading the set twice over, once per block, must stay silent as well, so neither a progress line
// nor a flush line may depend on anything but the verbosity.
TEST(traversal_quiet, prints_nothing_without_verbosity) {
  temp_dir dir;
  write_tiles(dir, three, numbered_names("out.nc", 4, 0, 3));
  const run_result r = stitch(dir, {"out.nc"});
  EXPECT_EQ(r.status, STATUS_OK);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Groups: a flush point whenever a group of "NumFilesInSet" files is
// complete, and in listed mode after the last input as well.

TEST(traversal_groups, eight_listed_inputs_in_sets_of_four_flush_twice_per_block) {
  temp_dir dir;
  // Eight tiles in sets of four make two full groups, so flush points fall inside the list as well
  // as at its end.
  const tile_set set{.tiles = 8, .piece = 2, .files_in_set = 4};
  std::vector<std::string> names;
  for (int t = 0; t < 8; ++t) names.push_back("t" + std::to_string(t) + ".nc");
  write_tiles(dir, set, names);
  // Flush lines appear at -vv and not at -v, hence the doubled option. The output name must
  // precede the inputs, which are appended in tile order.
  std::vector<std::string> args = {"-vv", "out.nc"};
  args.insert(args.end(), names.begin(), names.end());
  const run_result r = stitch(dir, args);
  // Stops here on failure, because the comparisons below would only add noise about an output that
  // was not completed.
  ASSERT_EQ(r.status, STATUS_OK) << r.err;

  std::vector<std::string> expected;
  for (int b = 0; b < 2; ++b) {
    expected.push_back(without_newline(block_line(b)));
    for (int t = 0; t < 8; ++t) {
      // Counts the current file too: t = 0 gives 8 and t = 7 gives 1, where listed mode switches
      // to its text for the last input.
      const int to_go = 8 - t;
      expected.push_back(to_go == 1 ? without_newline(going_last("t7.nc"))
                                    : without_newline(going(to_go, names[t].c_str())));
      // True at t = 3 and t = 7. At t = 7 the full group and the end of the list coincide, and
      // exactly one flush line is expected, not a second one for an empty group.
      if (t % 4 == 3) expected.push_back(without_newline(flushed(4)));
    }
  }
  EXPECT_EQ(walk_lines(r.out), expected);
  expect_joined(dir.file("out.nc"), set);
}

TEST(traversal_groups, listed_inputs_beyond_the_last_full_group_end_one_at_the_last_input) {
  temp_dir dir;
  // Three files in groups of two leave one over: a flush of 2 follows b.nc and a flush of 1
  // follows c.nc. Without the flush at the end of the list, the last tile would have no flush
  // point.
  const tile_set set{.tiles = 3, .records = 1, .files_in_set = 2};
  write_tiles(dir, set, {"a.nc", "b.nc", "c.nc"});
  const run_result r = stitch(dir, {"-vv", "out.nc", "a.nc", "b.nc", "c.nc"});
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  const std::vector<std::string> expected = {
      without_newline(block_line(0)),      without_newline(going(3, "a.nc")),
      without_newline(going(2, "b.nc")),   without_newline(flushed(2)),
      without_newline(going_last("c.nc")), without_newline(flushed(1))};
  EXPECT_EQ(walk_lines(r.out), expected);
  expect_joined(dir.file("out.nc"), set);
}

// The range covers four numbers but the set holds two files, so the walk stops after 0001. The
// second block counts down from 2, the files really read, and not from the 4 that the range spans.
TEST(traversal_groups, a_range_longer_than_the_set_reads_only_its_first_group_in_every_block) {
  temp_dir dir;
  const tile_set set{.tiles = 2};
  // Numbers 0002 and 0003 hold decoys of tiles 0 and 1. Were they read, they would land on the
  // same places as the real tiles and spoil the values.
  write_inputs(dir, set,
               inputs(numbered_names("out.nc", 4, 0, 2)) +
                   inputs(numbered_names("out.nc", 4, 2, 2), 0, true));
  const run_result r = stitch(dir, {"-v", "-n", "0", "-e", "3", "out.nc"});
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.out, block_line(0) + going_unknown("out.nc.0000") + creating("out.nc") +
                       going_unknown("out.nc.0001") + block_line(1) + going(2, "out.nc.0000") +
                       going(1, "out.nc.0001"));
  expect_joined(dir.file("out.nc"), set);
}

// The three files form one group, so its flush line says 3, and it appears again in the second
// block: the group count starts afresh there.
TEST(traversal_groups, the_flush_line_counts_the_files_of_the_group) {
  temp_dir dir;
  write_tiles(dir, three, numbered_names("out.nc", 4, 0, 3));
  const run_result r = stitch(dir, {"-vv", "out.nc"});
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  const std::vector<std::string> expected = {without_newline(block_line(0)),
                                             without_newline(going_unknown("out.nc.0000")),
                                             without_newline(going(2, "out.nc.0001")),
                                             without_newline(going(1, "out.nc.0002")),
                                             without_newline(flushed(3)),
                                             without_newline(block_line(1)),
                                             without_newline(going(3, "out.nc.0000")),
                                             without_newline(going(2, "out.nc.0001")),
                                             without_newline(going(1, "out.nc.0002")),
                                             without_newline(flushed(3))};
  EXPECT_EQ(walk_lines(r.out), expected);
}

// ---------------------------------------------------------------------------
// A missing input without -f ends the run with status 9 and removes the
// output the run created. Listed inputs are reported after their progress
// line, numbered ones before it.

struct missing_case {
  const char* label;
  // What exists on disk. The missing input is the name that the arguments or the numbering call
  // for and this list lacks.
  std::vector<input_file> files;
  std::vector<std::string> args;
  std::string out;
  friend void PrintTo(const missing_case& c, std::ostream* os) { *os << c.label; }
};

class traversal_missing_input : public ::testing::TestWithParam<missing_case> {};

// Looks at the directory after the failed run as well as at its status and output: the new output
// must be gone, while the inputs that did exist must still be there.
TEST_P(traversal_missing_input, ends_the_run_and_removes_the_output) {
  const missing_case& c = GetParam();
  temp_dir dir;
  write_inputs(dir, three, c.files);
  const run_result r = stitch(dir, c.args);
  EXPECT_EQ(r.status, STATUS_MISSING_INPUT) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.nc")));
  for (const input_file& f : c.files) EXPECT_TRUE(std::filesystem::exists(dir.file(f.name)));
}

// The line about the missing input appears even without -v. The first file found fixes the width
// for the rest: after 000000 the walk wants 000001, though 0001 exists. In the last case 0 and 1
// are passed over, 0002 is found, and 0003 is then missing although 000003 exists. Passing over
// thus ends at the first file found; a later gap is an error. In "listed_first" no line about
// creating the output is expected, as the first input is already missing.
INSTANTIATE_TEST_SUITE_P(
    numbered_and_listed, traversal_missing_input,
    ::testing::Values(missing_case{"listed",
                                   {{"a.nc", 0}, {"c.nc", 2}},
                                   {"-v", "out.nc", "a.nc", "b.nc", "c.nc"},
                                   block_line(0) + going(3, "a.nc") + creating("out.nc") +
                                       going(2, "b.nc") + missing_line("b.nc")},
                      missing_case{"listed_first",
                                   {{"b.nc", 1}, {"c.nc", 2}},
                                   {"-v", "out.nc", "a.nc", "b.nc", "c.nc"},
                                   block_line(0) + going(3, "a.nc") + missing_line("a.nc")},
                      missing_case{"listed_quiet",
                                   {{"a.nc", 0}, {"c.nc", 2}},
                                   {"out.nc", "a.nc", "b.nc", "c.nc"},
                                   missing_line("b.nc")},
                      missing_case{"set",
                                   {{"out.nc.0000", 0}, {"out.nc.0002", 2}},
                                   {"-v", "out.nc"},
                                   block_line(0) + going_unknown("out.nc.0000") +
                                       creating("out.nc") + missing_line("out.nc.0001")},
                      missing_case{"set_quiet",
                                   {{"out.nc.0000", 0}, {"out.nc.0002", 2}},
                                   {"out.nc"},
                                   missing_line("out.nc.0001")},
                      missing_case{"set_in_the_width_of_its_first_file",
                                   {{"out.nc.000000", 0}, {"out.nc.0001", 1}, {"out.nc.0002", 2}},
                                   {"-v", "out.nc"},
                                   block_line(0) + going_unknown("out.nc.000000") +
                                       creating("out.nc") + missing_line("out.nc.000001")},
                      missing_case{"range",
                                   {{"out.nc.0000", 0}, {"out.nc.0002", 2}},
                                   {"-v", "-n", "0", "-e", "2", "out.nc"},
                                   block_line(0) + going_unknown("out.nc.0000") +
                                       creating("out.nc") + missing_line("out.nc.0001")},
                      missing_case{"range_in_the_width_of_its_first_file",
                                   {{"out.nc.000000", 0}, {"out.nc.0001", 1}, {"out.nc.0002", 2}},
                                   {"-v", "-n", "0", "-e", "2", "out.nc"},
                                   block_line(0) + going_unknown("out.nc.000000") +
                                       creating("out.nc") + missing_line("out.nc.000001")},
                      missing_case{"range_after_numbers_passed_over",
                                   {{"out.nc.0002", 0}, {"out.nc.000003", 1}, {"out.nc.000004", 2}},
                                   {"-v", "-n", "0", "-e", "4", "out.nc"},
                                   block_line(0) + going_unknown("out.nc.0002") +
                                       creating("out.nc") + missing_line("out.nc.0003")}),
    ::testing::PrintToStringParamName());

// The counterpart of the removal above: with -a the output was there before the run, so a missing
// input must not delete it. The first run creates that output, and b.nc is removed only
// afterwards. Only the file's existence is checked, not its contents.
TEST(traversal_missing_input_appending, leaves_the_existing_output_in_place) {
  temp_dir dir;
  write_tiles(dir, three, {"a.nc", "b.nc", "c.nc"});
  ASSERT_EQ(stitch(dir, {"out.nc", "a.nc", "b.nc", "c.nc"}).status, STATUS_OK);
  std::filesystem::remove(dir.file("b.nc"));
  const run_result r = stitch(dir, {"-a", "out.nc", "a.nc", "b.nc", "c.nc"});
  EXPECT_EQ(r.status, STATUS_MISSING_INPUT);
  EXPECT_EQ(r.out, missing_line("b.nc"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("out.nc")));
}

// ---------------------------------------------------------------------------
// -f: a missing input is still handed over (and fails to open), counts in
// its group, and the run ends with the incomplete-output warning.

struct force_case {
  const char* label;
  tile_set set;
  std::vector<input_file> files;
  std::vector<std::string> args;
  // Used to build the expected message, so it must be spelled as the tool forms it, digits
  // included.
  std::string missing;            // the name that cannot be opened
  std::vector<std::string> walk;  // the traversal's lines at -vv
  // Passed to expect_joined() so that the gap left by the missing tile is expected rather than
  // reported.
  std::vector<int> present;       // tiles in the output
  friend void PrintTo(const force_case& c, std::ostream* os) { *os << c.label; }
};

class traversal_force : public ::testing::TestWithParam<force_case> {};

// Going on is not success: the status is still a failure, yet the output must exist and hold the
// tiles that could be read.
TEST_P(traversal_force, goes_on_past_a_missing_input_and_ends_with_the_warning) {
  const force_case& c = GetParam();
  temp_dir dir;
  write_inputs(dir, c.set, c.files);
  const run_result r = stitch(dir, c.args);
  EXPECT_EQ(r.status, STATUS_FAILURE);
  EXPECT_EQ(walk_lines(r.out), c.walk);
  // Contains the system's text for a file that does not exist. It is looked for anywhere in
  // standard error, which leaves room for other messages, or for the same one again in a later
  // block.
  const std::string cannot_open =
      msg::formatted(msg::input_not_opened, c.missing.c_str(), "No such file or directory");
  EXPECT_NE(r.err.find(cannot_open), std::string::npos) << r.err;
  // The warning has to be the last thing printed, after the messages about single inputs.
  EXPECT_TRUE(r.err.ends_with(incomplete)) << r.err;
  expect_joined(dir.file("out.nc"), c.set, c.present);
}

// No line here reports a missing input; the walk treats the name like any other. In groups of two,
// a.nc and the absent b.nc still make a full group, so the flush of 2 comes after b.nc and not
// after c.nc. The set likewise counts 2 for the absent 0001, and its second block starts from 3
// again, so the file is tried once more.
INSTANTIATE_TEST_SUITE_P(
    numbered_and_listed, traversal_force,
    ::testing::Values(
        force_case{"listed",
                   {.tiles = 3, .records = 1},
                   {{"a.nc", 0}, {"c.nc", 2}},
                   {"-f", "-vv", "out.nc", "a.nc", "b.nc", "c.nc"},
                   "b.nc",
                   {without_newline(block_line(0)), without_newline(going(3, "a.nc")),
                    without_newline(going(2, "b.nc")), without_newline(going_last("c.nc")),
                    without_newline(flushed(3))},
                   {0, 2}},
        force_case{"listed_missing_file_counts_in_its_group",
                   {.tiles = 4, .records = 1, .files_in_set = 2},
                   {{"a.nc", 0}, {"c.nc", 2}, {"d.nc", 3}},
                   {"-f", "-vv", "out.nc", "a.nc", "b.nc", "c.nc", "d.nc"},
                   "b.nc",
                   {without_newline(block_line(0)), without_newline(going(4, "a.nc")),
                    without_newline(going(3, "b.nc")), without_newline(flushed(2)),
                    without_newline(going(2, "c.nc")), without_newline(going_last("d.nc")),
                    without_newline(flushed(2))},
                   {0, 2, 3}},
        force_case{
            "set",
            {.tiles = 3},
            {{"out.nc.0000", 0}, {"out.nc.0002", 2}},
            {"-f", "-vv", "out.nc"},
            "out.nc.0001",
            {without_newline(block_line(0)), without_newline(going_unknown("out.nc.0000")),
             without_newline(going(2, "out.nc.0001")), without_newline(going(1, "out.nc.0002")),
             without_newline(flushed(3)), without_newline(block_line(1)),
             without_newline(going(3, "out.nc.0000")), without_newline(going(2, "out.nc.0001")),
             without_newline(going(1, "out.nc.0002")), without_newline(flushed(3))},
            {0, 2}},
        force_case{"range",
                   {.tiles = 3},
                   {{"out.nc.0000", 0}, {"out.nc.0002", 2}},
                   {"-f", "-vv", "-n", "0", "-e", "2", "out.nc"},
                   "out.nc.0001",
                   {without_newline(block_line(0)), without_newline(going_unknown("out.nc.0000")),
                    without_newline(going_unknown("out.nc.0001")),
                    without_newline(going_unknown("out.nc.0002")), without_newline(flushed(3)),
                    without_newline(block_line(1)), without_newline(going(3, "out.nc.0000")),
                    without_newline(going(2, "out.nc.0001")),
                    without_newline(going(1, "out.nc.0002")), without_newline(flushed(3))},
                   {0, 2}}),
    ::testing::PrintToStringParamName());

// The first input that reads defines the output, whichever it is.
TEST(traversal_force_first, a_missing_first_listed_input_leaves_the_next_to_define_it) {
  temp_dir dir;
  const tile_set set{.tiles = 2, .records = 1};
  // The last argument starts at tile 1, so b.nc holds the second half of the domain and the tile
  // that a.nc would have held is absent.
  write_tiles(dir, set, {"b.nc"}, 1);
  const run_result r = stitch(dir, {"-f", "out.nc", "a.nc", "b.nc"});
  EXPECT_EQ(r.status, STATUS_FAILURE);
  EXPECT_EQ(r.out, "");
  // Standard error is compared whole: with a single record there is one block, hence one failed
  // attempt to open a.nc, followed by the warning.
  EXPECT_EQ(r.err, msg::formatted(msg::input_not_opened, "a.nc", "No such file or directory") +
                       incomplete);
  expect_joined(dir.file("out.nc"), set, {1});
}

// ---------------------------------------------------------------------------
// Numbered runs that find nothing to read.

struct nothing_case {
  const char* label;
  std::vector<input_file> files;
  std::vector<std::string> args;
  std::string err;
  friend void PrintTo(const nothing_case& c, std::ostream* os) { *os << c.label; }
};

class traversal_nothing_found : public ::testing::TestWithParam<nothing_case> {};

// The first block's line is printed before the search for inputs, so it is the whole of standard
// output. No progress line follows, since no file was found.
TEST_P(traversal_nothing_found, ends_with_status_one_and_removes_the_output) {
  const nothing_case& c = GetParam();
  temp_dir dir;
  write_inputs(dir, three, c.files);
  const run_result r = stitch(dir, c.args);
  EXPECT_EQ(r.status, STATUS_FAILURE);
  EXPECT_EQ(r.out, block_line(0));
  EXPECT_EQ(r.err, c.err);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.nc")));
}

const char* const empty_range = msg::empty_range;

// A range from 2 to 1 contains no number, so files 0 to 2 do not help it, and files 3 to 5 lie
// outside the range 0 to 2. A set does not pass over numbers as a range does: starting at 5 with
// files 6 to 8 present, it fails at once. Its message names the first file in both widths tried,
// four digits and six.
INSTANTIATE_TEST_SUITE_P(
    numbered, traversal_nothing_found,
    ::testing::Values(
        nothing_case{"range_that_ends_before_it_starts",
                     inputs(numbered_names("out.nc", 4, 0, 3)),
                     {"-v", "-n", "2", "-e", "1", "out.nc"},
                     empty_range},
        nothing_case{
            "range_without_files", {}, {"-v", "-n", "0", "-e", "2", "out.nc"}, empty_range},
        nothing_case{"range_beside_the_files",
                     inputs(numbered_names("out.nc", 4, 3, 3)),
                     {"-v", "-n", "0", "-e", "2", "out.nc"},
                     empty_range},
        nothing_case{"set_without_files",
                     {},
                     {"-v", "out.nc"},
                     msg::formatted(msg::no_first_input, "out.nc.0000", "out.nc.000000")},
        nothing_case{"set_without_its_first_file",
                     inputs(numbered_names("out.nc", 4, 6, 3)),
                     {"-v", "-n", "5", "out.nc"},
                     msg::formatted(msg::no_first_input, "out.nc.0005", "out.nc.000005")}),

    ::testing::PrintToStringParamName());

}  // namespace
