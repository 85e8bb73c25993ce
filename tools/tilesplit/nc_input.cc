/*
 * Opens the input read-only and copies its structure into an input_layout, which the lookup
 * functions search without going back to the file. Constructing an input_file runs open_input and
 * then read_layout, and the first problem throws split_error, so an input_file that exists has
 * passed the checks. Positions in `dims` and `vars` equal the netCDF ids, so an id can be used
 * directly as an index.
 */
#include "nc_input.h"

#include "common/messages.h"
#include "messages.h"

namespace {

// Relies on netcdf.h numbering byte, char, short, int, float and double in a row; the unsigned,
// 64-bit and string types come after them.
bool is_classic_type(nc_type type) {
  return type >= NC_BYTE && type <= NC_DOUBLE;
}

int open_input(const std::string& path) {
  int id = -1;
  nc_check(nc_open(path.c_str(), NC_NOWRITE, &id),
           msg::formatted(split_msg::input_not_opened, path.c_str()));
  return id;
}

input_layout read_layout(int ncid, const std::string& path) {
  input_layout layout;
  const std::string where = msg::formatted(split_msg::structure_unreadable, path.c_str());
  nc_check(nc_inq_format(ncid, &layout.format), where);

  int groups = 0;
  nc_check(nc_inq_grps(ncid, &groups, nullptr), where);
  if (groups > 0) throw split_error(msg::formatted(split_msg::has_groups, path.c_str()));
  int unlimited = 0;
  nc_check(nc_inq_unlimdims(ncid, &unlimited, nullptr), where);
  if (unlimited > 1) throw split_error(msg::formatted(split_msg::many_unlimited, path.c_str()));

  int dim_count = 0;
  int var_count = 0;
  nc_check(nc_inq(ncid, &dim_count, &var_count, &layout.global_att_count, &layout.record_dim),
           where);

  char name[NC_MAX_NAME + 1];
  for (int d = 0; d < dim_count; ++d) {
    dim_info dim;
    nc_check(nc_inq_dim(ncid, d, name, &dim.length), where);
    dim.name = name;
    dim.unlimited = d == layout.record_dim;
    layout.dims.push_back(std::move(dim));
  }

  for (int v = 0; v < var_count; ++v) {
    var_info var;
    int rank = 0;
    nc_check(nc_inq_varndims(ncid, v, &rank), where);
    // The rank has to be known first, because nc_inq_var writes that many ids into `dims`.
    var.dims.resize(static_cast<std::size_t>(rank));
    nc_check(nc_inq_var(ncid, v, name, &var.type, nullptr, var.dims.data(), &var.att_count), where);
    var.name = name;
    if (!is_classic_type(var.type))
      throw split_error(msg::formatted(split_msg::type_not_classic, var.name.c_str()));
    nc_check(nc_inq_type(ncid, var.type, nullptr, &var.element_size), where);
    layout.vars.push_back(std::move(var));
  }
  return layout;
}

}  // namespace

void nc_check(int status, const std::string& what) {
  if (status != NC_NOERR)
    throw split_error(msg::formatted(split_msg::library_failed, what.c_str(), nc_strerror(status)));
}

// Members are initialised in the order of their declaration, and `layout` reads file.id, so `file`
// must stay declared before it.
input_file::input_file(const std::string& input_path)
    : path(input_path), file(open_input(input_path)), layout(read_layout(file.id, input_path)) {}

int find_dim(const input_layout& layout, std::string_view name) {
  for (std::size_t d = 0; d < layout.dims.size(); ++d)
    if (layout.dims[d].name == name) return static_cast<int>(d);
  return -1;
}

int find_var(const input_layout& layout, std::string_view name) {
  for (std::size_t v = 0; v < layout.vars.size(); ++v)
    if (layout.vars[v].name == name) return static_cast<int>(v);
  return -1;
}

// Goes by the name alone: a variable with several dimensions counts too if its name is that of a
// dimension.
bool is_coordinate_var(const input_layout& layout, int varid) {
  return find_dim(layout, layout.vars[static_cast<std::size_t>(varid)].name) >= 0;
}
