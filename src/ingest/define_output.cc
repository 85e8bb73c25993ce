#include "ingest/define_output.h"

#include <netcdf.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/exit_status.h"
#include "common/messages.h"
#include "common/nc_handle.h"
#include "ingest/attribute_values.h"
#include "ingest/copy_attribute.h"
#include "ingest/output_storage.h"

namespace {

// Reads attribute `name` of variable `v` as one value of `var_type` into
// `cell` (8 bytes): the first value when there are several, converted when
// the attribute has another type. False when that cannot be done.
bool read_hole_value(int ncid, int v, const char* name, nc_type type, int len, nc_type var_type,
                     unsigned char* cell) {
  // Strings and user types would be allocated by the library on reading.
  if (len < 1 || type < NC_BYTE || type > NC_UINT64) return false;
  const int width = nctypelen(type);
  if (width <= 0) return false;
  std::vector<unsigned char> raw(static_cast<std::size_t>(width) * len);
  if (ncattget(ncid, v, name, raw.data()) == -1) return false;
  if (!convert_value(raw.data(), type, var_type, cell)) return false;
  // An integer variable holds a fraction only cut to another value (-999.5
  // as -999), which its data may well hold: a value it cannot hold exactly
  // is as unusable as one out of its range. (A float variable takes the
  // nearest float, as the library converts the attribute itself.)
  const bool from_real = type == NC_FLOAT || type == NC_DOUBLE;
  const bool to_real = var_type == NC_FLOAT || var_type == NC_DOUBLE;
  if (!from_real || to_real) return true;
  unsigned char given[8], held[8];
  double a = 0, b = 0;
  if (!convert_value(raw.data(), type, NC_DOUBLE, given) ||
      !convert_value(cell, var_type, NC_DOUBLE, held))
    return false;
  std::memcpy(&a, given, sizeof a);
  std::memcpy(&b, held, sizeof b);
  return a == b;
}

void refuse_variable(const char* var_name) {
  std::fprintf(stderr, msg::variable_not_definable, var_name);
}

}  // namespace

outcome output_can_define(const file_desc& in, bool classic_types) {
  if (!classic_types) return outcome::ok();
  for (int v = 0; v < in.var_count; ++v) {
    // The classic model has the six types up to double and no others.
    if (in.var_type[v] > NC_DOUBLE) {
      refuse_variable(in.var_name[v]);
      return outcome::failed();
    }
  }
  return outcome::ok();
}

bool capture_hole_value(int ncid, int v, nc_type var_type, const char* var_name,
                        unsigned char* cell) {
  // A "missing_value" that cannot be used gives way to the "_FillValue".
  const char* unusable = nullptr;
  bool found = false;
  for (const char* name : {"missing_value", "_FillValue"}) {
    nc_type type;
    int len = 0;
    if (ncattinq(ncid, v, name, &type, &len) == -1) continue;
    found = read_hole_value(ncid, v, name, type, len, var_type, cell);
    if (found) break;
    if (unusable == nullptr) unusable = name;
  }
  if (unusable != nullptr) {
    std::fprintf(stderr, msg::fill_value_unusable, unusable, var_name,
                 found ? msg::holes_get_fill_value : msg::holes_get_zero);
  }
  return found;
}

outcome define_output(const file_desc& in, file_desc& out, const run_settings& s) {
  const char* out_name = s.out_name.c_str();
  const std::uint8_t verbosity = s.verbosity;
  const std::uint8_t use_missing = s.use_missing;
  // What the output cannot hold, no other tile of the set can give it.
  constexpr outcome refused = outcome::end(STATUS_FAILURE);
  if (verbosity != 0) std::printf(msg::creating_output, out_name);

  // Each definition is checked: one that failed would shift the ids of all
  // that follow, and the data would go into the wrong dimensions or variables.
  for (int d = 0; d < in.dim_count; ++d) {
    const long length = d == in.rec_dim ? NC_UNLIMITED : in.dim_full_size[d];
    if (ncdimdef(out.ncid, in.dim_name[d], length) == -1) {
      std::fprintf(stderr, msg::dimension_not_definable, in.dim_name[d]);
      return refused;
    }
  }

  // What the classic model lacks is carried in its types, and only a
  // netCDF-4 file has chunks.
  const storage_settings& storage = s.storage;
  const bool classic_types = storage.classic_types;

  if (output_can_define(in, classic_types).failed_any()) return refused;
  user_type_map user_types;
  char name[NC_MAX_NAME + 1];
  for (int v = 0; v < in.var_count; ++v) {
    if (ncvardef(out.ncid, in.var_name[v], in.var_type[v], in.var_rank[v], in.var_dims[v]) == -1) {
      refuse_variable(in.var_name[v]);
      return refused;
    }
    if (define_storage(out.ncid, in, v, storage).failed_any()) return refused;
    // Only a decomposed variable can have holes to fill.
    if (use_missing && in.var_decomposed[v] &&
        capture_hole_value(in.ncid, v, in.var_type[v], in.var_name[v], out.var_missing[v]))
      out.var_has_missing[v] = 1;
    for (int a = 0; a < in.var_natts[v]; ++a) {
      name[0] = '\0';
      ncattname(in.ncid, v, a, name);
      if (std::strcmp(name, "domain_decomposition") == 0) continue;
      if (copy_attribute({in.ncid, v}, name, {out.ncid, v}, classic_types, user_types,
                         in.var_name[v], verbosity)
              .failed_any())
        return refused;
    }
  }

  for (int a = 0; a < in.gatt_count; ++a) {
    name[0] = '\0';
    ncattname(in.ncid, NC_GLOBAL, a, name);
    if (std::strcmp(name, "NumFilesInSet") == 0) continue;
    if (std::strcmp(name, "filename") == 0) {
      if (ncattput(out.ncid, NC_GLOBAL, "filename", NC_CHAR,
                   static_cast<int>(std::strlen(out_name)), out_name) == -1) {
        std::fprintf(stderr, msg::filename_attribute_failed, nc_reason());
        return refused;
      }
      continue;
    }
    if (copy_attribute({in.ncid, NC_GLOBAL}, name, {out.ncid, NC_GLOBAL}, classic_types, user_types,
                       nullptr, verbosity)
            .failed_any())
      return refused;
  }

  // The layout is fixed here and the header written. A failure (a padding
  // the format cannot hold, a file system that refuses the bytes) is one of
  // the output: a netCDF-4 file in this state cannot even be abandoned
  // safely, so the definition is kept and the run told it is incomplete.
  if (const int rc = nc__enddef(out.ncid, static_cast<std::size_t>(s.header_pad), 4, 0, 4);
      rc != NC_NOERR) {
    std::fprintf(stderr, msg::header_write_failed, nc_status_reason(rc));
    return outcome::failed();
  }
  return outcome::ok();
}
