/*
 * Turns an in-memory description of a netCDF file into a file on disk and back, through the netCDF
 * C library. Writing follows the order the library asks for: create, define dimensions, then
 * variables with their attributes, leave define mode, put the data, close. Reading walks the ids
 * and collects names, attributes and values into the same structures, so the two sides can be
 * compared or chained. A library failure becomes an exception that names the call and its subject.
 * Numbers cross the library as doubles and text as characters, while the raw-byte helpers allow
 * comparisons without that conversion.
 */
#include "support/nc_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string_view>

#include "common/nc_handle.h"

namespace {

// Throws on any status but NC_NOERR, so callers can write library calls one after another. The
// message reads like "nc_open in.nc: " followed by the library's own text for the status.
void check(int rc, std::string_view call, std::string_view subject) {
  if (rc == NC_NOERR) return;
  throw std::runtime_error(std::string(call) + " " + std::string(subject) + ": " + nc_strerror(rc));
}

// The format constants that nc_inq_format reports are not the flags nc_create takes, so one must
// be mapped to the other. Classic is the absence of a flag, hence 0.
int create_mode(int format) {
  switch (format) {
    case NC_FORMAT_CLASSIC:
      return 0;
    case NC_FORMAT_64BIT_OFFSET:
      return NC_64BIT_OFFSET;
    case NC_FORMAT_CDF5:
      return NC_64BIT_DATA;
    case NC_FORMAT_NETCDF4_CLASSIC:
      return NC_NETCDF4 | NC_CLASSIC_MODEL;
    case NC_FORMAT_NETCDF4:
      return NC_NETCDF4;
  }
  throw std::runtime_error("write_fixture: unknown format " + std::to_string(format));
}

// NC_STRING attributes go through an array of pointers to the strings.
void put_string_att(int ncid, int varid, const fx_att& att) {
  // The pointers borrow from att.strings, which must stay unchanged until the call returns.
  std::vector<const char*> items;
  for (const std::string& item : att.strings) items.push_back(item.c_str());
  check(nc_put_att_string(ncid, varid, att.name.c_str(), items.size(), items.data()),
        "nc_put_att_string", att.name);
}

// The library allocates the strings and the caller has to release them, so they are copied before
// nc_free_string. A null entry becomes an empty string, because a std::string cannot be built from
// null.
std::vector<std::string> get_string_att(int ncid, int varid, const std::string& name, size_t len) {
  std::vector<char*> items(len, nullptr);
  check(nc_get_att_string(ncid, varid, name.c_str(), items.data()), "nc_get_att_string", name);
  std::vector<std::string> strings;
  for (char* item : items) strings.emplace_back(item ? item : "");
  nc_free_string(len, items.data());
  return strings;
}

// The type decides which member of `att` counts: strings, text or values; the other two are
// ignored. Numbers are passed as doubles and the library converts them to att.type.
void put_att(int ncid, int varid, const fx_att& att) {
  if (att.type == NC_STRING)
    put_string_att(ncid, varid, att);
  else if (att.type == NC_CHAR)
    check(nc_put_att_text(ncid, varid, att.name.c_str(), att.text.size(), att.text.data()),
          "nc_put_att_text", att.name);
  else
    check(nc_put_att_double(ncid, varid, att.name.c_str(), att.type, att.values.size(),
                            att.values.data()),
          "nc_put_att_double", att.name);
}

// Attributes are numbered from 0, so walking the numbers keeps their order in the file. `varid`
// may be NC_GLOBAL, with `natts` the global count. Fills the same member that put_att would read
// for the type.
std::vector<fx_att> get_atts(int ncid, int varid, int natts) {
  std::vector<fx_att> atts;
  for (int a = 0; a < natts; ++a) {
    char name[NC_MAX_NAME + 1];
    check(nc_inq_attname(ncid, varid, a, name), "nc_inq_attname", std::to_string(a));
    fx_att att;
    att.name = name;
    size_t len = 0;
    check(nc_inq_att(ncid, varid, name, &att.type, &len), "nc_inq_att", att.name);
    if (att.type == NC_STRING) {
      att.strings = get_string_att(ncid, varid, att.name, len);
    } else if (att.type == NC_CHAR) {
      att.text.resize(len);
      check(nc_get_att_text(ncid, varid, name, att.text.data()), "nc_get_att_text", att.name);
    } else {
      att.values.resize(len);
      check(nc_get_att_double(ncid, varid, name, att.values.data()), "nc_get_att_double", att.name);
    }
    atts.push_back(std::move(att));
  }
  return atts;
}

// The extent of variable `varid` along each of its dimensions, now.
std::vector<size_t> var_shape(int ncid, int varid, const std::string& var) {
  // For a scalar both vectors stay empty, which element_count turns into one element.
  int ndims = 0;
  check(nc_inq_varndims(ncid, varid, &ndims), "nc_inq_varndims", var);
  std::vector<int> dimids(ndims);
  check(nc_inq_vardimid(ncid, varid, dimids.data()), "nc_inq_vardimid", var);
  std::vector<size_t> shape(ndims);
  for (int d = 0; d < ndims; ++d)
    check(nc_inq_dimlen(ncid, dimids[d], &shape[d]), "nc_inq_dimlen", var);
  return shape;
}

// {3, 4} gives 12, an empty shape gives 1, and a zero length anywhere gives 0, which the readers
// take as nothing to fetch.
size_t element_count(const std::vector<size_t>& shape) {
  size_t n = 1;
  for (size_t len : shape) n *= len;
  return n;
}

}  // namespace

void write_fixture(const std::string& path, const fx_file& desc) {
  nc_id nc;
  check(nc_create(path.c_str(), NC_CLOBBER | create_mode(desc.format), &nc.id), "nc_create", path);

  std::map<std::string, int> dimids;
  std::map<std::string, size_t> dimlens;  // records written, for the unlimited one
  for (const fx_dim& dim : desc.dims) {
    int dimid = -1;
    // The unlimited dimension is defined without a length; dimlens keeps its record count for the
    // data phase below.
    check(nc_def_dim(nc.id, dim.name.c_str(), dim.unlimited ? NC_UNLIMITED : dim.len, &dimid),
          "nc_def_dim", dim.name);
    dimids[dim.name] = dimid;
    dimlens[dim.name] = static_cast<size_t>(dim.len);
  }

  std::vector<int> varids;
  for (const fx_var& var : desc.vars) {
    std::vector<int> ids;
    for (const std::string& dim : var.dims) {
      const auto it = dimids.find(dim);
      if (it == dimids.end())
        throw std::runtime_error("write_fixture: " + var.name + " uses undefined dimension " + dim);
      ids.push_back(it->second);
    }
    int varid = -1;
    check(nc_def_var(nc.id, var.name.c_str(), var.type, static_cast<int>(ids.size()), ids.data(),
                     &varid),
          "nc_def_var", var.name);
    // Storage can only be set before nc_enddef. The library reads one chunk length per dimension,
    // so `chunks` needs as many entries as `dims`.
    if (!var.chunks.empty())
      check(nc_def_var_chunking(nc.id, varid, NC_CHUNKED, var.chunks.data()), "nc_def_var_chunking",
            var.name);
    // The two ones switch on the shuffle filter and compression; the level comes last.
    if (var.deflate > 0)
      check(nc_def_var_deflate(nc.id, varid, 1, 1, var.deflate), "nc_def_var_deflate", var.name);
    for (const fx_att& att : var.atts) put_att(nc.id, varid, att);
    varids.push_back(varid);
  }
  for (const fx_att& att : desc.gatts) put_att(nc.id, NC_GLOBAL, att);
  // Data calls on a classic file fail while it is still in define mode.
  check(nc_enddef(nc.id), "nc_enddef", path);

  for (size_t v = 0; v < desc.vars.size(); ++v) {
    const fx_var& var = desc.vars[v];
    const bool is_text = var.type == NC_CHAR;
    const size_t given = is_text ? var.text.size() : var.values.size();
    // Comes before the count check, so a variable without values is skipped instead of being
    // reported as a mismatch.
    if (given == 0) continue;
    // The whole-variable calls stop at the current record count, which is
    // zero for a new file, so the extent comes from the description. A scalar
    // ignores start and count, but the library still wants them non-null.
    std::vector<size_t> start(std::max<size_t>(var.dims.size(), 1), 0);
    // With two records of "time" and an "x" of 3, count becomes {2, 3} and 6 values are expected;
    // a scalar keeps {1}.
    std::vector<size_t> count(start.size(), 1);
    for (size_t d = 0; d < var.dims.size(); ++d) count[d] = dimlens[var.dims[d]];
    const size_t expected = element_count(count);
    // The library reads as many values as `count` says, so a shorter vector would be read past its
    // end.
    if (given != expected)
      throw std::runtime_error("write_fixture: " + var.name + " has " + std::to_string(given) +
                               " values for " + std::to_string(expected) + " elements");
    if (is_text)
      check(nc_put_vara_text(nc.id, varids[v], start.data(), count.data(), var.text.data()),
            "nc_put_vara_text", var.name);
    else
      check(nc_put_vara_double(nc.id, varids[v], start.data(), count.data(), var.values.data()),
            "nc_put_vara_double", var.name);
  }
  // Buffered data may reach the disk only on closing, so this status matters as much as those of
  // the writes.
  check(nc.close(), "nc_close", path);
}

// Takes 0 to n-1 as the ids, which holds in the classic model; subgroups are not visited. Chunk
// lengths and the deflate level are not read back and keep their defaults.
fx_file read_fixture(const std::string& path) {
  nc_id nc;
  check(nc_open(path.c_str(), NC_NOWRITE, &nc.id), "nc_open", path);
  fx_file file;
  check(nc_inq_format(nc.id, &file.format), "nc_inq_format", path);
  int ndims = 0, nvars = 0, ngatts = 0;
  check(nc_inq(nc.id, &ndims, &nvars, &ngatts, nullptr), "nc_inq", path);
  // netCDF-4 files may have several unlimited dimensions.
  int nunlim = 0;
  // With a null array the call gives just the count, which sizes the vector for the second call.
  check(nc_inq_unlimdims(nc.id, &nunlim, nullptr), "nc_inq_unlimdims", path);
  std::vector<int> unlimited(nunlim);
  check(nc_inq_unlimdims(nc.id, &nunlim, unlimited.data()), "nc_inq_unlimdims", path);

  std::vector<std::string> dim_names;
  for (int d = 0; d < ndims; ++d) {
    char name[NC_MAX_NAME + 1];
    size_t len = 0;
    check(nc_inq_dim(nc.id, d, name, &len), "nc_inq_dim", path);
    fx_dim dim;
    dim.name = name;
    // For an unlimited dimension this is the current number of records, the same meaning `len` has
    // in write_fixture.
    dim.len = static_cast<long>(len);
    dim.unlimited = std::find(unlimited.begin(), unlimited.end(), d) != unlimited.end();
    dim_names.push_back(dim.name);
    file.dims.push_back(std::move(dim));
  }

  for (int v = 0; v < nvars; ++v) {
    char name[NC_MAX_NAME + 1];
    fx_var var;
    int natts = 0;
    check(nc_inq_varname(nc.id, v, name), "nc_inq_varname", path);
    var.name = name;
    check(nc_inq_vartype(nc.id, v, &var.type), "nc_inq_vartype", var.name);
    check(nc_inq_varnatts(nc.id, v, &natts), "nc_inq_varnatts", var.name);
    int var_ndims = 0;
    check(nc_inq_varndims(nc.id, v, &var_ndims), "nc_inq_varndims", var.name);
    std::vector<int> dimids(var_ndims);
    check(nc_inq_vardimid(nc.id, v, dimids.data()), "nc_inq_vardimid", var.name);
    for (int dimid : dimids) {
      char dim_name[NC_MAX_NAME + 1];
      check(nc_inq_dimname(nc.id, dimid, dim_name), "nc_inq_dimname", var.name);
      var.dims.emplace_back(dim_name);
    }
    var.atts = get_atts(nc.id, v, natts);
    const size_t n = element_count(var_shape(nc.id, v, var.name));
    if (n > 0) {
      // The library does not convert between text and numbers, so characters need a call of their
      // own.
      if (var.type == NC_CHAR) {
        var.text.resize(n);
        check(nc_get_var_text(nc.id, v, var.text.data()), "nc_get_var_text", var.name);
      } else {
        var.values.resize(n);
        check(nc_get_var_double(nc.id, v, var.values.data()), "nc_get_var_double", var.name);
      }
    }
    file.vars.push_back(std::move(var));
  }
  file.gatts = get_atts(nc.id, NC_GLOBAL, ngatts);
  check(nc.close(), "nc_close", path);
  return file;
}

// nc_get_var converts no values: the bytes are in memory layout and host byte order, so negative
// zeros and NaN patterns can be told apart.
std::vector<unsigned char> read_var_bytes(const std::string& path, const std::string& var) {
  nc_id nc;
  check(nc_open(path.c_str(), NC_NOWRITE, &nc.id), "nc_open", path);
  int varid = -1;
  check(nc_inq_varid(nc.id, var.c_str(), &varid), "nc_inq_varid", var);
  nc_type type = NC_NAT;
  check(nc_inq_vartype(nc.id, varid, &type), "nc_inq_vartype", var);
  // Strings come back as pointers the caller must free, not as flat bytes.
  if (type == NC_STRING) throw std::runtime_error("read_var_bytes: " + var + " holds strings");
  size_t type_size = 0;
  check(nc_inq_type(nc.id, type, nullptr, &type_size), "nc_inq_type", var);
  std::vector<unsigned char> bytes(type_size * element_count(var_shape(nc.id, varid, var)));
  if (!bytes.empty()) check(nc_get_var(nc.id, varid, bytes.data()), "nc_get_var", var);
  check(nc.close(), "nc_close", path);
  return bytes;
}

// Narrows each double to the C type that goes with var.type and copies its bytes in host order,
// the layout nc_get_var fills. Values must lie within the type, since an out-of-range cast to an
// integer is undefined.
std::vector<unsigned char> value_bytes(const fx_var& var) {
  if (var.type == NC_CHAR) return {var.text.begin(), var.text.end()};
  std::vector<unsigned char> out;
  // Generic, so that the size follows the cast at each call: 2 bytes for a short, 8 for a double.
  auto put = [&out](auto value) {
    unsigned char b[sizeof value];
    std::memcpy(b, &value, sizeof value);
    out.insert(out.end(), b, b + sizeof value);
  };
  for (double x : var.values) {
    switch (var.type) {
      case NC_BYTE:
        put(static_cast<signed char>(x));
        break;
      case NC_SHORT:
        put(static_cast<short>(x));
        break;
      case NC_INT:
        put(static_cast<int>(x));
        break;
      case NC_FLOAT:
        put(static_cast<float>(x));
        break;
      case NC_DOUBLE:
        put(x);
        break;
      default:
        throw std::runtime_error(std::string("value_bytes: not a classic type: ") + var.name);
    }
  }
  return out;
}

std::string read_file_bytes(const std::string& path) {
  // Binary mode keeps the platform from translating line ends, which would alter the bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read_file_bytes: cannot open " + path);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("read_file_bytes: cannot read " + path);
  return bytes;
}

// The initializers here follow the member order of fx_att: name, type, values, text, strings.
// Skipped members in between need an empty pair of braces.
fx_att text_att(const std::string& name, const std::string& text) {
  return {name, NC_CHAR, {}, text};
}

fx_att string_att(const std::string& name, std::vector<std::string> strings) {
  return {name, NC_STRING, {}, {}, std::move(strings)};
}

fx_att num_att(const std::string& name, nc_type type, std::vector<double> values) {
  return {name, type, std::move(values), {}};
}

// Both ends are inclusive: (1, 8, 5, 8) is the second half of a domain of eight elements counted
// from 1.
fx_att decomposition(long first, long last, long part_first, long part_last) {
  return num_att("domain_decomposition", NC_INT,
                 {double(first), double(last), double(part_first), double(part_last)});
}

std::string type_name(nc_type type) {
  char name[NC_MAX_NAME + 1];
  // The library names its atomic types whatever the id.
  if (nc_inq_type(NC_GLOBAL, type, name, nullptr) != NC_NOERR) return "other";
  return name;
}

std::size_t type_size(nc_type type) {
  std::size_t size = 0;
  check(nc_inq_type(NC_GLOBAL, type, nullptr, &size), "nc_inq_type", std::to_string(type));
  return size;
}

namespace {

// Shared by the const and the mutable lookup.
template <typename File>
auto& find_var(File& file, std::string_view name) {
  // With duplicate names the first match wins.
  const auto it = std::find_if(file.vars.begin(), file.vars.end(),
                               [&](const fx_var& v) { return v.name == name; });
  if (it == file.vars.end()) throw std::runtime_error("no variable " + std::string(name));
  return *it;
}

}  // namespace

// The reference points into file.vars and is good until that vector grows or shrinks.
const fx_var& var_named(const fx_file& file, std::string_view name) {
  return find_var(file, name);
}

fx_var& var_named(fx_file& file, std::string_view name) {
  return find_var(file, name);
}

// Null is an ordinary answer here, unlike for variables and dimensions, so callers must test it
// before use.
const fx_att* att_named(const std::vector<fx_att>& atts, std::string_view name) {
  for (const fx_att& a : atts)
    if (a.name == name) return &a;
  return nullptr;
}

const fx_dim& dim_named(const fx_file& file, std::string_view name) {
  for (const fx_dim& d : file.dims)
    if (d.name == name) return d;
  throw std::runtime_error("no dimension " + std::string(name));
}
