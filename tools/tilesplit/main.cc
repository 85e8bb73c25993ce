// tilesplit: cuts a netCDF file into a domain-decomposed set of tiles.

#include <csignal>
#include <cstdio>
#include <exception>

#include "messages.h"
#include "options.h"
#include "split_file.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

}  // namespace

int main(int argc, char** argv) {
  // Past a file-size limit a write fails and is reported, instead of the
  // signal ending the run with a partial tile.
  std::signal(SIGXFSZ, SIG_IGN);
  const parse_result parsed = parse_options(argc, argv);
  switch (parsed.outcome) {
    case parse_outcome::help:
      print_usage(stdout);
      return exit_ok;
    case parse_outcome::version:
      print_version(stdout);
      return exit_ok;
    case parse_outcome::usage_error:
      std::fprintf(stderr, split_msg::error, parsed.error.c_str());
      return exit_usage;
    case parse_outcome::run:
      break;
  }
  try {
    split_file(parsed.options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, split_msg::error, e.what());
    return exit_failure;
  }
  return exit_ok;
}
