// Whole sets whose tiles disagree. Each seed draws a schema, cuts it into a
// grid of tiles and changes some of them (support/random_set.h); from that
// description alone the test works out what the join must be
// (support/set_oracle.h). Every run must either refuse a tile that has to be
// refused (status 1, an "Error: " line naming it), or end with status 0 and
// give exactly the computed join, every dimension, variable, attribute and
// value to the bit, with exactly the predicted warnings on standard error.
//
// The fixed seeds run in every build. More by hand, listing every seed that
// fails (FIRST:1 replays one):
//   TILESTITCH_RANDOM_SETS=FIRST:COUNT random_set_test --gtest_filter='*ByHand*'

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/random_set.h"
#include "support/run_tool.h"
#include "support/set_oracle.h"
#include "support/temp_dir.h"

namespace {

random_set set_of_seed(std::uint64_t seed) {
  byte_source src = seeded_source(seed);
  return make_random_set(src);
}

// Empty when the run of the seed's set is what the rules say; else all a
// report needs to rebuild the case.
std::string run_seed(std::uint64_t seed) {
  const random_set set = set_of_seed(seed);
  const set_expectation e = expect_join(set);
  temp_dir dir;
  const std::vector<std::string> bytes = write_random_set(set, dir.path);
  const run_result r = run_tool(tool_path("tilestitch"), random_set_args(set), dir.path);
  const std::string wrong = check_set_run(set, e, r.status, r.err, dir.path, bytes);
  if (wrong.empty()) return "";
  std::ostringstream report;
  report << "seed " << seed << ":\n"
         << describe_random_set(set) << "\n"
         << describe_expectation(e) << "\n  status " << r.status << ", standard error:\n"
         << r.err << "  what is wrong:\n"
         << wrong;
  return report.str();
}

class RandomSet : public ::testing::TestWithParam<int> {};

TEST_P(RandomSet, IsRefusedOrJoinedExactly) {
  const std::string report = run_seed(static_cast<std::uint64_t>(GetParam()));
  EXPECT_TRUE(report.empty()) << report;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSet, ::testing::Range(1, 301));

// The fixed seeds reach every change and every outcome the rules name, so a
// change to the generator cannot quietly stop testing one of them.
TEST(RandomSetGenerator, FixedSeedsReachEveryChangeAndOutcome) {
  std::map<std::string, int> changes;
  int refused = 0, clean = 0, holes = 0, conflicts = 0, files_in_set = 0, grouped = 0;
  for (int seed = 1; seed <= 300; ++seed) {
    const random_set set = set_of_seed(static_cast<std::uint64_t>(seed));
    for (const set_tile& t : set.tiles)
      for (const std::string& c : t.changes) ++changes[c.substr(0, c.find(':'))];
    grouped += set.group_size > 0;
    const set_expectation e = expect_join(set);
    if (!e.refused.empty()) {
      ++refused;
      continue;
    }
    if (e.warnings.empty() && e.conflicts.empty()) ++clean;
    if (!e.conflicts.empty()) ++conflicts;
    for (const std::string& w : e.warnings) {
      holes += w.find(" points in no input file") != std::string::npos;
      files_in_set += w.find("(\"NumFilesInSet\")") != std::string::npos;
    }
  }
  for (const char* kind :
       {"rank", "dimension order", "dimension name", "dimension length", "record membership",
        "type", "variable order", "missing variable", "extra variable", "decomposition",
        "record count", "NumFilesInSet", "not listed", "cut off", "values"})
    EXPECT_GE(changes[kind], 3) << kind;
  EXPECT_GE(refused, 30);
  EXPECT_GE(clean, 30);
  EXPECT_GE(holes, 10);
  EXPECT_GE(conflicts, 5);
  EXPECT_GE(files_in_set, 5);
  EXPECT_GE(grouped, 10);
}

// The bytes a seed's stream handed out make the same set when read back as
// a fuzz input does: seeds become fuzz inputs, and fuzz finds become seeds.
TEST(RandomSetGenerator, LoggedBytesMakeTheSameSet) {
  for (std::uint64_t seed : {1, 2, 3, 77, 300}) {
    std::vector<std::uint8_t> bytes;
    byte_source logged = seeded_source(seed);
    logged.log = &bytes;
    const random_set from_seed = make_random_set(logged);
    byte_source replay = bytes_source(bytes.data(), bytes.size());
    const random_set from_bytes = make_random_set(replay);
    EXPECT_EQ(describe_random_set(from_bytes), describe_random_set(from_seed)) << seed;
    EXPECT_EQ(replay.at, bytes.size()) << seed;
  }
}

// Seeds from TILESTITCH_RANDOM_SETS=FIRST:COUNT; every failing one is reported.
TEST(RandomSetByHand, MoreSeeds) {
  const char* seeds = std::getenv("TILESTITCH_RANDOM_SETS");
  if (seeds == nullptr) GTEST_SKIP() << "set TILESTITCH_RANDOM_SETS=FIRST:COUNT to run more seeds";
  std::uint64_t first = 0, count = 0;
  char colon = 0;
  std::istringstream in(seeds);
  ASSERT_TRUE(in >> first >> colon >> count && colon == ':') << "want FIRST:COUNT, got " << seeds;
  int failed = 0;
  for (std::uint64_t s = first; s < first + count; ++s) {
    const std::string report = run_seed(s);
    if (report.empty()) continue;
    ++failed;
    ADD_FAILURE() << report;
  }
  std::printf("%d of %llu sets failed\n", failed, static_cast<unsigned long long>(count));
}

}  // namespace
