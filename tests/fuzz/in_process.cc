#include "in_process.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "support/fuzz_case.h"
#include "support/nc_fixture.h"
#include "support/random_set.h"
#include "support/set_oracle.h"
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

// Runs the tool inside the staging directory (the names relative to it, as
// the messages the oracle judges quote them), with its standard error
// captured.
int run_in_work_dir(const std::vector<std::string>& args, std::string& err) {
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) fuzz_fault("tmpfile", "for the tool's standard error");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(work_dir);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  const int status = run_in_process(args);
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::filesystem::current_path(before);
  std::rewind(capture);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;)
    err.append(buffer, n);
  std::fclose(capture);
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
  std::vector<const char*> argv = {"tilestitch"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  in_run = true;
  const run_end end = run_tilestitch(static_cast<int>(argv.size()) - 1, argv.data());
  in_run = false;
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

std::string set_run_fault(const std::uint8_t* data, std::size_t size) {
  byte_source src = bytes_source(data, size);
  const random_set set = make_random_set(src);
  const set_expectation e = expect_join(set);
  clear_fuzz_work_dir();
  const std::vector<std::string> bytes = write_random_set(set, work_dir);
  std::string err;
  const int status = run_in_work_dir(random_set_args(set), err);
  const std::string wrong = check_set_run(set, e, status, err, work_dir, bytes);
  if (wrong.empty()) return "";
  return "\n" + describe_random_set(set) + "\n" + describe_expectation(e) + "\n  status " +
         std::to_string(status) + ", standard error:\n" + err + "  what is wrong:\n" + wrong;
}

void fuzz_fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "tilestitch_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}
