// A helper of bench/compare_builds.sh: it writes random set number SEED, the
// one the randomized set test runs for that seed, into DIR, and prints the
// arguments of its join one a line (the options, the output name, the listed
// tiles), so that a script can run the same join with two builds.
//
//   write_random_set SEED DIR

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "support/random_set.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_random_set SEED DIR\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long seed = std::strtoull(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || errno != 0) {
    std::fprintf(stderr, "write_random_set: the seed must be a number, not \"%s\"\n", argv[1]);
    return 2;
  }
  byte_source src = seeded_source(static_cast<std::uint64_t>(seed));
  const random_set set = make_random_set(src);
  try {
    std::filesystem::create_directories(argv[2]);
    write_random_set(set, argv[2]);
  } catch (const std::exception& x) {
    // As the set test says of such a seed: the generator's fault, not a join's.
    std::fprintf(stderr, "write_random_set: set %llu cannot be written: %s\n", seed, x.what());
    return 1;
  }
  for (const std::string& a : random_set_args(set)) std::printf("%s\n", a.c_str());
  return 0;
}
