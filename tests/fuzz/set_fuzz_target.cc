// libFuzzer target for whole sets: the bytes of a fuzz input drive the set
// generator (support/random_set.h) in place of a seed's stream, so that the
// fuzzer steers the schema, the tiling, the changes to the tiles and the
// options. The tool's main path runs on the set in this process, and the run
// must be what the rules say (support/set_oracle.h): status 1 with an
// "Error: " line naming a tile that has to be refused, or status 0 with
// exactly the computed join and exactly the predicted warnings; the inputs
// unchanged either way.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "in_process.h"
#include "support/random_set.h"
#include "support/set_oracle.h"

namespace {

// Runs the tool on the set in the staging directory (the names are relative
// to it, as the messages the oracle judges quote them), with its standard
// error captured.
int run_in_work_dir(const std::vector<std::string>& args, std::string& err) {
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) fuzz_fault("tmpfile", "for the tool's standard error");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(fuzz_work_dir());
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepare_fuzz_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  byte_source src = bytes_source(data, size);
  const random_set set = make_random_set(src);
  const set_expectation e = expect_join(set);
  clear_fuzz_work_dir();
  const std::vector<std::string> bytes = write_random_set(set, fuzz_work_dir());
  std::string err;
  const int status = run_in_work_dir(random_set_args(set), err);
  const std::string wrong = check_set_run(set, e, status, err, fuzz_work_dir(), bytes);
  if (!wrong.empty())
    fuzz_fault("the join of a set breaks the rules",
               "\n" + describe_random_set(set) + "\n" + describe_expectation(e) + "\n  status " +
                   std::to_string(status) + ", standard error:\n" + err + "  what is wrong:\n" +
                   wrong);
  return 0;
}
