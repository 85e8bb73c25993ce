// libFuzzer target: the bytes of a fuzz input become a set of tile files and
// a command line (support/fuzz_case.h), and the tool's main path runs on them
// in this process, as main runs it. Besides the sanitizers, each run must end
// with a status the tool documents, a run reported as clean must have left a
// readable output, and no input may have changed (or gone, unless -r after a
// clean run) nor any other file appeared.

#include <netcdf.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "support/fuzz_case.h"
#include "support/nc_fixture.h"
#include "tilestitch/run.h"

// Headers may claim any size: an allocation the tool cannot get must come
// back empty for it to handle, not end the fuzzer.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=2048";
}

// A netCDF-4 output whose close fails leaves HDF5's buffers for it behind:
// the process that runs the tool ends right there, this one goes on. What the
// tool itself allocates is still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libhdf5_serial\n";
}

// After a failed close of the output the library's clean-up at exit must not
// run (HDF5's would touch the half-closed file and crash): the tool's main
// ends the process without it. Here the process is the fuzzer's, so once such
// a close has happened, the fuzzer's own end skips that clean-up in the same
// way.
namespace {

bool in_run = false;
std::filesystem::path work_dir;

void remove_work_dir() {
  std::error_code ec;
  std::filesystem::remove_all(work_dir, ec);
}

void end_without_library_cleanup() {
  if (in_run) return;  // an exit from inside a run is libFuzzer's to report
  remove_work_dir();
  std::fflush(nullptr);
  ::_exit(0);  // libFuzzer ends a completed fuzzing session with exit(0)
}

}  // namespace

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "tilestitch_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// One run of the tool, as main makes it, in this process.
int run_in_process(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"tilestitch"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const run_end end = run_tilestitch(static_cast<int>(argv.size()) - 1, argv.data());
  if (end.skip_exit_cleanup) {
    // Registered after the library's own handlers, so it runs before them.
    static const bool registered = std::atexit(end_without_library_cleanup) == 0;
    (void)registered;
  }
  return end.status;
}

std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files[entry.path().string()] = read_file_bytes(entry.path().string());
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tilestitch-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fault("mkdtemp", pattern);
  work_dir = pattern;
  std::atexit(remove_work_dir);
  // Writes past the file size limit must fail with EFBIG, not end the process.
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{fuzz_file_size_limit, fuzz_file_size_limit};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_case c = decode_fuzz_input(data, size);
  if (c.tiles.empty() || fuzz_case_out_of_scope(c)) return -1;

  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(work_dir))
    std::filesystem::remove_all(entry.path(), ec);
  const std::vector<std::string> args = stage_fuzz_case(c, work_dir);
  const std::map<std::string, std::string> inputs = files_in(work_dir);

  reset_run_state();
  in_run = true;
  const int status = run_in_process(args);
  in_run = false;

  // 9: a numbered set whose "NumFilesInSet" counts more tiles than were staged.
  if (status != 0 && status != 1 && status != 9)
    fault("undocumented exit status", std::to_string(status));
  const std::string out = (work_dir / "out.nc").string();
  if (status == 9 && std::filesystem::exists(out))
    fault("a run that found an input missing left its output", out);
  if (status == 0) {
    int ncid = -1;
    if (nc_open(out.c_str(), NC_NOWRITE, &ncid) != NC_NOERR)
      fault("a clean run left no readable output", out);
    nc_close(ncid);
  }
  bool removing = false;
  for (const std::string& a : c.options) removing = removing || a == "-r";
  const std::map<std::string, std::string> after = files_in(work_dir);
  for (const auto& [name, bytes] : inputs) {
    const auto it = after.find(name);
    if (it == after.end()) {
      if (!(removing && status == 0)) fault("an input was removed", name);
    } else if (it->second != bytes) {
      fault("an input was modified", name);
    }
  }
  for (const auto& [name, bytes] : after)
    if (name != out && !inputs.contains(name)) fault("a file appeared", name);
  return 0;
}
