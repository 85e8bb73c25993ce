// A tile is read once per block. What its first reading learnt from its
// header serves the later blocks only while the header is the same byte for
// byte, in a file of the same length: a tile rewritten between two blocks is
// described and checked afresh.

#include <gtest/gtest.h>
#include <netcdf.h>

#include <filesystem>
#include <string>

#include "common/shared_settings.h"
#include "ingest/process_file.h"
#include "join/join_state.h"
#include "sink/netcdf_sink.h"
#include "support/messages.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

namespace {

// An estimating run, which needs no output, with what the traversal keeps
// from call to call.
struct estimating_run {
  run_settings settings = {.mem_dry_run = 1};
  netcdf_sink sink;
  join_state st{settings, sink};
  set_facts c = {.append_mode = 1};
};

// Reads `path` for `block` as the only tile of the run.
int read_for_block(const std::string& path, int block, estimating_run& run) {
  return process_file(run.st, run.c, {.block = block}, path.c_str(), true).failures;
}

class later_blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ncopts = 0;  // as a run sets it: the library reports by results only
  }
};

TEST_F(later_blocks, reads_a_rewritten_header_again) {
  temp_dir dir;
  const std::string path = dir.file("t.nc");
  write_tiles(dir, {.tiles = 1, .records = 2}, {"t.nc"});
  const auto size = std::filesystem::file_size(path);
  estimating_run run;
  const set_facts& c = run.c;
  ASSERT_EQ(read_for_block(path, 0, run), 0);
  EXPECT_EQ(c.files_in_set, 1);
  EXPECT_EQ(c.block_count, 2);

  // As long as before, with another size of the set in its header.
  write_tiles(dir, {.tiles = 1, .records = 2, .files_in_set = 7}, {"t.nc"});
  ASSERT_EQ(std::filesystem::file_size(path), size);
  ASSERT_EQ(read_for_block(path, 1, run), 0);
  EXPECT_EQ(c.files_in_set, 7);
}

TEST_F(later_blocks, checks_a_tile_cut_off_since) {
  temp_dir dir;
  const std::string path = dir.file("t.nc");
  write_tiles(dir, {.tiles = 1, .records = 2}, {"t.nc"});
  estimating_run run;
  ASSERT_EQ(read_for_block(path, 0, run), 0);

  // The same header, but the last record's data ends early.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
  ::testing::internal::CaptureStderr();
  const int failures = read_for_block(path, 1, run);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, 1);
  EXPECT_NE(err.find(less_last(msg::formatted(msg::input_damaged, path.c_str(), ""), 2)),
            std::string::npos)
      << err;
}

}  // namespace
