#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// netcdf4_from_input: netCDF-4 tiles (for --deflate), in the full model when
// the input is in it, else in the classic model.
enum class tile_format { from_input, classic, offset_64bit, netcdf4_classic, netcdf4_from_input };

struct split_request {
  std::string dim;
  std::size_t pieces = 1;
};

struct split_options {
  std::vector<split_request> splits;  // in command-line order
  tile_format format = tile_format::from_input;
  int width = 4;
  unsigned long start = 0;
  bool drop_empty = false;
  bool force = false;
  bool verbose = false;
  std::size_t buffer_size = std::size_t{4} << 20;
  int deflate_level = 0;  // --deflate: 1 to 9, with the shuffle filter; 0: not compressed
  std::string input;
  std::string out_base;
};

enum class parse_outcome { run, help, version, usage_error };

struct parse_result {
  parse_outcome outcome = parse_outcome::run;
  split_options options;
  std::string error;  // for usage_error: the message after "tilesplit: error: "
};

/// Reads the command line. Everything that can be checked without the input
/// file is checked here, and a failure is a usage error.
parse_result parse_options(int argc, char** argv);

void print_usage(std::FILE* out);
void print_version(std::FILE* out);
