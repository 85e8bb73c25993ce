#pragma once

#include <netcdf.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/nc_handle.h"

// Any failure that ends a run; main prints the message after "tilesplit: error: ".
struct split_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Throws split_error("<what>: <library message>") unless `status` is NC_NOERR.
void nc_check(int status, const std::string& what);

struct dim_info {
  std::string name;
  std::size_t length = 0;  // for the record dimension: the number of records
  bool unlimited = false;
};

struct var_info {
  std::string name;
  nc_type type = NC_NAT;
  std::size_t element_size = 0;
  std::vector<int> dims;  // dimension ids, slowest varying first
  int att_count = 0;
};

/// The structure of the input file, in id order.
struct input_layout {
  int format = NC_FORMAT_CLASSIC;
  std::vector<dim_info> dims;
  std::vector<var_info> vars;
  int global_att_count = 0;
  int record_dim = -1;  // -1 when there is no unlimited dimension
};

/// The input file, open read-only, with its structure. Construction refuses
/// what a classic-model tile cannot hold: groups, more than one unlimited
/// dimension, variables of non-classic types.
struct input_file {
  explicit input_file(const std::string& input_path);

  int id() const { return file.id; }

  std::string path;
  nc_id file;
  input_layout layout;
};

/// The id of the dimension or variable named `name`, or -1.
int find_dim(const input_layout& layout, std::string_view name);
int find_var(const input_layout& layout, std::string_view name);

/// Whether variable `varid` is a coordinate variable (named like a dimension).
bool is_coordinate_var(const input_layout& layout, int varid);
