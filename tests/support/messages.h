#pragma once

// The lines the tests expect, built from the table the tools print from
// (common/messages.h), so that a test names a message instead of spelling
// it out again.

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/messages.h"

/// `line` without its last newline: the form of a line split out of a
/// program's output.
inline std::string without_newline(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

/// The text of `format` before its first conversion: what every line of
/// that message begins with, whatever its arguments.
inline std::string head_of(const char* format) {
  const std::string text = format;
  return text.substr(0, text.find('%'));
}

/// The text of `format` after its last conversion, without the newline:
/// what every line of that message ends with.
inline std::string tail_of(const char* format) {
  const std::string text = format;
  const std::size_t at = text.rfind('%');
  if (at == std::string::npos) return without_newline(text);
  // The conversion ends at its letter, past any length ("%lld").
  return without_newline(text.substr(text.find_first_of("cdfsu", at + 1) + 1));
}

/// `line` less its last `n` characters: a line's text up to what its last
/// argument fills in, formatted with "" for it, less the rest after it.
inline std::string less_last(std::string line, std::size_t n) {
  line.resize(line.size() > n ? line.size() - n : 0);
  return line;
}

/// `line` up to the end of the first `part` in it: a line's beginning, as
/// far as a test can tell it.
inline std::string up_to(const std::string& line, const std::string& part) {
  return line.substr(0, line.find(part) + part.size());
}

/// A regular expression for `text` as it is.
inline std::string literal(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

/// A regular expression for the lines of `format` (without the newline): its
/// text taken as it is, with `args[i]`, itself a pattern, for its i-th
/// conversion.
inline std::string pattern_of(const char* format, const std::vector<std::string>& args) {
  const std::string text = without_newline(format);
  std::string pattern;
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      i = text.find_first_of("cdfsu", i + 1);
      pattern += next < args.size() ? args[next] : "";
      ++next;
    } else {
      pattern += literal(std::string(1, text[i]));
    }
  }
  return pattern;
}

/// Whether `line` (without its newline) is a line of `format`, whatever its
/// arguments.
inline bool is_line_of(const std::string& line, const char* format) {
  const std::string text = format;
  const auto conversions = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
  return std::regex_match(
      line, std::regex(pattern_of(format, std::vector<std::string>(conversions, ".*"))));
}

/// `text` without the lines of any of `formats`.
inline std::string without_lines_of(const std::string& text,
                                    const std::vector<const char*>& formats) {
  std::string kept;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(from, next - from);
    const bool drop = std::any_of(formats.begin(), formats.end(), [&](const char* f) {
      return is_line_of(without_newline(line), f);
    });
    if (!drop) kept += line;
    from = next;
  }
  return kept;
}

/// Why a file of `size` bytes is damaged whose header (or, `placed_by`, HDF5
/// superblock) places data up to byte `data_end`.
inline std::string cut_off_reason(unsigned long long size, unsigned long long data_end,
                                  const char* placed_by = msg::placed_by_header) {
  return msg::formatted(msg::cut_off, size, placed_by, std::to_string(data_end).c_str());
}

/// The warning line (without its newline) for a variable whose points lie
/// partly in no input file and which -m does not fill.
inline std::string hole_warning(const std::string& var, long long holes, long long points) {
  return without_newline(msg::formatted(msg::holes_warning, var.c_str(), holes, points));
}

/// The error line (without its newline) for a tile whose record coordinate
/// `var` holds `value` at `record` where the first tile accepted, `first`,
/// holds `first_value`.
inline std::string record_coordinate_error(long record, const std::string& var,
                                           const std::string& value, const std::string& tile,
                                           const std::string& first_value,
                                           const std::string& first) {
  return without_newline(msg::formatted(msg::record_differs, static_cast<long long>(record),
                                        var.c_str(), value.c_str(), tile.c_str(),
                                        first_value.c_str(), first.c_str()));
}

/// tilestitch-mpi's error line (without its newline) when the file system of
/// a netCDF-4 output has `free` bytes free and the join needs `needed` more
/// (the parallel library cannot take a write that fails).
inline std::string room_refusal(const std::string& out, long long free, long long needed) {
  return without_newline(msg::formatted(msg::no_room, out.c_str(), free, needed));
}

// The lines of -v (each with its newline): a block begins, an input is read
// with so many to go (the last of those listed; an unknown count), the output
// is created, a flush point passes; and the line of a missing input.
inline std::string block_line(int block) {
  return msg::formatted(msg::block_number, block);
}
inline std::string going(int to_go, const char* name) {
  return msg::formatted(msg::files_to_go, to_go) + msg::formatted(msg::processing_input, name);
}
inline std::string going_last(const char* name) {
  return msg::one_file_to_go + msg::formatted(msg::processing_input, name);
}
inline std::string going_unknown(const char* name) {
  return msg::unknown_files_to_go + msg::formatted(msg::processing_input, name);
}
inline std::string creating(const char* name) {
  return msg::formatted(msg::creating_output, name);
}
inline std::string flushed(int files) {
  return msg::formatted(msg::write_previous_files, files);
}
inline std::string missing_line(const char* name) {
  return msg::formatted(msg::missing_input, name);
}

// The lines of the blocking as settled by the first input: -v's, and the one
// for a blocking factor above the records (both with their newline).
inline std::string settled(int blocking_factor, int blocks, int records) {
  return msg::formatted(msg::blocking_note, blocking_factor, blocks, records);
}
inline std::string lowered(int records) {
  return msg::formatted(msg::k_above_records, records, records);
}
