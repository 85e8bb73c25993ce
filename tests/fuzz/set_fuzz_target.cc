// libFuzzer target for whole sets: the bytes of a fuzz input drive the set
// generator (support/random_set.h) in place of a seed's stream, so that the
// fuzzer steers the schema, the tiling, the changes to the tiles and the
// options. The tool's main path runs on the set in this process, and the run
// must be what the rules say (support/set_oracle.h): status 1 with an
// "Error: " line naming a tile that has to be refused, or status 0 with
// exactly the computed join and exactly the predicted warnings; the inputs
// unchanged either way.

#include <cstdint>
#include <string>

#include "in_process.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepare_fuzz_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wrong = set_run_fault(data, size);
  if (!wrong.empty()) fuzz_fault("the join of a set breaks the rules", wrong);
  return 0;
}
