#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// What the fuzz targets share: the tool's main path run inside the fuzzer's
// process, as main runs it, and the directory the inputs are staged in.

/// Makes the directory the inputs are staged in (removed at exit) and limits
/// the size of the files written: writes past the limit must fail with
/// EFBIG, which the tool has to report, not end the process.
void prepare_fuzz_process();

/// The directory prepare_fuzz_process made.
const std::filesystem::path& fuzz_work_dir();

/// Removes everything in the staging directory.
void clear_fuzz_work_dir();

/// Runs the tool with `args` (the program name left out) from a fresh
/// process state and returns the status main would have returned.
int run_in_process(const std::vector<std::string>& args);

/// Makes the set that the bytes of a set fuzz input make (support/random_set.h),
/// stages it and runs the tool on it in this process, inside the staging
/// directory: empty when the run is what the rules say
/// (support/set_oracle.h), else a report of the set, the run and what is
/// wrong.
std::string set_run_fault(const std::uint8_t* data, std::size_t size);

/// Every file in `dir`, by path, with its bytes.
std::map<std::string, std::string> files_in(const std::filesystem::path& dir);

/// Reports a fault of the tool and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fault(const char* what, const std::string& detail);
