// Memory statistics (-M) and the peak-memory estimate (-x): which lines appear
// on which stream under which options, and the estimate's arithmetic.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/nc_handle.h"
#include "ingest/file_desc.h"
#include "ingest/input_chunks.h"
#include "memstats/memstats.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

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

// The patterns of the memory lines.
const std::string sample_line = pattern_of(msg::memory_line, {"[0-9]+", "-?[0-9]+", "[0-9]+"});
const std::string table_line = pattern_of(msg::pointer_array_note, {"65544"});
const std::string full_domain_line = pattern_of(msg::allocating_full_domain, {"[0-9]+", "\\w+"});
const std::string per_record_line =
    pattern_of(msg::record_memory_note, {"[0-9]+", "[^ ]+", "[0-9]+"});
const std::string end_of_block_line = without_newline(msg::freeing_block);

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
  const std::regex re(pattern_of(msg::memory_line, {"([0-9]+)", "(-?[0-9]+)", "([0-9]+)"}));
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
  EXPECT_NE(r.out.find(msg::formatted(msg::record_memory_note, 0, "out.nc.0000", 0UL)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(msg::formatted(msg::record_memory_note, 2, "out.nc.0000", 0UL)),
            std::string::npos);
  EXPECT_EQ(r.out.find("infile=out.nc.0001"), std::string::npos) << r.out;
  // The end-of-block line follows the block's last file.
  EXPECT_LT(r.out.find(without_newline(msg::formatted(msg::processing_input, "out.nc.0001"))),
            r.out.find(end_of_block_line));
  EXPECT_EQ(count_lines(r.out, end_of_block_line), 1);
}

TEST(memstats_estimate, counts_the_slot_table_and_one_record_of_every_variable) {
  temp_dir dir;
  write_set(dir, memory_set, "out.nc");
  // 65544 + time 8 (and 168 for the entry that holds it) + x 48 + temp 96 +
  // stat 96 = 65960 bytes: 0.0629 MB.
  const run_result verbose = run_tool(tool_path("tilestitch"), {"-x", "-v", "out.nc"}, dir.path);
  EXPECT_EQ(verbose.status, STATUS_OK);
  EXPECT_EQ(verbose.out, msg::estimate_only + block_line(0) + going_unknown("out.nc.0000") +
                             going(1, "out.nc.0001") + msg::formatted(msg::peak_estimate, 0.1) +
                             msg::peak_estimate_scaling);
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
  EXPECT_EQ(k10.err, msg::estimate_ignores_k);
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

// A join that no input can make has no estimate: the run fails as the join
// would, and names nothing to remove.
TEST(memstats_estimate, of_inputs_that_cannot_be_read_fails) {
  temp_dir dir;
  for (const char* name : {"g.0000", "g.0001"}) {
    std::ofstream junk(dir.file(name));
    junk << "junk\n";
  }
  const run_result r =
      run_tool(tool_path("tilestitch"), {"-x", "o.nc", "g.0000", "g.0001"}, dir.path);
  EXPECT_EQ(r.status, STATUS_FAILURE);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(std::string("\n") + msg::nothing_joined)) << r.err;

  EXPECT_FALSE(std::filesystem::exists(dir.file("o.nc")));
}

TEST(memstats_estimate, of_the_slot_table_alone_is_one_tenth_of_a_megabyte) {
  temp_dir dir;
  fx_file empty;
  empty.gatts = {{"NumFilesInSet", NC_INT, {1}}};
  write_fixture(dir.file("out.nc.0000"), empty);
  const run_result verbose = run_tool(tool_path("tilestitch"), {"-x", "-v", "out.nc"}, dir.path);
  EXPECT_NE(verbose.out.find(msg::formatted(msg::peak_estimate, 0.1)), std::string::npos)
      << verbose.out;
  EXPECT_EQ(run_tool(tool_path("tilestitch"), {"-x", "out.nc"}, dir.path).out, "1\n");
}

// A record variable that is not decomposed is held until the flush point of
// its block, in an entry that costs more than one number: the estimate of
// 3000 of them counts more than 100 bytes each besides their values, and
// less than 400.
TEST(memstats_estimate, counts_the_entries_of_held_values) {
  const auto estimate = [](int extra_vars) {
    temp_dir dir;
    for (int t = 0; t < memory_set.tiles; ++t) {
      fx_file f = tile_file(memory_set, t);
      for (int v = 0; v < extra_vars; ++v)
        f.vars.push_back({"v" + std::to_string(v), NC_FLOAT, {"time"}, {}, {1, 2, 3}});
      write_fixture(dir.file(numbered_name("out.nc", 4, t)), f);
    }
    const run_result r = run_tool(tool_path("tilestitch"), {"-x", "-v", "out.nc"}, dir.path);
    const std::string key = head_of(msg::peak_estimate);
    const std::size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << r.out << r.err;
    return at == std::string::npos ? -1.0 : std::strtod(r.out.c_str() + at + key.size(), nullptr);
  };
  const double grown = estimate(3000) - estimate(0);
  // Both figures are printed to 0.1 MB.
  EXPECT_GE(grown, 3000 * (4 + 100) / 1048576.0 - 0.1);
  EXPECT_LE(grown, 3000 * (4 + 400) / 1048576.0 + 0.1);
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
  const mem_counters counted{.estimated_maxrss = c.bytes};
  ::testing::internal::CaptureStdout();
  print_estimated_mem_footprint(counted, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.terse);
  ::testing::internal::CaptureStdout();
  print_estimated_mem_footprint(counted, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), head_of(msg::peak_estimate) + c.verbose +
                                                          tail_of(msg::peak_estimate) + "\n" +
                                                          msg::peak_estimate_scaling);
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

// ---------------------------------------------------------------------------
// The reading of netCDF-4 tiles: the library's open file, the buffers of a
// filtered chunk, the chunks that stay cached.

// time(time), field(time, y, x) and wide(time, y, x) deflated in chunks of one
// record, series(time, x) in chunks of two records, mask(y, x) deflated.
fx_file chunked_tile(int format, int deflate) {
  fx_file f;
  f.format = format;
  f.dims = {{"time", 0, true}, {"y", 6}, {"x", 10}};
  f.vars = {{"time", NC_DOUBLE, {"time"}, {}, {}, {}, {1}, 0},
            {"field", NC_FLOAT, {"time", "y", "x"}, {}, {}, {}, {1, 3, 5}, deflate},
            {"wide", NC_DOUBLE, {"time", "y", "x"}, {}, {}, {}, {1, 6, 10}, deflate},
            {"series", NC_INT, {"time", "x"}, {}, {}, {}, {2, 4}, 0},
            {"mask", NC_SHORT, {"y", "x"}, {}, {}, {}, {3, 10}, deflate}};
  if (format != NC_FORMAT_NETCDF4_CLASSIC)
    for (fx_var& v : f.vars) v.chunks.clear();
  return f;
}

// The record of chunked_tile as the reading describes it.
file_desc_ptr chunked_tile_desc(int ncid) {
  file_desc_ptr fd = allocate_file_desc(false);
  fd->ncid = ncid;
  fd->dim_count = 3;
  fd->rec_dim = 0;
  const long sizes[] = {0, 6, 10};
  for (int d = 0; d < 3; ++d) fd->dim_size[d] = sizes[d];
  fd->var_count = 5;
  const nc_type types[] = {NC_DOUBLE, NC_FLOAT, NC_DOUBLE, NC_INT, NC_SHORT};
  const std::vector<std::vector<int>> dims = {{0}, {0, 1, 2}, {0, 1, 2}, {0, 2}, {1, 2}};
  for (int v = 0; v < 5; ++v) {
    fd->var_id[v] = v;
    fd->var_type[v] = types[v];
    fd->var_rank[v] = static_cast<int>(dims[v].size());
    for (std::size_t i = 0; i < dims[v].size(); ++i) fd->var_dims[v][i] = dims[v][i];
  }
  return fd;
}

struct reading_case {
  const char* label;
  int format;
  int deflate;
  int threads;  // decoding deflated pieces itself on them; 0: the library
  std::uint64_t bytes;
  friend void PrintTo(const reading_case& c, std::ostream* os) { *os << c.label; }
};

class reading_memory_of : public ::testing::TestWithParam<reading_case> {};

TEST_P(reading_memory_of, counts_the_open_file_the_filtered_chunk_and_the_cached_record) {
  const reading_case& c = GetParam();
  temp_dir dir;
  write_fixture(dir.file("tile.nc"), chunked_tile(c.format, c.deflate));
  nc_id nc;
  ASSERT_EQ(nc_open(dir.file("tile.nc").c_str(), NC_NOWRITE, &nc.id), NC_NOERR);
  const file_desc_ptr fd = chunked_tile_desc(nc.id);
  ASSERT_TRUE(fd);
  EXPECT_EQ(reading_memory(nc.id, *fd, c.threads), c.bytes);
}

// The open netCDF-4 file: 2 MiB. The largest filtered chunk is wide's,
// 6 x 10 doubles = 480 bytes, held four times over; series' chunks of two
// records take 2 x 4 ints = 32 bytes, and one record touches 10 / 4, so 3, of
// them, which stay cached: 96 bytes. Decoded here, the largest piece is
// wide's too (one chunk, 480 bytes): three pieces, two chunks for each of
// the window's but one (1 at one thread, 3 a thread above) and two a
// thread, and a job of 256 bytes for each chunk of the window's but one and
// of the piece of most chunks (field's 4).
INSTANTIATE_TEST_SUITE_P(
    tiles, reading_memory_of,
    ::testing::Values(
        reading_case{"deflated", NC_FORMAT_NETCDF4_CLASSIC, 1, 0, (2u << 20) + 4 * 480 + 96},
        reading_case{"deflated_on_1_thread", NC_FORMAT_NETCDF4_CLASSIC, 1, 1,
                     (2u << 20) + 4 * 480 + 96 + (3 + 0 + 2) * 480 + 4 * 256},
        reading_case{"deflated_on_4_threads", NC_FORMAT_NETCDF4_CLASSIC, 1, 4,
                     (2u << 20) + 4 * 480 + 96 + (3 + 2 * 11 + 2 * 4) * 480 + (11 + 4) * 256},
        reading_case{"chunked_only", NC_FORMAT_NETCDF4_CLASSIC, 0, 4, (2u << 20) + 96},
        reading_case{"classic", NC_FORMAT_64BIT_OFFSET, 0, 4, 0}),
    ::testing::PrintToStringParamName());

// The estimate of -x -v in MB, or -1 when the run printed none.
double estimate_mb(const temp_dir& dir, std::vector<std::string> options) {
  options.insert(options.begin(), {"-x", "-v"});
  options.push_back("out.nc");
  const run_result r = run_tool(tool_path("tilestitch"), options, dir.path);
  const std::string key = head_of(msg::peak_estimate);
  const std::size_t at = r.out.find(key);
  if (r.status != STATUS_OK || at == std::string::npos) return -1;
  return std::strtod(r.out.c_str() + at + key.size(), nullptr);
}

// Two tiles of 256 x 256 floats, one record: full domain 256 x 512.
const tile_set wide_set{.tiles = 2, .piece = 256, .records = 1, .rows = 256};

// Writes wide_set as out.nc.NNNN in `format`; in a netCDF-4 one every tile's
// temp is one chunk of 256 KiB, deflated at `deflate`.
void write_wide_set(const temp_dir& dir, int format, int deflate) {
  for (int t = 0; t < wide_set.tiles; ++t) {
    fx_file tile = tile_file(wide_set, t);
    tile.format = format;
    if (format == NC_FORMAT_NETCDF4_CLASSIC) {
      for (fx_var& v : tile.vars) {
        // One record of a 256 x 256 tile, or the whole of x.
        v.chunks.assign(v.dims.size(), 256);
        if (v.dims.front() == "time") v.chunks.front() = 1;
        v.deflate = deflate;
      }
    }
    write_fixture(dir.file(numbered_name("out.nc", 4, t)), tile);
  }
}

struct estimate_case {
  const char* label;
  int format;
  int deflate;
  std::vector<std::string> options;
  double added_mb;  // over the 64-bit offset tiles joined without options
  friend void PrintTo(const estimate_case& c, std::ostream* os) { *os << c.label; }
};

class estimate_adds : public ::testing::TestWithParam<estimate_case> {};

TEST_P(estimate_adds, what_storing_and_reading_take) {
  const estimate_case& c = GetParam();
  temp_dir plain;
  write_wide_set(plain, NC_FORMAT_64BIT_OFFSET, 0);
  const double base = estimate_mb(plain, {});
  ASSERT_GT(base, 0);
  temp_dir dir;
  write_wide_set(dir, c.format, c.deflate);
  const double estimate = estimate_mb(dir, c.options);
  ASSERT_GT(estimate, 0);
  // Both figures are printed to 0.1 MB.
  EXPECT_NEAR(estimate - base, c.added_mb, 0.1 + 1e-6);
}

// Storing with -d at -j 1: the output's temp chunk, one record of 256 x 512
// floats (512 KiB), gathered, shuffled and compressed, the larger
// compressor's 264 KiB, and time's chunk of 512 records (4 KiB), cached. At
// -j 4: 12 compressed chunks in flight and two a thread, and four level-1
// compressors of 201 KiB. Reading a deflated tile: the open file (2 MiB) and
// four times its one chunk of 256 KiB for the library; read ahead here, three
// pieces of one chunk and two chunks a thread (-j 1: 5 chunks; -j 4: 3 + 2 x
// 11 + 2 x 4 = 33 chunks); without compression the open file alone.
const double STORING_MB = (3 * 512 + 264 + 4) / 1024.0;
const double STORING_4_MB = ((12 + 2 * 4) * 512 + 4 * 201 + 4) / 1024.0;
const double READING_MB = 2.0 + (4 + 5) * 256 / 1024.0;
const double READING_4_MB = 2.0 + (4 + 33) * 256 / 1024.0;
INSTANTIATE_TEST_SUITE_P(
    sets, estimate_adds,
    ::testing::Values(
        estimate_case{"classic_tiles_deflated_output",
                      NC_FORMAT_64BIT_OFFSET,
                      0,
                      {"-d", "1", "-j", "1"},
                      STORING_MB},
        estimate_case{"classic_tiles_deflated_output_on_4_threads",
                      NC_FORMAT_64BIT_OFFSET,
                      0,
                      {"-d", "1", "-j", "4"},
                      STORING_4_MB},
        estimate_case{"chunked_tiles", NC_FORMAT_NETCDF4_CLASSIC, 0, {}, 2.0},
        estimate_case{"deflated_tiles", NC_FORMAT_NETCDF4_CLASSIC, 1, {"-j", "1"}, READING_MB},
        estimate_case{
            "deflated_tiles_on_4_threads", NC_FORMAT_NETCDF4_CLASSIC, 1, {"-j", "4"}, READING_4_MB},
        estimate_case{"deflated_tiles_deflated_output",
                      NC_FORMAT_NETCDF4_CLASSIC,
                      1,
                      {"-d", "1", "-j", "1"},
                      READING_MB + STORING_MB}),
    ::testing::PrintToStringParamName());

}  // namespace
