// The inputs the fuzzer found faults with, and the reproducers of faults found
// by hand, replayed through the built tool in every build: tests/fuzz/
// regressions/, each listed in tests/fuzz/regressions.txt with the status its
// run must end with and a text it must print. Each is staged and limited as
// the fuzz target does it; the run must end with that status, not a signal,
// with no sanitizer report (the sanitizer build runs these too), and leave its
// inputs as they were.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "support/dir_snapshot.h"
#include "support/fuzz_case.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

const std::filesystem::path fuzz_dir = std::filesystem::path(__FILE__).parent_path() / "fuzz";

struct regression {
  std::string file;
  int status = -1;
  std::string text;
  friend void PrintTo(const regression& c, std::ostream* os) { *os << c.file; }
};

// Lines of "FILE STATUS TEXT"; "#" starts a comment line.
std::vector<regression> listed_regressions() {
  std::vector<regression> list;
  std::ifstream in(fuzz_dir / "regressions.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    regression r;
    fields >> r.file >> r.status;
    std::getline(fields >> std::ws, r.text);
    list.push_back(r);
  }
  return list;
}

class fuzz_regression : public ::testing::TestWithParam<regression> {};

TEST_P(fuzz_regression, ends_with_its_documented_status) {
  const regression& c = GetParam();
  ASSERT_TRUE(c.status == STATUS_OK || c.status == STATUS_FAILURE ||
              c.status == STATUS_MISSING_INPUT)
      << c.file << ": not a status the tool documents";
  const std::string bytes = read_file_bytes((fuzz_dir / "regressions" / c.file).string());
  const fuzz_case fc =
      decode_fuzz_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ASSERT_FALSE(fc.tiles.empty());
  temp_dir dir;
  const std::vector<std::string> args = stage_fuzz_case(fc, dir.path);
  const dir_snapshot before = snapshot_dir(dir.path);

  run_limits limits;
  limits.fsize_bytes = fuzz_file_size_limit;
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path, limits);
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    EXPECT_EQ(r.err.find(report), std::string::npos) << r.err;
  EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;

  const std::string out = dir.file("out.nc");
  switch (c.status) {
    case STATUS_OK:
      EXPECT_NO_THROW(read_fixture(out)) << "a clean run left no readable output";
      break;
    case STATUS_FAILURE:
      // The output is either kept and said to be incomplete, or, when no
      // input could be joined, removed.
      if (std::filesystem::exists(out))
        EXPECT_TRUE(r.err.ends_with(msg::output_incomplete)) << r.err;
      else
        EXPECT_TRUE(r.err.ends_with(msg::nothing_joined_removed)) << r.err;

      break;
    default:
      EXPECT_FALSE(std::filesystem::exists(out)) << "a set found incomplete left its output";
      break;
  }

  bool removing = false;
  for (const std::string& a : fc.options) removing = removing || a == "-r";
  std::vector<std::string> gone;
  if (removing && r.status == STATUS_OK)
    for (const auto& [name, content] : before) gone.push_back(name);
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"out.nc"}), gone);
}

INSTANTIATE_TEST_SUITE_P(inputs, fuzz_regression, ::testing::ValuesIn(listed_regressions()),
                         [](const ::testing::TestParamInfo<regression>& info) {
                           std::string name = info.param.file;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Every committed input is listed, and every listed one is there.
TEST(fuzz_regression_list, matches_the_directory) {
  std::set<std::string> listed, present;
  for (const regression& r : listed_regressions()) listed.insert(r.file);
  for (const auto& entry : std::filesystem::directory_iterator(fuzz_dir / "regressions"))
    present.insert(entry.path().filename().string());
  EXPECT_FALSE(listed.empty());
  EXPECT_EQ(listed, present);
}

}  // namespace
