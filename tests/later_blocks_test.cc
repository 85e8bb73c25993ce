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
#include "support/messages.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"
#include "tilestitch/run.h"

namespace {

// The counters of a run, as the traversal keeps them from call to call.
struct counters {
  int files_in_set = -1;
  int record_count = 1;
  int block_count = 1;
  int blocking_factor = 1;
};

// Reads `path` for `block` as the only tile of an estimating run, which
// needs no output.
int read_for_block(const std::string& path, int block, counters& c) {
  return process_file(path.c_str(), 1, nullptr, "out.nc", c.files_in_set, c.record_count,
                      c.block_count, c.blocking_factor, block, 0, 0, 0, 0);
}

class later_blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_run_state();
    ncopts = 0;  // as a run sets it: the library reports by results only
    mem_dry_run = 1;
  }
  void TearDown() override { reset_run_state(); }
};

TEST_F(later_blocks, reads_a_rewritten_header_again) {
  temp_dir dir;
  const std::string path = dir.file("t.nc");
  write_tiles(dir, {.tiles = 1, .records = 2}, {"t.nc"});
  const auto size = std::filesystem::file_size(path);
  counters c;
  ASSERT_EQ(read_for_block(path, 0, c), 0);
  EXPECT_EQ(c.files_in_set, 1);
  EXPECT_EQ(c.block_count, 2);

  // As long as before, with another size of the set in its header.
  write_tiles(dir, {.tiles = 1, .records = 2, .files_in_set = 7}, {"t.nc"});
  ASSERT_EQ(std::filesystem::file_size(path), size);
  ASSERT_EQ(read_for_block(path, 1, c), 0);
  EXPECT_EQ(c.files_in_set, 7);
}

TEST_F(later_blocks, checks_a_tile_cut_off_since) {
  temp_dir dir;
  const std::string path = dir.file("t.nc");
  write_tiles(dir, {.tiles = 1, .records = 2}, {"t.nc"});
  counters c;
  ASSERT_EQ(read_for_block(path, 0, c), 0);

  // The same header, but the last record's data ends early.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
  ::testing::internal::CaptureStderr();
  const int failures = read_for_block(path, 1, c);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, 1);
  EXPECT_NE(err.find(less_last(msg::formatted(msg::input_damaged, path.c_str(), ""), 2)),
            std::string::npos)
      << err;
}

}  // namespace
