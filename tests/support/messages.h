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

/// The error line (without its newline) for a tile whose record coordinate
/// `var` holds `value` at `record` where the first tile accepted, `first`,
/// holds `first_value`.
inline std::string record_coordinate_error(long record, const std::string& var,
                                           const std::string& value, const std::string& tile,
                                           const std::string& first_value,
                                           const std::string& first) {
  return "Error: record " + std::to_string(record) + " of \"" + var + "\" is " + value + " in \"" +
         tile + "\" but " + first_value + " in \"" + first +
         "\"; every tile of a set holds the same records!";
}
