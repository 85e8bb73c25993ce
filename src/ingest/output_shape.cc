/*
 * Describes the joined output's variables and holds each tile's `file_desc` against that
 * description. It is taken from a tile's metadata or read from an output file that is already
 * open. tile_matches_output then accepts or refuses a tile and, where the orders differ,
 * rearranges its record so that index v means the output's variable v. fits_output_shape and
 * note_decomposition rely on that numbering, so they come after it; the latter fills in
 * decomposition still unknown (-1), which later matches then compare.
 */
#include "ingest/output_shape.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/exit_status.h"
#include "common/messages.h"
#include "common/nc_handle.h"
#include "ingest/attribute_values.h"

namespace {

// What variable v of `fd` differs in from `shape`, or "" when nothing does.
std::string difference(const file_desc& fd, int v, const var_shape& shape) {
  char text[3 * MAX_NC_NAME + 128];
  if (fd.var_type[v] != shape.type) {
    std::snprintf(text, sizeof text, msg::shape_type_differs, nc_type_word(fd.var_type[v]),
                  nc_type_word(shape.type));
    return text;
  }
  const int rank = fd.var_rank[v];
  if (rank != static_cast<int>(shape.dims.size())) {
    std::snprintf(text, sizeof text, msg::shape_rank_differs, rank, shape.dims.size());
    return text;
  }
  for (int i = 0; i < rank; ++i) {
    const int d = fd.var_dims[v][i];
    const dim_shape& want = shape.dims[i];
    const char* name = fd.dim_name[d];
    const bool is_record = d == fd.rec_dim;
    if (want.name != name) {
      std::snprintf(text, sizeof text, msg::shape_dimension_differs, i, name, want.name.c_str());
      return text;
    }
    if (is_record != want.is_record) {
      std::snprintf(text, sizeof text, msg::shape_record_dimension_differs, name,
                    is_record ? msg::is_record_dimension : msg::is_not_record_dimension,
                    want.is_record ? msg::is_record_dimension : msg::is_not);
      return text;
    }
    if (is_record) continue;
    // A decomposed dimension is compared by its full length: a tile holding elements 1 to 50 of
    // 100 has dim_size 50 but gives 100 here. With dim_end -1 the dimension's own size counts.
    const bool decomposed = fd.dim_end[d] != -1;
    const long length = decomposed ? fd.dim_full_size[d] : fd.dim_size[d];
    if (length != want.length) {
      std::snprintf(text, sizeof text, msg::shape_length_differs, name,
                    decomposed ? msg::length_of_full_domain : msg::length_of_dimension, length,
                    want.length);
      return text;
    }
  }
  // -1 means that no tile has told yet whether the variable is decomposed, so there is nothing to
  // compare.
  if (shape.decomposed != -1 && shape.decomposed != fd.var_decomposed[v]) {
    std::snprintf(text, sizeof text, msg::shape_decomposition_differs,
                  fd.var_decomposed[v] ? msg::is_decomposed : msg::is_not_decomposed,
                  shape.decomposed ? msg::is_decomposed : msg::is_not);
    return text;
  }
  return "";
}

}  // namespace

std::vector<long> record_lengths(const var_shape& shape) {
  std::vector<long> lengths;
  for (const dim_shape& dim : shape.dims)
    if (!dim.is_record) lengths.push_back(dim.length);
  return lengths;
}

// A scalar counts as one value. Multiplying in double keeps large shapes from overflowing an
// integer; a 4-byte variable of 10 records by 100 by 200 adds 4 * 10 * 100 * 200 = 800000 bytes.
double values_bytes(const output_shape& shape, long records) {
  double bytes = 0;
  for (const var_shape& v : shape.vars) {
    double values = nctypelen(v.type);
    for (const dim_shape& d : v.dims)
      values *= static_cast<double>(d.is_record ? records : d.length);
    bytes += values;
  }
  return bytes;
}

// Starts from a fresh output_shape, so nothing of an earlier description survives. Dimensions get
// their full-domain length, not the tile's own, so that tiles of other parts can be held against
// the result.
void take_output_shape(output_shape& join_shape, const file_desc& fd) {
  join_shape = output_shape{};
  join_shape.known = true;
  join_shape.vars.resize(static_cast<std::size_t>(fd.var_count));
  for (int v = 0; v < fd.var_count; ++v) {
    var_shape& shape = join_shape.vars[v];
    shape.name = fd.var_name[v];
    shape.type = fd.var_type[v];
    shape.decomposed = fd.var_decomposed[v];
    for (int i = 0; i < fd.var_rank[v]; ++i) {
      const int d = fd.var_dims[v][i];
      shape.dims.push_back({fd.dim_name[d], d == fd.rec_dim, fd.dim_full_size[d]});
    }
  }
}

// Builds the shape in a local and moves it into join_shape only at the end, so a failure on the
// way leaves the caller's description as it was.
outcome read_output_shape(output_shape& join_shape, int ncid, const char* out_name) {
  output_shape shape;
  shape.known = true;
  shape.existing = true;
  int dims = 0, vars = 0, atts = 0, rec_dim = -1;
  if (ncinquire(ncid, &dims, &vars, &atts, &rec_dim) == -1) {
    std::fprintf(stderr, msg::output_metadata_unreadable, out_name, nc_reason());
    return outcome::end(STATUS_FAILURE);
  }
  if (dims > MAX_NC_DIMS || vars > MAX_NC_VARS) {
    std::fprintf(stderr, msg::too_many_dimensions_or_variables, out_name, dims, vars, MAX_NC_DIMS,
                 MAX_NC_VARS);
    return outcome::end(STATUS_FAILURE);
  }
  std::vector<dim_shape> dim_list(static_cast<std::size_t>(dims));
  char name[NC_MAX_NAME + 1];
  for (int d = 0; d < dims; ++d) {
    long length = 0;
    if (ncdiminq(ncid, d, name, &length) == -1) {
      std::fprintf(stderr, msg::output_metadata_unreadable, out_name, nc_reason());
      return outcome::end(STATUS_FAILURE);
    }
    dim_list[d] = {name, d == rec_dim, length};
    if (d == rec_dim) shape.existing_records = length;
  }
  int dim_ids[MAX_VAR_DIMS];
  for (int v = 0; v < vars; ++v) {
    var_shape var;
    int rank = 0;
    // The first call leaves the dimension ids out, so the rank is checked against the capacity of
    // dim_ids before the second call fills it.
    if (ncvarinq(ncid, v, name, &var.type, &rank, nullptr, nullptr) == -1 || rank > MAX_VAR_DIMS ||
        ncvarinq(ncid, v, nullptr, nullptr, nullptr, dim_ids, nullptr) == -1) {
      std::fprintf(stderr, msg::output_metadata_unreadable, out_name, nc_reason());
      return outcome::end(STATUS_FAILURE);
    }
    var.name = name;
    for (int i = 0; i < rank; ++i) var.dims.push_back(dim_list[dim_ids[i]]);
    shape.vars.push_back(std::move(var));
  }
  join_shape = std::move(shape);
  return outcome::ok();
}

namespace {

// For each variable of `fd`, in its own order, the number of the output's
// variable of its name; -1 where the output has none.
std::vector<int> output_numbers(const output_shape& join_shape, const file_desc& fd) {
  const int known = static_cast<int>(join_shape.vars.size());
  std::vector<int> to(static_cast<std::size_t>(fd.var_count));
  // When the tile's names are the output's first names in the same order, the identity mapping
  // needs no lookup: for an output a, b, c, a tile a, b gives {0, 1}. A tile c, a goes through the
  // map and gives {2, 0}.
  bool same_order = fd.var_count <= known;
  for (int v = 0; v < fd.var_count && same_order; ++v) {
    same_order = join_shape.vars[v].name == fd.var_name[v];
    to[v] = v;
  }
  if (same_order) return to;
  std::unordered_map<std::string_view, int> number;
  for (int v = 0; v < known; ++v) number.emplace(join_shape.vars[v].name, v);
  for (int v = 0; v < fd.var_count; ++v) {
    const auto it = number.find(fd.var_name[v]);
    to[v] = it == number.end() ? -1 : it->second;
  }
  return to;
}

// Moves entry t of `fd` to entry to[t], every entry to the number of an
// output variable, and fills the numbers no entry takes with an entry of no
// dimensions, not decomposed, under the output's name, that the file lacks.
void renumber(const output_shape& join_shape, file_desc& fd, const std::vector<int>& to) {
  struct entry {
    nc_type type;
    int natts;
    std::uint8_t decomposed;
    std::vector<int> dims;
  };
  // The entries are copied out first because old and new slots overlap: moving them in place would
  // overwrite entries not yet read.
  std::vector<entry> entries;
  int count = 0;
  for (int t = 0; t < fd.var_count; ++t) {
    // One past the highest number taken becomes the new var_count. With to = {2, 0} the count is 3
    // and var_id ends as {1, -1, 0}, entry 1 being the variable the file lacks.
    count = std::max(count, to[t] + 1);
    entries.push_back({fd.var_type[t], fd.var_natts[t], fd.var_decomposed[t],
                       std::vector<int>(fd.var_dims[t], fd.var_dims[t] + fd.var_rank[t])});
  }
  for (int v = 0; v < count; ++v) {
    fd.var_id[v] = -1;
    std::snprintf(fd.var_name[v], sizeof fd.var_name[v], "%s", join_shape.vars[v].name.c_str());
    fd.var_type[v] = join_shape.vars[v].type;
    fd.var_natts[v] = 0;
    fd.var_decomposed[v] = 0;
    fd.var_rank[v] = 0;
  }
  for (std::size_t t = 0; t < entries.size(); ++t) {
    const entry& e = entries[t];
    const int v = to[t];
    // The index t serves as the library's id, which holds only while `fd` is still in the file's
    // own order on entry.
    fd.var_id[v] = static_cast<int>(t);
    fd.var_type[v] = e.type;
    fd.var_natts[v] = e.natts;
    fd.var_decomposed[v] = e.decomposed;
    fd.var_rank[v] = static_cast<int>(e.dims.size());
    std::copy(e.dims.begin(), e.dims.end(), fd.var_dims[v]);
  }
  fd.var_count = count;
}

}  // namespace

// The checks run on the tile's own numbering and the record is rearranged last, so a refused
// tile's `fd` stays unchanged.
outcome tile_matches_output(const output_shape& join_shape, file_desc& fd, const char* in_name) {
  const int known = static_cast<int>(join_shape.vars.size());
  const std::vector<int> to = output_numbers(join_shape, fd);
  std::vector<bool> present(static_cast<std::size_t>(known), false);
  for (int v = 0; v < fd.var_count; ++v) {
    if (to[v] == -1) {
      std::fprintf(stderr, msg::variable_not_in_output, fd.var_name[v], in_name);
      return outcome::failed();
    }
    present[static_cast<std::size_t>(to[v])] = true;
    const std::string what = difference(fd, v, join_shape.vars[to[v]]);
    if (!what.empty()) {
      std::fprintf(stderr, msg::variable_mismatch, fd.var_name[v], in_name, what.c_str());
      return outcome::failed();
    }
  }
  // Without a variable the other tiles decompose, this tile's part of it would
  // stay a hole; the variables that are not decomposed come from one file.
  // Appending, until a tile has told which are decomposed, every variable of
  // the output is needed: the first tile accepted describes it for the flush.
  for (int v = 0; v < known; ++v) {
    if (present[static_cast<std::size_t>(v)]) continue;
    const var_shape& shape = join_shape.vars[v];
    if (shape.decomposed == 1) {
      std::fprintf(stderr, msg::decomposed_variable_missing, in_name, shape.name.c_str());
      return outcome::failed();
    }
    if (shape.decomposed == -1) {
      std::fprintf(stderr, msg::output_variable_missing, in_name, shape.name.c_str());
      return outcome::failed();
    }
  }
  // A tile that lacks only the output's last variables is in order too: its var_count then stays
  // smaller than the output's.
  bool in_order = true;
  for (int v = 0; v < fd.var_count && in_order; ++v) in_order = to[v] == v;
  if (!in_order) renumber(join_shape, fd, to);
  return outcome::ok();
}

// Takes v as the output's number, so `fd` must already be in the output's order. Unlike
// difference(), it ignores names and decomposition. An entry that renumber() filled in has rank 0
// and so fits only an output scalar.
bool fits_output_shape(const output_shape& join_shape, const file_desc& fd, int v) {
  if (v < 0 || static_cast<std::size_t>(v) >= join_shape.vars.size()) return false;
  const var_shape& shape = join_shape.vars[static_cast<std::size_t>(v)];
  if (shape.type != fd.var_type[v] || static_cast<int>(shape.dims.size()) != fd.var_rank[v])
    return false;
  for (int i = 0; i < fd.var_rank[v]; ++i) {
    const int d = fd.var_dims[v][i];
    const dim_shape& want = shape.dims[static_cast<std::size_t>(i)];
    if ((d == fd.rec_dim) != want.is_record) return false;
    if (!want.is_record && fd.dim_full_size[d] != want.length) return false;
  }
  return true;
}

// Only variables still at -1 change, so the first tile that holds one decides. An entry with
// var_id -1 carries a filler 0 for its decomposition, which says nothing of the variable and must
// not be noted.
void note_decomposition(output_shape& join_shape, const file_desc& fd) {
  for (int v = 0; v < fd.var_count && v < static_cast<int>(join_shape.vars.size()); ++v)
    if (join_shape.vars[v].decomposed == -1 && fd.var_id[v] != -1)
      join_shape.vars[v].decomposed = fd.var_decomposed[v];
}
