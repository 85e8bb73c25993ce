// Everything a run keeps lives in its join state, which the run drops at its
// end: a second run in the same process (the fuzz target makes thousands)
// must join exactly as a fresh process does, whatever the first one settled,
// refused, estimated or stored.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/nc_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"
#include "tilestitch/run.h"

namespace {

struct one_run {
  tile_set set;
  std::vector<std::string> options;
  bool damaged_second_tile = false;  // cut to its first 40 bytes
};

struct second_run_case {
  const char* label;
  one_run first;
  one_run second;
  friend void PrintTo(const second_run_case& c, std::ostream* os) { *os << c.label; }
};

// Writes the run's tiles into `dir`; the arguments after the program's name.
std::vector<std::string> prepare(const temp_dir& dir, const one_run& run) {
  const std::vector<std::string> names = write_set(dir, run.set);
  if (run.damaged_second_tile) std::filesystem::resize_file(dir.file(names[1]), 40);
  std::vector<std::string> args = run.options;
  args.push_back("out.nc");
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

// Runs tilestitch in this process, in `dir`, as main would.
run_result run_here(const temp_dir& dir, const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"tilestitch"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const run_end end = run_tilestitch(static_cast<int>(argv.size()), argv.data());
  std::fflush(nullptr);
  run_result r;
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  r.status = end.status;
  std::filesystem::current_path(before);
  return r;
}

class join_state_second_run : public ::testing::TestWithParam<second_run_case> {};

TEST_P(join_state_second_run, joins_as_a_fresh_process_does) {
  const second_run_case& c = GetParam();
  temp_dir first, second, fresh;
  run_here(first, prepare(first, c.first));
  const run_result here = run_here(second, prepare(second, c.second));
  const run_result alone = stitch(fresh, prepare(fresh, c.second));
  EXPECT_EQ(here.status, alone.status) << here.err;
  EXPECT_EQ(here.out, alone.out);
  EXPECT_EQ(here.err, alone.err);
  const bool joined = std::filesystem::exists(fresh.file("out.nc"));
  ASSERT_EQ(std::filesystem::exists(second.file("out.nc")), joined);
  if (joined) {
    EXPECT_TRUE(read_file_bytes(second.file("out.nc")) == read_file_bytes(fresh.file("out.nc")))
        << "the outputs differ";
  }
}

INSTANTIATE_TEST_SUITE_P(after, join_state_second_run,
                         ::testing::Values(
                             // The record count, the blocks and the slot table are the first run's.
                             second_run_case{"a_join_of_other_records",
                                             {{.tiles = 2, .records = 4}, {"-k", "2"}},
                                             {{.tiles = 3, .records = 3}, {"-k", "3", "-v"}}},
                             second_run_case{"a_set_without_records",
                                             {{.tiles = 2, .records = 0, .rows = 2, .stat = true}},
                                             {{.tiles = 2, .records = 2}}},
                             // An estimate writes nothing, nor memory statistics: the next run
                             // must write the output, and no statistics.
                             second_run_case{"an_estimate",
                                             {{.tiles = 2, .records = 2}, {"-x", "-M", "-v"}},
                                             {{.tiles = 2, .records = 2}, {"-v"}}},
                             // The storage of a compressed netCDF-4 output is the first run's only.
                             second_run_case{"a_compressed_output",
                                             {{.tiles = 2, .records = 2}, {"-d", "1"}},
                                             {{.tiles = 2, .records = 2}}},
                             second_run_case{"a_full_netcdf4_output",
                                             {{.tiles = 2, .records = 2}, {"-nc4"}},
                                             {{.tiles = 2, .records = 2}, {"-64", "-k", "2"}}},
                             // What the first run refused or warned of is not the second's.
                             second_run_case{"a_refused_tile",
                                             {{.tiles = 3, .records = 2}, {"-f"}, true},
                                             {{.tiles = 3, .records = 2}}},
                             second_run_case{"a_set_of_another_size",
                                             {{.tiles = 2, .records = 2, .files_in_set = 5}},
                                             {{.tiles = 3, .records = 2}, {"-W"}}},
                             // Holes and overlaps are counted run by run.
                             second_run_case{"a_join_with_holes",
                                             {{.tiles = 3, .records = 2}, {"-f"}, true},
                                             {{.tiles = 2, .records = 2, .offset = 1}, {"-W"}}}),
                         ::testing::PrintToStringParamName());

}  // namespace
