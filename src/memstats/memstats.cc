/*
 * Prints memory figures on standard output: a resident-size sample, whose peak and previous value
 * persist between calls in file-level variables, and a run's estimate, which depends on the
 * arguments alone.
 */
#include "memstats/memstats.h"
#include "common/messages.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace {
std::uint64_t maxrss = 0;
std::int64_t page_size = 0;
std::int64_t prev_rss = 0;
}  // namespace

void sample_rss() {
  std::int64_t sample = 0;
  if (page_size == 0) page_size = sysconf(_SC_PAGESIZE);
  struct rusage ruse;
  // Linux gives ru_maxrss in kilobytes; the sample is kept in bytes, like the fallback's pages
  // times page size.
  if (getrusage(RUSAGE_SELF, &ruse) == 0) sample = static_cast<std::int64_t>(ruse.ru_maxrss) * 1024;
  if (sample == 0) {
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      int total_pages = 0;
      long resident_pages = 0;
      if (std::fscanf(statm, "%d %ld\n", &total_pages, &resident_pages) == 2)
        sample = static_cast<std::int64_t>(resident_pages) * page_size;
      std::fclose(statm);
    }
  }
  // The fallback's current size can shrink between samples, so the peak is kept separately.
  if (static_cast<std::uint64_t>(sample) > maxrss) maxrss = static_cast<std::uint64_t>(sample);
  std::printf(
      msg::memory_line, static_cast<unsigned long>(static_cast<std::uint64_t>(sample) / 1024),
      static_cast<long>((sample - prev_rss) / 1024), static_cast<unsigned long>(maxrss / 1024));
  // Stored after printing, since the change needs the old value; the first sample's change is its
  // whole size.
  prev_rss = sample;
}

void print_estimated_mem_footprint(const mem_counters& mem, int verbosity) {
  // Single precision on purpose: the figure users compare against is this one.
  const float megabytes = static_cast<float>(mem.estimated_maxrss) * (1.0f / 1048576.0f);
  if (verbosity != 0) {
    std::printf(msg::peak_estimate, static_cast<double>(megabytes));
    std::printf(msg::peak_estimate_scaling);
  } else {
    // 1572864 bytes are 1.5 MB and print as 2.
    std::printf(msg::peak_estimate_megabytes, static_cast<double>(std::ceil(megabytes)));
  }
}
