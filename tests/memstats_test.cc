// Memory statistics (-M) and the peak-memory estimate (-x): which lines appear
// on which stream under which options, and the estimate's arithmetic.

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "memstats/memstats.h"
#include "support/nc_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "tilestitch/exit_status.h"

namespace {

// Two tiles along x of a float field (time, y, x) and a static int field
// (y, x), 3 records: full domain 4 x 6, so one record of temp is 96 bytes and
// static is 96 bytes.
void write_tiles(const temp_dir& dir, const std::string& base, int records = 3) {
  for (int t = 0; t < 2; ++t) {
    fx_file f;
    f.dims = {{"time", records, true}, {"y", 4}, {"x", 3}};
    f.gatts = {{"NumFilesInSet", NC_INT, {2}}};
    fx_var time{"time", NC_DOUBLE, {"time"}};
    for (int r = 0; r < records; ++r) time.values.push_back(r);
    fx_var x{
        "x", NC_FLOAT, {"x"}, {{"domain_decomposition", NC_INT, {1, 6, 1.0 + 3 * t, 3.0 + 3 * t}}}};
    x.values = {1.0 + 3 * t, 2.0 + 3 * t, 3.0 + 3 * t};
    fx_var temp{"temp", NC_FLOAT, {"time", "y", "x"}};
    temp.values.assign(static_cast<std::size_t>(records) * 12, 1.5 + t);
    fx_var field{"static", NC_INT, {"y", "x"}};
    field.values.assign(12, 7 + t);
    f.vars = {time, x, temp, field};
    write_fixture(dir.file(base + ".000" + std::to_string(t)), f);
  }
}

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
  std::vector<std::string> options;
  int samples;       // stdout
  int tables;        // stderr
  int full_domain;   // stdout
  int per_record;    // stdout
  int end_of_block;  // stdout
};

class MemoryLines : public ::testing::TestWithParam<line_case> {};

TEST_P(MemoryLines, AppearOnlyUnderTheirOptions) {
  const line_case& c = GetParam();
  temp_dir dir;
  write_tiles(dir, "out.nc");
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
// block, static and x in block 0 only, all by the first file's call.
INSTANTIATE_TEST_SUITE_P(Options, MemoryLines,
                         ::testing::Values(line_case{{}, 0, 0, 0, 0, 0},
                                           line_case{{"-M"}, 6, 1, 0, 0, 0},
                                           line_case{{"-v"}, 0, 1, 0, 0, 0},
                                           line_case{{"-M", "-v"}, 6, 1, 5, 3, 3},
                                           line_case{{"-x", "-M", "-v"}, 2, 1, 4, 0, 0},
                                           line_case{{"-x", "-M"}, 2, 1, 0, 0, 0}));

TEST(MemoryLines, SampleLinesReportThePeakAndItsGrowth) {
  temp_dir dir;
  write_tiles(dir, "out.nc");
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

TEST(MemoryLines, PerRecordLineCountsTheBuffersThatCallCreated) {
  temp_dir dir;
  write_tiles(dir, "out.nc");
  const run_result r =
      run_tool(tool_path("tilestitch"), {"-M", "-v", "-k", "3", "out.nc"}, dir.path);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  // One block of 3 records; the first file creates every buffer: at r=0 temp
  // (96 bytes), x (24) and static (48): 168 bytes, 0 KB rounded down.
  EXPECT_NE(r.out.find("  mem alloc for r=0, infile=out.nc.0000 is 0 KB\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  mem alloc for r=2, infile=out.nc.0000 is 0 KB\n"), std::string::npos);
  EXPECT_EQ(r.out.find("infile=out.nc.0001"), std::string::npos) << r.out;
  // The end-of-block line follows the block's last file.
  EXPECT_LT(r.out.find("processing \"out.nc.0001\""), r.out.find(end_of_block_line));
  EXPECT_EQ(count_lines(r.out, end_of_block_line), 1);
}

TEST(Estimate, CountsTheSlotTableAndOneRecordOfEveryVariable) {
  temp_dir dir;
  write_tiles(dir, "out.nc");
  // 65544 + time 8 + x 24 + temp 96 + static 96 = 65768 bytes: 0.0627 MB.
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

TEST(Estimate, IgnoresTheBlockingFactorAndSaysSo) {
  temp_dir dir;
  write_tiles(dir, "out.nc");
  const run_result k10 = run_tool(tool_path("tilestitch"), {"-x", "-k", "10", "out.nc"}, dir.path);
  EXPECT_EQ(k10.status, STATUS_OK);
  EXPECT_EQ(k10.err,
            "-x is set, so blocking factor will be set to 1. The -k option will be ignored.\n");
  EXPECT_EQ(k10.out, "1\n");
  const run_result k1 = run_tool(tool_path("tilestitch"), {"-k", "1", "-x", "out.nc"}, dir.path);
  EXPECT_EQ(k1.err, "");
}

TEST(Estimate, LeavesAnExistingOutputAlone) {
  temp_dir dir;
  write_tiles(dir, "out.nc");
  write_tiles(dir, "other");
  const std::string before = read_file_bytes(dir.file("other.0000"));
  // The output name is an existing file: the run neither stops nor touches it.
  const run_result r = run_tool(tool_path("tilestitch"),
                                {"-x", "other.0000", "out.nc.0000", "out.nc.0001"}, dir.path);
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(read_file_bytes(dir.file("other.0000")), before);
}

TEST(Estimate, OfTheSlotTableAloneIsOneTenthOfAMegabyte) {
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
  std::uint64_t bytes;
  const char* terse;
  const char* verbose;
};

class EstimateRounding : public ::testing::TestWithParam<rounding_case> {};

TEST_P(EstimateRounding, FollowsSinglePrecision) {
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
    Figures, EstimateRounding,
    ::testing::Values(rounding_case{65544, "1\n", "0.1"},
                      // 2^24 + 1 bytes is rounded to 2^24 before scaling: 16, not 17.
                      rounding_case{(1u << 24) + 1, "16\n", "16.0"},
                      rounding_case{(1u << 24) + 2, "17\n", "16.0"}, rounding_case{0, "0\n", "0.0"},
                      rounding_case{3ull << 30, "3072\n", "3072.0"}));

}  // namespace
