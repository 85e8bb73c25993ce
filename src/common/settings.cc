#include "common/settings.h"

#include <netcdf.h>
#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/exit_status.h"
#include "common/messages.h"
#include "common/shared_settings.h"

void usage() {
  std::printf(msg::usage, version, BLOCKING_FACTOR_LIMIT, BLOCKING_FACTOR_LIMIT,
              DEFAULT_CHUNK_LIMIT);
}

namespace {

// Reads a decimal option value: an optional sign and at least one digit,
// nothing else. strtol alone would take "5x" as 5 and "abc" as 0, turning a
// typing slip into a different run. A value outside the int range cannot be
// stored faithfully, so it is refused rather than narrowed. Failed after the
// message.
outcome read_number(const char* option, const char* text, int& value) {
  const std::string_view digits = text[0] == '+' || text[0] == '-' ? text + 1 : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    std::fprintf(stderr, msg::not_a_number, text, option);
    return outcome::failed();
  }
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    std::fprintf(stderr, msg::out_of_range, text, option, INT_MIN, INT_MAX);
    return outcome::failed();
  }
  value = static_cast<int>(v);
  return outcome::ok();
}

// Compression and chunks exist only in netCDF-4 files: -d and -c make the
// output one (the classic model, unless -nc4 asked for the full one) and
// cannot go with -64, whichever of them came first. An output that -a adds to
// keeps the storage it has, so they cannot go with -a either. Failed after
// the message.
outcome settle_output_format(storage_settings& output_storage, int& create_mode, bool chunks_given,
                             bool appending) {
  const bool storage_given = output_storage.deflate_level != 0 || chunks_given;
  if (storage_given && appending) {
    std::fprintf(stderr, msg::storage_with_append, output_storage.deflate_level != 0 ? 'd' : 'c');
    return outcome::failed();
  }
  if (storage_given && (create_mode & NC_64BIT_OFFSET) != 0) {
    if (output_storage.deflate_level != 0)
      std::fprintf(stderr, msg::deflate_with_64bit);
    else
      std::fprintf(stderr, msg::chunks_with_64bit);
    return outcome::failed();
  }
  if (storage_given && (create_mode & NC_NETCDF4) == 0)
    create_mode = NC_NOCLOBBER | NC_NETCDF4 | NC_CLASSIC_MODEL;
  output_storage.netcdf4 = (create_mode & NC_NETCDF4) != 0;
  output_storage.classic_types = !output_storage.netcdf4 || (create_mode & NC_CLASSIC_MODEL) != 0;
  return outcome::ok();
}

// The CPUs this process may run on: its affinity mask, which a batch job's
// allocation or taskset narrows, not the node's count. The mask is sized for
// the kernel's CPUs, so a set too small for them is doubled until it fits; a
// mask that cannot be read leaves one thread.
int allowed_cpus() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* p) { CPU_FREE(p); });
    if (!set) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, size, set.get()) == 0) return CPU_COUNT_S(size, set.get());
    if (errno != EINVAL) return 1;
  }
  return 1;
}

// The version lines of -V (standard error) and --version (standard output).
void print_version(std::FILE* stream) {
  std::fprintf(stream, msg::version_line, version);
  std::fprintf(stream, msg::last_updated_line, last_updated);
}

}  // namespace

outcome parse_command_line(int argc, const char* const* argv, run_settings& s) {
  s.create_mode = NC_NOCLOBBER;
  bool chunks_given = false;
  bool threads_given = false;
  if (argc < 2) {
    usage();
    return outcome::end(STATUS_FAILURE);
  }
  int a = 1;
  for (; a < argc; ++a) {
    const std::string_view arg = argv[a];
    if (arg == "-v") {
      s.verbosity = 1;
    } else if (arg == "-vv") {
      s.verbosity = 2;
    } else if (arg == "-V") {
      print_version(stderr);
      return outcome::end(STATUS_OK);
    } else if (arg == "--version") {
      print_version(stdout);
      return outcome::end(STATUS_OK);
    } else if (arg == "--help") {
      usage();
      return outcome::end(STATUS_OK);
    } else if (arg == "-M") {
      s.print_mem_usage = 1;
    } else if (arg == "-x") {
      s.mem_dry_run = 1;
    } else if (arg == "-a") {
      s.append_mode = 1;
    } else if (arg == "-r") {
      s.remove_inputs = 1;
    } else if (arg == "-O") {
      s.overwrite = 1;
    } else if (arg == "-p") {
      s.progress = progress_choice::always;
    } else if (arg == "-q") {
      s.progress = progress_choice::never;
    } else if (arg == "-f") {
      s.force = 1;
    } else if (arg == "-n" || arg == "-k" || arg == "-e" || arg == "-h" || arg == "-d" ||
               arg == "-c" || arg == "-j") {
      if (a + 1 >= argc) {
        usage();
        return outcome::end(STATUS_FAILURE);
      }
      const char* text = argv[++a];
      int value = 0;
      if (read_number(argv[a - 1], text, value).failed_any()) {
        usage();
        return outcome::end(STATUS_FAILURE);
      }
      if (arg == "-n") {
        s.start_number = value;
      } else if (arg == "-e") {
        s.end_number = value;
      } else if (arg == "-d") {
        if (value < 1 || value > 9) {
          std::fprintf(stderr, msg::bad_deflate_level, value);
          usage();
          return outcome::end(STATUS_FAILURE);
        }
        s.storage.deflate_level = value;
      } else if (arg == "-c") {
        if (value < 1) {
          std::fprintf(stderr, msg::bad_chunk_bytes, value);
          usage();
          return outcome::end(STATUS_FAILURE);
        }
        s.storage.chunk_limit = value;
        chunks_given = true;
      } else if (arg == "-j") {
        if (value < 1) {
          std::fprintf(stderr, msg::bad_thread_count, value);
          usage();
          return outcome::end(STATUS_FAILURE);
        }
        s.threads = value;
        threads_given = true;
      } else if (arg == "-h") {
        // A negative pad would reach the library as an enormous unsigned request.
        if (value < 0) {
          std::fprintf(stderr, msg::negative_padding);
          usage();
          return outcome::end(STATUS_FAILURE);
        }
        s.header_pad = value;
      } else {
        if (!s.mem_dry_run && value > BLOCKING_FACTOR_LIMIT) {
          std::fprintf(stderr, msg::k_too_high, BLOCKING_FACTOR_LIMIT);
          value = BLOCKING_FACTOR_LIMIT;
        }
        s.blocking_factor = value;
      }
    } else if (arg == "-64") {
      s.create_mode = NC_NOCLOBBER | NC_64BIT_OFFSET;
    } else if (arg == "-n4") {
      s.create_mode = NC_NOCLOBBER | NC_NETCDF4 | NC_CLASSIC_MODEL;
    } else if (arg == "-nc4") {
      s.create_mode = NC_NOCLOBBER | NC_NETCDF4;
    } else if (arg == "-m") {
      s.use_missing = 1;
    } else if (arg == "-W") {
      s.warnings_fatal = 1;
    } else {
      break;
    }
  }
  if (a >= argc) {
    usage();
    return outcome::end(STATUS_FAILURE);
  }
  if (s.overwrite && s.append_mode) {
    std::fprintf(stderr, msg::overwrite_with_append);
    usage();
    return outcome::end(STATUS_FAILURE);
  }
  if (settle_output_format(s.storage, s.create_mode, chunks_given, s.append_mode != 0)
          .failed_any()) {
    usage();
    return outcome::end(STATUS_FAILURE);
  }
  s.out_name = argv[a];
  constexpr std::string_view suffix = ".0000";
  if (s.out_name.ends_with(suffix))  // also a name that is exactly the suffix
    s.out_name.resize(s.out_name.size() - suffix.size());
  for (++a; a < argc; ++a) s.in_names.emplace_back(argv[a]);
  // Threads beyond the CPUs would only take turns on them. Said once the
  // command line is accepted, since -v may come after -j; the default says
  // nothing, so that a run without -j prints what it always did.
  const int allowed = allowed_cpus();
  if (!threads_given) {
    s.threads = allowed;
  } else if (s.threads > allowed) {
    if (s.verbosity >= 1) std::printf(msg::threads_clamped, s.threads, allowed);
    s.threads = allowed;
  }
  return outcome::ok();
}

void adjust_for_estimating_run(run_settings& s) {
  if (!s.mem_dry_run) return;
  if (s.blocking_factor != 1) std::fprintf(stderr, msg::estimate_ignores_k);
  s.blocking_factor = 1;
  if (s.verbosity >= 1) std::printf(msg::estimate_only);
}
