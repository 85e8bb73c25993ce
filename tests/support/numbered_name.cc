/*
 * Builds file names that end in a zero-padded number: 7 at width 4 gives "0007", while 12345 keeps
 * its five digits, because padding only ever adds.
 */
#include "support/numbered_name.h"

#include <cstddef>

std::string numbered_name(const std::string& base, int width, int n) {
  std::string digits = std::to_string(n);
  if (digits.size() < static_cast<std::size_t>(width))
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return base + "." + digits;
}

std::vector<std::string> numbered_names(const std::string& base, int width, int first, int count) {
  std::vector<std::string> names;
  for (int n = first; n < first + count; ++n) names.push_back(numbered_name(base, width, n));
  return names;
}
