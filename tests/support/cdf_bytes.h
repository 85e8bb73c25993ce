#pragma once

#include <netcdf.h>

#include <cstdint>
#include <string>
#include <vector>

// The bytes of a classic (CDF-1) or 64-bit offset (CDF-2) netCDF file, laid
// out by hand, for inputs the library would never write: dimensions far
// longer than the data that follows, record counts no data backs, attributes
// of any type and length. Offsets and sizes are computed as the library would,
// unless a variable sets its own.

struct cdf_att {
  std::string name;
  nc_type type = NC_INT;
  std::vector<double> values;  // numeric types, converted to `type`
  std::string text;            // NC_CHAR
};

struct cdf_dim {
  std::string name;
  std::int64_t len = 0;  // 0: the record dimension
};

struct cdf_var {
  std::string name;
  nc_type type = NC_INT;
  std::vector<int> dimids;
  std::vector<cdf_att> atts;
  std::int64_t vsize = -1;  // negative: computed
  std::int64_t begin = -1;  // negative: computed
};

struct cdf_file {
  int version = 1;  // 1: classic, 2: 64-bit offset
  std::int64_t numrecs = 0;
  std::vector<cdf_dim> dims;
  std::vector<cdf_att> gatts;
  std::vector<cdf_var> vars;
};

/// The header of `file` followed by `data_bytes` bytes of data (a repeating
/// pattern), or by all the data the header implies when `data_bytes` is
/// negative.
std::string cdf_bytes(const cdf_file& file, std::int64_t data_bytes = -1);

/// The number of bytes the header of `file` takes.
std::size_t cdf_header_size(const cdf_file& file);
