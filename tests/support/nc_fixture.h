#pragma once

#include <netcdf.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A compact description of a netCDF file, for writing test inputs and for
// reading back what a run produced. Values are held as doubles, which is exact
// for every classic type; NC_CHAR content is held as text.

struct fx_att {
  std::string name;
  nc_type type = NC_INT;
  std::vector<double> values;        // numeric types
  std::string text;                  // NC_CHAR
  std::vector<std::string> strings;  // NC_STRING (netCDF-4 files only)
};

struct fx_dim {
  std::string name;
  long len = 0;  // for the unlimited dimension: the number of records written
  bool unlimited = false;
};

struct fx_var {
  std::string name;
  nc_type type = NC_FLOAT;
  std::vector<std::string> dims;  // dimension names, slowest varying first
  std::vector<fx_att> atts;
  std::vector<double> values;  // every element in C order, records included; numeric types
  std::string text;            // NC_CHAR variables
  // The storage of a variable in a netCDF-4 file: its chunk lengths (none:
  // the library's layout) and a deflate level (0: not compressed).
  std::vector<size_t> chunks;
  int deflate = 0;
};

struct fx_file {
  int format = NC_FORMAT_CLASSIC;  // NC_FORMAT_CLASSIC, NC_FORMAT_64BIT_OFFSET, NC_FORMAT_CDF5,
                                   // NC_FORMAT_NETCDF4_CLASSIC, NC_FORMAT_NETCDF4
  std::vector<fx_dim> dims;
  std::vector<fx_var> vars;
  std::vector<fx_att> gatts;
};

/// Short forms for the attributes tests write most.
fx_att text_att(const std::string& name, const std::string& text);
fx_att string_att(const std::string& name, std::vector<std::string> strings);
fx_att num_att(const std::string& name, nc_type type, std::vector<double> values);
/// "domain_decomposition": first and last index of the full domain, then of the piece.
fx_att decomposition(long first, long last, long part_first, long part_last);

/// The CDL name of an atomic type ("byte", "char", "short", ...); "other" for
/// any other type.
std::string type_name(nc_type type);

/// The bytes one value of an atomic type takes.
std::size_t type_size(nc_type type);

/// Writes `desc` to `path` (clobbering it), each variable stored as it says. A
/// variable with no values is left unwritten. Throws std::runtime_error naming
/// the failed call.
void write_fixture(const std::string& path, const fx_file& desc);

/// Reads the whole of the file at `path`: format, dimensions in id order,
/// variables in id order with their attributes in order and all their values,
/// global attributes in order. Throws std::runtime_error on failure.
fx_file read_fixture(const std::string& path);

/// The raw bytes of every element of variable `var` in C order, as the library
/// returns them without conversion (for bit-for-bit comparisons).
std::vector<unsigned char> read_var_bytes(const std::string& path, const std::string& var);

/// The values (or text) of `var` as the bytes of its type, in C order: what
/// read_var_bytes gives for a variable that holds them.
std::vector<unsigned char> value_bytes(const fx_var& var);

/// The bytes of any file, for checking that a file was left unchanged.
std::string read_file_bytes(const std::string& path);

/// The variable `name` of `file`; throws std::runtime_error when it has none.
const fx_var& var_named(const fx_file& file, std::string_view name);
fx_var& var_named(fx_file& file, std::string_view name);

/// The attribute `name` among `atts`, or null when there is none.
const fx_att* att_named(const std::vector<fx_att>& atts, std::string_view name);

/// The dimension `name` of `file`; throws std::runtime_error when it has none.
const fx_dim& dim_named(const fx_file& file, std::string_view name);
