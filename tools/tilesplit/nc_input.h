#pragma once

#include <netcdf.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quote.h"

// Any failure that ends a run; main prints the message after "tilesplit: error: ".
struct split_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Throws split_error("<what>: <library message>") unless `status` is NC_NOERR.
void nc_check(int status, const std::string& what);

/// Owns one open netCDF id. The destructor closes it and ignores the result, so
/// no failure path leaks it; the normal path calls close() and checks the
/// result, because a tile's last writes may only reach the disk then.
class nc_guard {
 public:
  nc_guard() = default;
  explicit nc_guard(int id) : id_(id) {}
  nc_guard(const nc_guard&) = delete;
  nc_guard& operator=(const nc_guard&) = delete;
  ~nc_guard() { close(); }

  int id() const { return id_; }

  /// Closes the id if it is open and returns the library's result.
  int close() {
    if (id_ < 0) return NC_NOERR;
    const int status = nc_close(id_);
    id_ = -1;
    return status;
  }

 private:
  int id_ = -1;
};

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

  int id() const { return guard.id(); }

  std::string path;
  nc_guard guard;
  input_layout layout;
};

/// The id of the dimension or variable named `name`, or -1.
int find_dim(const input_layout& layout, std::string_view name);
int find_var(const input_layout& layout, std::string_view name);

/// Whether variable `varid` is a coordinate variable (named like a dimension).
bool is_coordinate_var(const input_layout& layout, int varid);
