// The record values that a block of several records holds back until its
// flush point: written there in record order, bounded, and a failed write
// fails the flush.

#include <gtest/gtest.h>
#include <netcdf.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/nc_handle.h"
#include "ingest/file_desc.h"
#include "support/messages.h"
#include "support/temp_dir.h"
#include "transfer/flush_decomp.h"

namespace {

// A classic file with an unlimited "time" and two double record variables,
// "time" and "level", written nowhere yet.
std::string make_records_file(const temp_dir& dir) {
  const std::string path = dir.file("out.nc");
  int id = -1, dim = -1, var = -1;
  EXPECT_EQ(nc_create(path.c_str(), NC_CLOBBER, &id), NC_NOERR);
  EXPECT_EQ(nc_def_dim(id, "time", NC_UNLIMITED, &dim), NC_NOERR);
  EXPECT_EQ(nc_def_var(id, "time", NC_DOUBLE, 1, &dim, &var), NC_NOERR);
  EXPECT_EQ(nc_def_var(id, "level", NC_DOUBLE, 1, &dim, &var), NC_NOERR);
  EXPECT_EQ(nc_close(id), NC_NOERR);
  return path;
}

class held_values : public ::testing::Test {
 protected:
  void SetUp() override {
    ncopts = 0;  // the library's errors are the tool's to report
    out = allocate_file_desc(true);
    std::strcpy(out->var_name[0], "time");
    std::strcpy(out->var_name[1], "level");
    out->var_count = 2;
  }
  void TearDown() override { drop_held_values(); }

  bool hold(int ncid, int v, long record, double value) {
    const long start = record, count = 1;
    return hold_record_values(ncid, v, static_cast<int>(record), 1, &start, &count,
                              reinterpret_cast<const std::byte*>(&value), sizeof value);
  }

  temp_dir dir;
  file_desc_ptr out;
};

TEST_F(held_values, are_written_at_their_records_flush) {
  nc_handle file(ncopen(make_records_file(dir).c_str(), NC_WRITE));
  ASSERT_TRUE(file.is_open());
  out->ncid = file.id;
  for (long r = 0; r < 3; ++r) {
    ASSERT_TRUE(hold(file.id, 0, r, 10.0 + static_cast<double>(r)));
    ASSERT_TRUE(hold(file.id, 1, r, 20.0 + static_cast<double>(r)));
  }
  // Nothing is in the file before the flush of its record.
  long records = -1;
  ASSERT_NE(ncinquire(file.id, nullptr, nullptr, nullptr, nullptr), -1);
  ASSERT_NE(ncdiminq(file.id, 0, nullptr, &records), -1);
  EXPECT_EQ(records, 0);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(flush_decomp(*out, r, 3, 0), 0);
  ASSERT_EQ(file.close(), 0);

  int id = -1;
  ASSERT_EQ(nc_open(dir.file("out.nc").c_str(), NC_NOWRITE, &id), NC_NOERR);
  std::array<double, 3> time{}, level{};
  EXPECT_EQ(nc_get_var_double(id, 0, time.data()), NC_NOERR);
  EXPECT_EQ(nc_get_var_double(id, 1, level.data()), NC_NOERR);
  nc_close(id);
  EXPECT_EQ(time, (std::array<double, 3>{10, 11, 12}));
  EXPECT_EQ(level, (std::array<double, 3>{20, 21, 22}));
}

TEST_F(held_values, that_fail_to_write_fail_the_flush_once_per_record) {
  make_records_file(dir);
  nc_handle file(ncopen(dir.file("out.nc").c_str(), NC_NOWRITE));
  ASSERT_TRUE(file.is_open());
  out->ncid = file.id;
  ASSERT_TRUE(hold(file.id, 0, 0, 1.0));
  ASSERT_TRUE(hold(file.id, 1, 0, 2.0));
  ASSERT_TRUE(hold(file.id, 0, 1, 3.0));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(flush_decomp(*out, 0, 2, 0), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The record's later value is not tried after the first failed write.
  // The line up to the library's reason.
  EXPECT_EQ(err.rfind(less_last(msg::formatted(msg::write_failed, "time", ""), 2), 0), 0u) << err;

  EXPECT_EQ(err.find("level"), std::string::npos) << err;
  // What was held for the record is gone; the next record's values are not.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(flush_decomp(*out, 0, 2, 0), 0);
  EXPECT_EQ(flush_decomp(*out, 1, 2, 0), 1);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(held_values, are_bounded_and_not_held_in_netcdf4_outputs) {
  nc_handle file(ncopen(make_records_file(dir).c_str(), NC_WRITE));
  ASSERT_TRUE(file.is_open());
  // Up to 4 MiB are held, their entry included; beyond it values are to be
  // written at once.
  constexpr std::size_t limit = std::size_t{4} << 20;
  const long start = 0, count = 1;
  std::vector<std::byte> big(limit);
  EXPECT_FALSE(hold_record_values(file.id, 0, 0, 1, &start, &count, big.data(), big.size()));
  while (held_value_cost(1, big.size()) > limit) big.pop_back();
  EXPECT_TRUE(hold_record_values(file.id, 0, 0, 1, &start, &count, big.data(), big.size()));
  EXPECT_EQ(held_cost(), held_value_cost(1, big.size()));
  EXPECT_FALSE(hold(file.id, 1, 0, 1.0));
  drop_held_values();
  EXPECT_EQ(held_cost(), 0u);
  EXPECT_TRUE(hold(file.id, 1, 0, 1.0));

  int id = -1, dim = -1, var = -1;
  ASSERT_EQ(nc_create(dir.file("out4.nc").c_str(), NC_NETCDF4 | NC_CLOBBER, &id), NC_NOERR);
  ASSERT_EQ(nc_def_dim(id, "time", NC_UNLIMITED, &dim), NC_NOERR);
  ASSERT_EQ(nc_def_var(id, "time", NC_DOUBLE, 1, &dim, &var), NC_NOERR);
  EXPECT_FALSE(hold(id, var, 0, 1.0));
  nc_close(id);
}

// Thousands of one-number variables cost more in entries than in values:
// the bound counts each entry, at more than 100 bytes besides its 8, and
// what a flush writes is given back.
TEST_F(held_values, count_their_entries_in_the_bound) {
  nc_handle file(ncopen(make_records_file(dir).c_str(), NC_WRITE));
  ASSERT_TRUE(file.is_open());
  long held = 0;
  while (held < (4L << 20) / 8 && hold(file.id, 0, held, 1.0)) ++held;
  EXPECT_GT(held, 0);
  EXPECT_LE(held * (8 + 100), 4L << 20) << held << " entries held";
  EXPECT_LE(held_cost(), std::size_t{4} << 20);
  EXPECT_EQ(held_cost(), static_cast<std::size_t>(held) * held_value_cost(1, sizeof(double)));
  out->ncid = file.id;
  EXPECT_EQ(flush_decomp(*out, 0, 2, 0), 0);
  EXPECT_EQ(held_cost(), static_cast<std::size_t>(held - 1) * held_value_cost(1, sizeof(double)));
}

}  // namespace
