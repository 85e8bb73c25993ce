#include "in_process.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "ingest/process_file.h"
#include "memstats/memstats.h"
#include "support/fuzz_case.h"
#include "support/nc_fixture.h"
#include "tilestitch/block_loop.h"
#include "tilestitch/output_file.h"
#include "tilestitch/settings.h"
#include "transfer/slot_table.h"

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

// After a failed close of the output the tool ends its process at once with
// status 1: the library's clean-up at exit must not run (HDF5's would touch
// the half-closed file and crash). Here the process is the fuzzer's, so while
// the output is being finished that end comes back to the run as its status,
// and the fuzzer's own end, once such a close has happened, skips the
// library's clean-up in the same way. Every other _Exit is the real one. The
// link wraps _Exit (see CMakeLists.txt).
namespace {

std::jmp_buf* finishing = nullptr;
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

extern "C" [[noreturn]] void __real__Exit(int status);
extern "C" [[noreturn]] void __wrap__Exit(int status) {
  if (finishing != nullptr && status == 1) {
    // Registered after the library's own handlers, so it runs before them.
    static const bool registered = std::atexit(end_without_library_cleanup) == 0;
    (void)registered;
    std::longjmp(*finishing, 1);
  }
  __real__Exit(status);
}

namespace {

// The tool keeps some state for the whole process (it runs once per process):
// the slot table, the layouts fixed by the first file, the memory counters.
// A fresh run starts from none of it.
void reset_process_state() {
  reset_transfer_state();
  reset_reading_state();
  print_mem_usage = 0;
  mem_dry_run = 0;
  estimated_maxrss = 0;
  mem_allocated = 0;
}

// main, step by step.
int run_main_path(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"tilestitch"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  run_settings settings;
  if (const int status =
          parse_command_line(static_cast<int>(argv.size()) - 1, argv.data(), settings);
      status != -1)
    return status;
  adjust_for_estimating_run(settings.blocking_factor, settings.verbosity);
  output_file out;
  if (const int status =
          open_output(settings.out_name, settings.append_mode, settings.create_mode, out);
      status != -1)
    return status;
  run_outcome outcome;
  if (const int status = walk_input_set(settings, out, outcome); status != -1) return status;
  // finish_output holds nothing that needs destroying where it ends the process.
  std::jmp_buf ended;
  if (setjmp(ended) != 0) {
    finishing = nullptr;
    return 1;
  }
  finishing = &ended;
  const int status = finish_output(out, outcome, settings.remove_inputs, settings.verbosity,
                                   settings.warnings_fatal);
  finishing = nullptr;
  return status;
}

}  // namespace

void prepare_fuzz_process() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tilestitch-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fuzz_fault("mkdtemp", pattern);
  work_dir = pattern;
  std::atexit(remove_work_dir);
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{fuzz_file_size_limit, fuzz_file_size_limit};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

const std::filesystem::path& fuzz_work_dir() {
  return work_dir;
}

void clear_fuzz_work_dir() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(work_dir))
    std::filesystem::remove_all(entry.path(), ec);
}

int run_in_process(const std::vector<std::string>& args) {
  reset_process_state();
  in_run = true;
  const int status = run_main_path(args);
  in_run = false;
  return status;
}

std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files[entry.path().string()] = read_file_bytes(entry.path().string());
  return files;
}

void fuzz_fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "tilestitch_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}
