// The record-count step in process: the first file read settles the run's
// record count, blocking factor and number of blocks, and every later file's
// count is held against it. Counts no test file could hold (near and beyond
// the int range) are cases here like any other.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "ingest/file_desc.h"
#include "support/messages.h"
#include "transfer/slot_table.h"

namespace {

// A file whose record dimension "time" holds `records` records; -1: a file
// without a record dimension.
file_desc_ptr file_with(long records) {
  file_desc_ptr fd = allocate_file_desc(true);
  fd->dim_count = 1;
  fd->rec_dim = records < 0 ? -1 : 0;
  std::strcpy(fd->dim_name[0], records < 0 ? "x" : "time");
  fd->dim_size[0] = records < 0 ? 4 : records;
  return fd;
}

// The run's values, which settle_record_count sets from the first file and
// holds every later one against; each test starts as a run does, with
// nothing settled.
set_facts unsettled(int blocking_factor = 1) {
  return {.record_count = -7, .block_count = -7, .blocking_factor = blocking_factor};
}

struct settle_result {
  bool failed = false;
  std::string err;
};

settle_result settle(const file_desc& fd, set_facts& run, std::uint8_t verbosity = 0,
                     const char* name = "in.nc") {
  ::testing::internal::CaptureStderr();
  const outcome o = settle_record_count(run, fd, verbosity, name);
  return {o.failed_any(), ::testing::internal::GetCapturedStderr()};
}

class record_count : public ::testing::Test {};

struct first_file_case {
  const char* label;
  long records;  // -1: no record dimension
  int k;         // -k as given
  std::uint8_t verbosity;
  int record_count;
  int block_count;
  int blocking_factor;  // as settled
  std::string err;
  friend void PrintTo(const first_file_case& c, std::ostream* os) { *os << c.label; }
};

class record_count_first_file : public record_count,
                                public ::testing::WithParamInterface<first_file_case> {};

TEST_P(record_count_first_file, settles_the_count_and_the_blocks) {
  const first_file_case& c = GetParam();
  set_facts run = unsettled(c.k);
  const settle_result o = settle(*file_with(c.records), run, c.verbosity);
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(run.record_count, c.record_count);
  EXPECT_EQ(run.block_count, c.block_count);
  EXPECT_EQ(run.blocking_factor, c.blocking_factor);
}

INSTANTIATE_TEST_SUITE_P(
    counts, record_count_first_file,
    ::testing::Values(
        first_file_case{"no_record_dimension_is_one_record", -1, 1, 0, 1, 1, 1, ""},
        first_file_case{"no_record_dimension_lowers_k", -1, 5, 0, 1, 1, 1, lowered(1)},
        // Only the variables without records are joined: one call.
        first_file_case{"no_records_one_block", 0, 3, 0, 0, 1, 1, ""},
        first_file_case{"k0_takes_every_record", 5, 0, 0, 5, 1, 5, ""},
        first_file_case{"negative_k_takes_every_record", 5, -3, 0, 5, 1, 5, ""},
        first_file_case{"k0_stops_at_the_limit", 250, 0, 0, 250, 3, 100, ""},
        first_file_case{"k_rounds_the_blocks_up", 10, 3, 0, 10, 4, 3, ""},
        first_file_case{"k_above_the_records_is_lowered", 5, 7, 0, 5, 1, 5, lowered(5)},
        first_file_case{"verbose_says_what_was_settled", 10, 3, 1, 10, 4, 3, settled(3, 4, 10)},
        // records + k - 1 is beyond the int range here.
        first_file_case{"largest_count_in_blocks_of_the_limit", INT_MAX, 100, 0, INT_MAX, 21474837,
                        100, ""},
        first_file_case{"largest_count_record_by_record", INT_MAX, 1, 0, INT_MAX, INT_MAX, 1, ""}),
    ::testing::PrintToStringParamName());

// A count beyond the int range is refused, and settles nothing: the next
// file read settles the count.
TEST_F(record_count, beyond_the_int_range_is_refused) {
  set_facts run = unsettled();
  const settle_result refused = settle(*file_with(static_cast<long>(INT_MAX) + 1), run);
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.err, msg::formatted(msg::records_uncountable, "time"));
  EXPECT_FALSE(settle(*file_with(3), run).failed);
  EXPECT_EQ(run.record_count, 3);
  EXPECT_EQ(run.block_count, 3);
}

// After the first file, a later one must have as many records, and what was
// settled stays as it is.
TEST_F(record_count, later_file_with_as_many_records_passes) {
  set_facts run = unsettled(2);
  ASSERT_FALSE(settle(*file_with(4), run).failed);
  const settle_result later = settle(*file_with(4), run, 1, "b.nc");
  EXPECT_FALSE(later.failed);
  EXPECT_EQ(later.err, "");
  EXPECT_EQ(run.record_count, 4);
  EXPECT_EQ(run.block_count, 2);
  EXPECT_EQ(run.blocking_factor, 2);
}

TEST_F(record_count, later_file_with_other_records_is_refused_by_name) {
  set_facts run = unsettled();
  ASSERT_FALSE(settle(*file_with(4), run).failed);
  const settle_result named = settle(*file_with(3), run, 0, "b.nc");
  EXPECT_TRUE(named.failed);
  EXPECT_EQ(named.err, msg::formatted(msg::records_differ_named, "b.nc", 3, 4));
  const settle_result unnamed = settle(*file_with(5), run, 0, nullptr);
  EXPECT_TRUE(unnamed.failed);
  EXPECT_EQ(unnamed.err, msg::records_differ);

  EXPECT_EQ(run.record_count, 4);
}

// A first file without a record dimension settles one record: a later file
// of one record matches it, one of two does not.
TEST_F(record_count, file_without_records_settles_one) {
  set_facts run = unsettled();
  ASSERT_FALSE(settle(*file_with(-1), run).failed);
  EXPECT_FALSE(settle(*file_with(1), run).failed);
  EXPECT_TRUE(settle(*file_with(2), run).failed);
}

}  // namespace
