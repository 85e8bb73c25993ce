// Memory statistics (-M) and the peak-memory estimate (-x): which lines appear
// on which stream under which options, and the estimate's arithmetic.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "memstats/memstats.h"
#include "support/nc_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"
#include "tilestitch/exit_status.h"

namespace {

// Two tiles along x of a float field temp(time, y, x) and an int field
// stat(y, x), 3 records: full domain 4 x 6, so one record of temp is 96 bytes
// and stat is 96 bytes.
const tile_set memory_set{.tiles = 2, .piece = 3, .records = 3, .rows = 4, .stat = true};

// The number of whole lines of `text` that match `pattern`.
int count_lines(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  int n = 0;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    n += std::regex_match(text.begin() + static_cast<long>(begin),
                          text.begin() + static_cast<long>(end), re);
  return n;
}

const char* const sample_line = "rss=[0-9]+ KB, delta=-?[0-9]+ KB, maxrss=[0-9]+ KB";
const char* const table_line =
    "allocating a buffer of 65544 bytes for the multi-dimensional pointer array";
const char* const full_domain_line =
    "      allocating [0-9]+ bytes for full domain of variable \\w+";
const char* const per_record_line = "  mem alloc for r=[0-9]+, infile=[^ ]+ is [0-9]+ KB";
const char* const end_of_block_line = "freeing memory allocated in block";

// Which memory lines each combination of options prints (3 records, k = 1, 2 files).
struct line_case {
  const char* label;
  std::vector<std::string> options;
  int samples;       // stdout
  int tables;        // stderr
  int full_domain;   // stdout
  int per_record;    // stdout
  int end_of_block;  // stdout
  friend void PrintTo(const line_case& c, std::ostream* os) { *os << c.label; }
};

class memstats_lines : public ::testing::TestWithParam<line_case> {};

TEST_P(memstats_lines, appear_only_under_their_options) {
  const line_case& c = GetParam();
  temp_dir dir;
  write_set(dir, memory_set, "out.nc");
  std::vector<std::string> args = c.options;
  args.push_back("out.nc");
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(count_lines(r.out, sample_line), c.samples) << r.out;
  EXPECT_EQ(count_lines(r.err, table_line), c.tables) << r.err;
  EXPECT_EQ(count_lines(r.out, full_domain_line), c.full_domain) << r.out;
  EXPECT_EQ(count_lines(r.out, per_record_line), c.per_record) << r.out;
  EXPECT_EQ(count_lines(r.out, end_of_block_line), c.end_of_block) << r.out;
}

// A real run at k = 1 reads both files in each of 3 blocks (6 samples); each
// block creates one buffer per decomposed variable and record: temp every
// block, stat and x in block 0 only, all by the first file's call.
INSTANTIATE_TEST_SUITE_P(
    options, memstats_lines,
    ::testing::Values(line_case{"none", {}, 0, 0, 0, 0, 0},
                      line_case{"memory", {"-M"}, 6, 1, 0, 0, 0},
                      line_case{"verbose", {"-v"}, 0, 1, 0, 0, 0},
                      line_case{"memory_verbose", {"-M", "-v"}, 6, 1, 5, 3, 3},
                      line_case{"estimate_memory_verbose", {"-x", "-M", "-v"}, 2, 1, 4, 0, 0},
                      line_case{"estimate_memory", {"-x", "-M"}, 2, 1, 0, 0, 0}),
    ::testing::PrintToStringParamName());

TEST(memstats_lines, sample_lines_report_the_peak_and_its_growth) {
  temp_dir dir;
  write_set(dir, memory_set, "out.nc");
  const run_result r = run_tool(tool_path("tilestitch"), {"-M", "out.nc"}, dir.path);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  const std::regex re("rss=([0-9]+) KB, delta=(-?[0-9]+) KB, maxrss=([0-9]+) KB");
  long previous = 0;
  int lines = 0;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), re); it != std::sregex_iterator();
       ++it, ++lines) {
    const long rss = std::stol((*it)[1]), delta = std::stol((*it)[2]), maxrss = std::stol((*it)[3]);
    // The resource-usage query gives the peak, so it never falls.
    EXPECT_EQ(rss, maxrss);
    EXPECT_GE(delta, 0);
    EXPECT_EQ(delta, rss - previous);
    previous = rss;
  }
  EXPECT_EQ(lines, 6);
}

TEST(memstats_lines, per_record_line_counts_the_buffers_that_call_created) {
  temp_dir dir;
  write_set(dir, memory_set, "out.nc");
  const run_result r =
      run_tool(tool_path("tilestitch"), {"-M", "-v", "-k", "3", "out.nc"}, dir.path);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  // One block of 3 records; the first file creates every buffer: at r=0 temp
  // (96 bytes), x (48) and stat (96): 240 bytes, 0 KB rounded down.
  EXPECT_NE(r.out.find("  mem alloc for r=0, infile=out.nc.0000 is 0 KB\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  mem alloc for r=2, infile=out.nc.0000 is 0 KB\n"), std::string::npos);
  EXPECT_EQ(r.out.find("infile=out.nc.0001"), std::string::npos) << r.out;
  // The end-of-block line follows the block's last file.
  EXPECT_LT(r.out.find("processing \"out.nc.0001\""), r.out.find(end_of_block_line));
  EXPECT_EQ(count_lines(r.out, end_of_block_line), 1);
}

TEST(memstats_estimate, counts_the_slot_table_and_one_record_of_every_variable) {
  temp_dir dir;
  write_set(dir, memory_set, "out.nc");
  // 65544 + time 8 + x 48 + temp 96 + stat 96 = 65792 bytes: 0.0627 MB.
  const run_result verbose = run_tool(tool_path("tilestitch"), {"-x", "-v", "out.nc"}, dir.path);
  EXPECT_EQ(verbose.status, STATUS_OK);
  EXPECT_EQ(verbose.out,
            "This run will estimate peak memory resident size. No output file will be created.\n"
            "block = 0\n"
            "  n files to go... processing \"out.nc.0000\"\n"
            "  1 files to go... processing \"out.nc.0001\"\n"
            "Estimated peak memory resident size (k=1) : 0.1 MB\n"
            "For estimating RSS for a different value of k, multiply above usage by k.\n");
  const run_result terse = run_tool(tool_path("tilestitch"), {"-x", "out.nc"}, dir.path);
  EXPECT_EQ(terse.status, STATUS_OK);
  EXPECT_EQ(terse.out, "1\n");
  EXPECT_EQ(terse.err, "");
}

TEST(memstats_estimate, ignores_the_blocking_factor_and_says_so) {
  temp_dir dir;
  write_set(dir, memory_set, "out.nc");
  const run_result k10 = run_tool(tool_path("tilestitch"), {"-x", "-k", "10", "out.nc"}, dir.path);
  EXPECT_EQ(k10.status, STATUS_OK);
  EXPECT_EQ(k10.err,
            "-x is set, so blocking factor will be set to 1. The -k option will be ignored.\n");
  EXPECT_EQ(k10.out, "1\n");
  const run_result k1 = run_tool(tool_path("tilestitch"), {"-k", "1", "-x", "out.nc"}, dir.path);
  EXPECT_EQ(k1.err, "");
}

TEST(memstats_estimate, leaves_an_existing_output_alone) {
  temp_dir dir;
  write_set(dir, memory_set, "out.nc");
  write_set(dir, memory_set, "other");
  const std::string before = read_file_bytes(dir.file("other.0000"));
  // The output name is an existing file: the run neither stops nor touches it.
  const run_result r = run_tool(tool_path("tilestitch"),
                                {"-x", "other.0000", "out.nc.0000", "out.nc.0001"}, dir.path);
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(read_file_bytes(dir.file("other.0000")), before);
}

TEST(memstats_estimate, of_the_slot_table_alone_is_one_tenth_of_a_megabyte) {
  temp_dir dir;
  fx_file empty;
  empty.gatts = {{"NumFilesInSet", NC_INT, {1}}};
  write_fixture(dir.file("out.nc.0000"), empty);
  const run_result verbose = run_tool(tool_path("tilestitch"), {"-x", "-v", "out.nc"}, dir.path);
  EXPECT_NE(verbose.out.find("Estimated peak memory resident size (k=1) : 0.1 MB\n"),
            std::string::npos)
      << verbose.out;
  EXPECT_EQ(run_tool(tool_path("tilestitch"), {"-x", "out.nc"}, dir.path).out, "1\n");
}

// The figure is taken in single precision, as users have always read it.
struct rounding_case {
  const char* label;
  std::uint64_t bytes;
  const char* terse;
  const char* verbose;
  friend void PrintTo(const rounding_case& c, std::ostream* os) { *os << c.label; }
};

class memstats_estimate_rounding : public ::testing::TestWithParam<rounding_case> {};

TEST_P(memstats_estimate_rounding, follows_single_precision) {
  const rounding_case& c = GetParam();
  estimated_maxrss = c.bytes;
  ::testing::internal::CaptureStdout();
  print_estimated_mem_footprint(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.terse);
  ::testing::internal::CaptureStdout();
  print_estimated_mem_footprint(1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            std::string("Estimated peak memory resident size (k=1) : ") + c.verbose +
                " MB\nFor estimating RSS for a different value of k, multiply above usage by k.\n");
  estimated_maxrss = 0;
}

INSTANTIATE_TEST_SUITE_P(
    figures, memstats_estimate_rounding,
    ::testing::Values(rounding_case{"slot_table_of_one_slot", 65544, "1\n", "0.1"},
                      // 2^24 + 1 bytes is rounded to 2^24 before scaling: 16, not 17.
                      rounding_case{"two_to_the_24_and_1", (1u << 24) + 1, "16\n", "16.0"},
                      rounding_case{"two_to_the_24_and_2", (1u << 24) + 2, "17\n", "16.0"},
                      rounding_case{"nothing", 0, "0\n", "0.0"},
                      rounding_case{"three_gib", 3ull << 30, "3072\n", "3072.0"}),
    ::testing::PrintToStringParamName());

}  // namespace
