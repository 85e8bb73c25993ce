// libFuzzer target: the bytes of a fuzz input become a set of tile files and
// a command line (support/fuzz_case.h), and the tool's main path runs on them
// in this process, as main runs it. Besides the sanitizers, each run must end
// with a status the tool documents, a run reported as clean must have left a
// readable output, and no input may have changed (or gone, unless -r after a
// clean run) nor any other file appeared.

#include <netcdf.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "in_process.h"
#include "support/fuzz_case.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepare_fuzz_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_case c = decode_fuzz_input(data, size);
  if (c.tiles.empty() || fuzz_case_out_of_scope(c)) return -1;

  clear_fuzz_work_dir();
  const std::filesystem::path& work_dir = fuzz_work_dir();
  const std::vector<std::string> args = stage_fuzz_case(c, work_dir);
  const std::map<std::string, std::string> inputs = files_in(work_dir);
  const int status = run_in_process(args);

  // 9: a numbered set whose "NumFilesInSet" counts more tiles than were staged.
  if (status != 0 && status != 1 && status != 9)
    fuzz_fault("undocumented exit status", std::to_string(status));
  const std::string out = (work_dir / "out.nc").string();
  if (status == 9 && std::filesystem::exists(out))
    fuzz_fault("a run that found an input missing left its output", out);
  if (status == 0) {
    int ncid = -1;
    if (nc_open(out.c_str(), NC_NOWRITE, &ncid) != NC_NOERR)
      fuzz_fault("a clean run left no readable output", out);
    nc_close(ncid);
  }
  bool removing = false;
  for (const std::string& a : c.options) removing = removing || a == "-r";
  const std::map<std::string, std::string> after = files_in(work_dir);
  for (const auto& [name, bytes] : inputs) {
    const auto it = after.find(name);
    if (it == after.end()) {
      if (!(removing && status == 0)) fuzz_fault("an input was removed", name);
    } else if (it->second != bytes) {
      fuzz_fault("an input was modified", name);
    }
  }
  for (const auto& [name, bytes] : after)
    if (name != out && !inputs.contains(name)) fuzz_fault("a file appeared", name);
  return 0;
}
