// The compressing sink: a new netCDF-4 output deflated with -d has the
// chunks of its decomposed records shuffled and compressed by the sink, on
// threads from -j 2 on, and written through HDF5 beside the library.

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/settings.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"
#include "support/tmpfs_mount.h"
#include "tilestitch/run.h"
#include "transfer/assembly_buffer.h"

namespace {

// Runs tilestitch in `dir` at `threads` (-j).
run_result join_here(const temp_dir& dir, std::vector<std::string> args, int threads) {
  args.insert(args.begin(), {"-j", std::to_string(threads)});
  return stitch(dir, args);
}

std::vector<std::string> with_set(std::vector<std::string> options, const std::string& out,
                                  const std::vector<std::string>& names) {
  options.push_back(out);
  options.insert(options.end(), names.begin(), names.end());
  return options;
}

struct filters {
  int shuffle = -1;
  int deflate = -1;
  int level = -1;
};

filters filters_of(const std::string& path, const char* var) {
  filters f;
  int ncid = -1;
  int v = -1;
  if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return f;
  if (nc_inq_varid(ncid, var, &v) == NC_NOERR)
    nc_inq_var_deflate(ncid, v, &f.shuffle, &f.deflate, &f.level);
  nc_close(ncid);
  return f;
}

const std::vector<const char*> every_var = {"time", "x", "temp", "stat"};

struct deflate_case {
  const char* label;
  tile_set set;
  std::vector<std::string> options;  // -d and the rest
  int level;
  friend void PrintTo(const deflate_case& c, std::ostream* os) { *os << c.label; }
};

// 4 tiles of 7 columns, 41 rows: a record of temp is 4592 bytes, one chunk.
// With -c 1000 its chunks are 7 rows of 28 columns, the last only 6 rows.
const tile_set fields{.tiles = 4, .piece = 7, .records = 3, .rows = 41, .stat = true};
const tile_set five_records{.tiles = 4, .piece = 7, .records = 5, .rows = 41, .stat = true};

class deflate_join : public ::testing::TestWithParam<deflate_case> {};

TEST_P(deflate_join, same_file_at_every_thread_count_and_the_library_values) {
  const deflate_case& c = GetParam();
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, c.set);
  ASSERT_EQ(join_here(dir, with_set({"-n4"}, "plain.nc", names), 1).status, STATUS_OK);
  ASSERT_EQ(join_here(dir, with_set(c.options, "out.nc", names), 8).status, STATUS_OK);
  // The file names itself in an attribute: every join writes "out.nc".
  for (const int threads : {1, 2}) {
    temp_dir other;
    const run_result r =
        join_here(other, with_set(c.options, "out.nc", write_set(other, c.set)), threads);
    ASSERT_EQ(r.status, STATUS_OK) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file_bytes(other.file("out.nc")) == read_file_bytes(dir.file("out.nc")))
        << "-j " << threads << " and -j 8 differ";
  }
  const std::string out = dir.file("out.nc");
  expect_joined(out, c.set);
  for (const char* var : every_var)
    EXPECT_EQ(read_var_bytes(out, var), read_var_bytes(dir.file("plain.nc"), var)) << var;
  for (const char* var : {"temp", "stat"}) {
    const filters f = filters_of(out, var);
    EXPECT_EQ(f.shuffle, 1) << var;
    EXPECT_EQ(f.deflate, 1) << var;
    EXPECT_EQ(f.level, c.level) << var;
  }
  // ncdump reads it as the library's file.
  const run_result dumped = run_tool("/usr/bin/ncdump", {out}, dir.path);
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_NE(dumped.out.find("temp ="), std::string::npos);
  if (std::filesystem::exists("/usr/bin/h5dump")) {
    const run_result h5 = run_tool("/usr/bin/h5dump", {"-p", "-H", "-d", "temp", out}, dir.path);
    const std::size_t shuffle = h5.out.find("PREPROCESSING SHUFFLE");
    const std::size_t deflate =
        h5.out.find("COMPRESSION DEFLATE { LEVEL " + std::to_string(c.level) + " }");
    EXPECT_NE(shuffle, std::string::npos) << h5.out;
    EXPECT_NE(deflate, std::string::npos) << h5.out;
    EXPECT_LT(shuffle, deflate) << h5.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    outputs, deflate_join,
    ::testing::Values(
        deflate_case{"one_chunk_a_record", fields, {"-d", "1"}, 1},
        deflate_case{"edge_chunks", fields, {"-d", "1", "-c", "1000"}, 1},
        deflate_case{"level_5_edge_chunks", fields, {"-d", "5", "-c", "1000"}, 5},
        deflate_case{"blocks_of_two", five_records, {"-d", "1", "-k", "2"}, 1},
        deflate_case{"blocks_and_edges", five_records, {"-d", "5", "-k", "2", "-c", "1000"}, 5}),
    [](const ::testing::TestParamInfo<deflate_case>& info) { return info.param.label; });

// -v: the decomposed record variable goes through the sink, the others
// through the library; the pool has as many threads as a record has chunks
// to share, at most -j's (temp's record is one chunk, or six with -c 1000),
// and -M tells it and its chunks in flight.
struct paths_case {
  const char* label;
  std::vector<std::string> options;
  int threads;  // -j
  int used;     // in the -v line
  friend void PrintTo(const paths_case& c, std::ostream* os) { *os << c.label; }
};

class deflate_join_paths : public ::testing::TestWithParam<paths_case> {};

TEST_P(deflate_join_paths, tells_each_variables_path) {
  const paths_case& c = GetParam();
  temp_dir dir;
  std::vector<std::string> options = {"-v", "-d", "1"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  const run_result r =
      join_here(dir, with_set(options, "out.nc", write_set(dir, fields)), c.threads);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_NE(r.out.find(msg::formatted(msg::chunks_encoded_note, "temp", c.used)), std::string::npos)
      << r.out;
  for (const char* var : {"time", "x", "stat"})
    EXPECT_NE(r.out.find(msg::formatted(msg::chunks_through_library_note, var)), std::string::npos)
        << var << "\n"
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(threads, deflate_join_paths,
                         ::testing::Values(paths_case{"six_chunks_on_4", {"-c", "1000"}, 4, 4},
                                           paths_case{"six_chunks_on_8", {"-c", "1000"}, 8, 6},
                                           paths_case{"one_chunk_on_4", {}, 4, 1}),
                         ::testing::PrintToStringParamName());

// The serial tool adds records to the file afterwards, through the library.
TEST(deflate_join_append, the_serial_tool_adds_records) {
  temp_dir dir;
  temp_dir later;
  temp_dir fresh;
  const std::vector<std::string> names = write_set(dir, fields);
  ASSERT_EQ(join_here(dir, with_set({"-d", "1"}, "out.nc", names), 8).status, STATUS_OK);
  const std::vector<std::string> more = write_set(later, five_records);
  std::filesystem::copy_file(dir.file("out.nc"), later.file("out.nc"));
  const run_result appended = stitch(later, with_set({"-a"}, "out.nc", more));
  ASSERT_EQ(appended.status, STATUS_OK) << appended.err;
  ASSERT_EQ(stitch(fresh, with_set({"-n4"}, "out.nc", write_set(fresh, five_records))).status,
            STATUS_OK);
  expect_joined(later.file("out.nc"), five_records);
  for (const char* var : every_var)
    EXPECT_EQ(read_var_bytes(later.file("out.nc"), var), read_var_bytes(fresh.file("out.nc"), var))
        << var;
}

// The output's file system fills up while the chunks are written: the
// write failure of the variable, the incomplete output and status 1, as the
// library's path ends.
class deflate_join_full : public ::testing::TestWithParam<int> {};

TEST_P(deflate_join_full, fails_as_the_serial_tool_does) {
  temp_dir dir;
  const tmpfs_mount small(dir.path / "small", "size=32k");
  if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.error);
  // 4 records of 800 KB do not fit, compressed or not.
  const tile_set set{.tiles = 4, .piece = 500, .records = 4, .rows = 100};
  const std::vector<std::string> names = write_set(dir, set);
  const run_result r = join_here(dir, with_set({"-d", "1"}, "small/out.nc", names), GetParam());
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("^" + head_of(msg::write_failed) +
                        "temp\"'s values! \\(No space left on device\\)\n(.|\n)*" +
                        literal(msg::output_incomplete) + "$")))
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(threads, deflate_join_full, ::testing::Values(1, 2, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "on_" + std::to_string(info.param);
                         });

// A thread of -j that cannot start (two threads' stacks, each as large as
// the stack limit, do not fit the address space): the message, status 1
// and no output, whether the compressing sink or the reading of deflated
// tiles starts the pool.
struct unstarted_case {
  const char* label;
  int tile_deflate;  // the tiles: netCDF-4 classic deflated at this level; 0: 64-bit offset
  std::vector<std::string> options;
  friend void PrintTo(const unstarted_case& c, std::ostream* os) { *os << c.label; }
};

class threads_not_started : public ::testing::TestWithParam<unstarted_case> {};

TEST_P(threads_not_started, end_the_run_with_no_output) {
  if (std::getenv("TILESTITCH_TEST_WRAPPER") || TILESTITCH_UNDER_SANITIZER)
    GTEST_SKIP() << "a wrapper or a sanitizer needs more address space than the limit leaves";
  const unstarted_case& c = GetParam();
  temp_dir dir;
  std::vector<std::string> names;
  for (int t = 0; t < fields.tiles; ++t) {
    fx_file tile = tile_file(fields, t);
    if (c.tile_deflate != 0) {
      tile.format = NC_FORMAT_NETCDF4_CLASSIC;
      for (fx_var& v : tile.vars) v.deflate = c.tile_deflate;
    }
    names.push_back(numbered_name("out.nc", 4, t));
    write_fixture(dir.file(names.back()), tile);
  }
  run_limits limits;
  limits.stack_bytes = 2LL << 30;
  limits.as_bytes = 3LL << 30;
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-j", "4", "out.nc"});
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path, limits);
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_EQ(r.err.rfind(head_of(msg::threads_not_started), 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.nc")));
}

INSTANTIATE_TEST_SUITE_P(
    pools, threads_not_started,
    ::testing::Values(unstarted_case{"compressing_sink", 0, {"-d", "1", "-c", "1000"}},
                      unstarted_case{"reading_deflated_tiles", 1, {"-n4", "-k", "0"}}),
    ::testing::PrintToStringParamName());

}  // namespace
