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
#include "join/join_state.h"
#include "sink/netcdf_sink.h"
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

// The values come through the sink of tilestitch, as those of a record of a
// block of several records do.
class held_values : public ::testing::Test {
 protected:
  void SetUp() override {
    ncopts = 0;  // the library's errors are the tool's to report
    sink.out.record = allocate_file_desc(true);
    out = sink.out.record.get();
    std::strcpy(out->var_name[0], "time");
    std::strcpy(out->var_name[1], "level");
    out->var_rank[0] = out->var_rank[1] = 1;
    out->var_count = 2;
  }

  // Whether the sink held the value rather than writing it at once.
  bool hold(int ncid, int v, long record, double value) {
    out->ncid = ncid;
    const long start = record, count = 1;
    const std::size_t before = sink.held.entries.size();
    ::testing::internal::CaptureStderr();
    const outcome put =
        sink.put_values(st, v, static_cast<int>(record), &start, &count,
                        reinterpret_cast<const std::byte*>(&value), sizeof value, true);
    ::testing::internal::GetCapturedStderr();
    return !put.failed_any() && sink.held.entries.size() == before + 1;
  }

  int flush(int record, int blocking_factor) {
    return flush_decomp(st, record, blocking_factor).failures;
  }

  temp_dir dir;
  run_settings settings;
  netcdf_sink sink;
  join_state st{settings, sink};
  file_desc* out = nullptr;
};

TEST_F(held_values, are_written_at_their_records_flush) {
  nc_handle file(ncopen(make_records_file(dir).c_str(), NC_WRITE));
  ASSERT_TRUE(file.is_open());
  for (long r = 0; r < 3; ++r) {
    ASSERT_TRUE(hold(file.id, 0, r, 10.0 + static_cast<double>(r)));
    ASSERT_TRUE(hold(file.id, 1, r, 20.0 + static_cast<double>(r)));
  }
  // Nothing is in the file before the flush of its record.
  long records = -1;
  ASSERT_NE(ncinquire(file.id, nullptr, nullptr, nullptr, nullptr), -1);
  ASSERT_NE(ncdiminq(file.id, 0, nullptr, &records), -1);
  EXPECT_EQ(records, 0);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(flush(r, 3), 0);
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
  ASSERT_TRUE(hold(file.id, 0, 0, 1.0));
  ASSERT_TRUE(hold(file.id, 1, 0, 2.0));
  ASSERT_TRUE(hold(file.id, 0, 1, 3.0));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(flush(0, 2), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The record's later value is not tried after the first failed write.
  // The line up to the library's reason.
  EXPECT_EQ(err.rfind(less_last(msg::formatted(msg::write_failed, "time", ""), 2), 0), 0u) << err;

  EXPECT_EQ(err.find("level"), std::string::npos) << err;
  // What was held for the record is gone; the next record's values are not.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(flush(0, 2), 0);
  EXPECT_EQ(flush(1, 2), 1);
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
  held_values_store& held = sink.held;
  EXPECT_FALSE(hold_record_values(held, 0, 0, 1, &start, &count, big.data(), big.size(), true));
  while (held_value_cost(1, big.size()) > limit) big.pop_back();
  EXPECT_TRUE(hold_record_values(held, 0, 0, 1, &start, &count, big.data(), big.size(), true));
  EXPECT_EQ(held.cost, held_value_cost(1, big.size()));
  EXPECT_FALSE(hold(file.id, 1, 0, 1.0));
  drop_held_values(held);
  EXPECT_EQ(held.cost, 0u);
  EXPECT_TRUE(hold(file.id, 1, 0, 1.0));
  // A parallel join holds every value, whatever the bound.
  while (held_value_cost(1, big.size()) <= limit) big.push_back(std::byte{0});
  EXPECT_TRUE(hold_record_values(held, 0, 0, 1, &start, &count, big.data(), big.size(), false));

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
  EXPECT_LE(sink.held.cost, std::size_t{4} << 20);
  EXPECT_EQ(sink.held.cost, static_cast<std::size_t>(held) * held_value_cost(1, sizeof(double)));
  EXPECT_EQ(flush(0, 2), 0);
  EXPECT_EQ(sink.held.cost,
            static_cast<std::size_t>(held - 1) * held_value_cost(1, sizeof(double)));
}

}  // namespace
