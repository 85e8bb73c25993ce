// The inputs the set fuzz target (tilestitch_set_fuzz) found faults with,
// replayed in every build: each file in tests/fuzz/set-regressions/ is the
// bytes the set generator read, and the run of the tool on the set it makes
// must be what the rules say (support/set_oracle.h). Each is run twice: in
// this process, exactly as the fuzz target runs it (fuzz/in_process.h), and
// as a user runs the built program. A new find is added there, under a name
// that says what it found, once the fault is fixed; the fuzz runs start from
// these too.
//
//   sets-netcdf4-record-variable, sets-netcdf4-record-coordinate
//       netCDF-4 tiles in which a dimension's coordinate variable also has
//       the record dimension: the tool's change of that variable's chunk
//       cache made every variable of the tile unreadable ("HDF error").

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/in_process.h"
#include "support/fuzz_case.h"
#include "support/nc_fixture.h"
#include "support/random_set.h"
#include "support/run_tool.h"
#include "support/set_oracle.h"
#include "support/temp_dir.h"

namespace {

const std::filesystem::path set_regressions =
    std::filesystem::path(__FILE__).parent_path() / "fuzz" / "set-regressions";

std::vector<std::string> kept_inputs() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(set_regressions))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class fuzz_set_regression : public ::testing::TestWithParam<std::string> {};

// The staging directory and the file size limit of the fuzz target, once for
// the whole test program.
void prepare_once() {
  static const bool prepared = (prepare_fuzz_process(), true);
  (void)prepared;
}

TEST_P(fuzz_set_regression, in_process_as_the_fuzz_target_runs_it) {
  prepare_once();
  const std::string bytes = read_file_bytes((set_regressions / GetParam()).string());
  EXPECT_EQ(set_run_fault(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "");
}

TEST_P(fuzz_set_regression, through_the_built_program) {
  const std::string bytes = read_file_bytes((set_regressions / GetParam()).string());
  byte_source src = bytes_source(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const random_set set = make_random_set(src);
  const set_expectation e = expect_join(set);
  temp_dir dir;
  const std::vector<std::string> tiles = write_random_set(set, dir.path);
  run_limits limits;
  limits.fsize_bytes = fuzz_file_size_limit;
  const run_result r = run_tool(tool_path("tilestitch"), random_set_args(set), dir.path, limits);
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    EXPECT_EQ(r.err.find(report), std::string::npos) << r.err;
  const std::string wrong = check_set_run(set, e, r.status, r.err, dir.path, tiles);
  EXPECT_TRUE(wrong.empty()) << describe_random_set(set) << "\n"
                             << describe_expectation(e) << "\n  status " << r.status
                             << ", standard error:\n"
                             << r.err << "  what is wrong:\n"
                             << wrong;
}

INSTANTIATE_TEST_SUITE_P(inputs, fuzz_set_regression, ::testing::ValuesIn(kept_inputs()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
