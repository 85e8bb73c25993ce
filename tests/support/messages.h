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

/// tilestitch-mpi's error line (without its newline) when the file system of
/// a netCDF-4 output has `free` bytes free and the join needs `needed` more
/// (the parallel library cannot take a write that fails).
inline std::string room_refusal(const std::string& out, long long free, long long needed) {
  return "Error: the file system of the output \"" + out + "\" has " + std::to_string(free) +
         " bytes free, but the join needs " + std::to_string(needed) + " more!";
}
