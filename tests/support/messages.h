#pragma once

#include <string>

/// The warning line (without its newline) for a variable whose points lie
/// partly in no input file and which -m does not fill.
inline std::string hole_warning(const std::string& var, long long holes, long long points) {
  return "Warning: variable \"" + var + "\" has " + std::to_string(holes) + " of its " +
         std::to_string(points) +
         " points in no input file; they hold 0 (-m fills them with a \"missing_value\" or "
         "\"_FillValue\" the variable has).";
}
