/*
 * Builds a netCDF file image in memory from a description, without calling the library to write
 * it. The layout needs the header's length and the header needs the layout's offsets, so the
 * header is built twice: first with an empty layout, to measure it, then with the real sizes and
 * offsets. This works because each number takes the same room whatever its value. The data that
 * follows is a byte pattern, unrelated to the types of the variables.
 */
#include "support/cdf_bytes.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "support/nc_fixture.h"

namespace {

// Each tag opens a list that has entries; an empty list is written as two zero words instead.
constexpr std::uint32_t tag_dimension = 0x0A;
constexpr std::uint32_t tag_variable = 0x0B;
constexpr std::uint32_t tag_attribute = 0x0C;
constexpr std::int64_t saturated = std::int64_t{1} << 62;

// Writes the low `bytes` bytes of value, most significant first, whatever the byte order of the
// machine: 10 in 4 bytes becomes 00 00 00 0A.
void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_u32(std::string& out, std::uint32_t value) {
  put_be(out, value, 4);
}

// Pads by the length of the whole string, not of the last item. That is right only because each
// item starts at a multiple of 4, beginning with the 4 bytes of magic and version.
void pad4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

// The stored length excludes the padding: "lat" is written as length 3, three letters and one zero
// byte.
void put_name(std::string& out, const std::string& name) {
  put_u32(out, static_cast<std::uint32_t>(name.size()));
  out += name;
  pad4(out);
}

int width_of(nc_type type) {
  if (type < NC_BYTE || type > NC_DOUBLE)
    throw std::runtime_error("cdf_bytes: not a classic type: " + std::to_string(type));
  return static_cast<int>(type_size(type));
}

// v must lie within the range of an integer type, since C++ leaves the conversion undefined
// otherwise. Going through the unsigned type of the same width keeps the two's complement bits: -1
// as a short becomes FF FF.
void put_value(std::string& out, nc_type type, double v) {
  switch (type) {
    case NC_BYTE:
      put_be(out, static_cast<std::uint8_t>(static_cast<std::int8_t>(v)), 1);
      break;
    case NC_SHORT:
      put_be(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
      break;
    case NC_INT:
      put_be(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4);
      break;
    case NC_FLOAT:
      // bit_cast takes the bits of the float as they are, so put_be can order them like those of
      // an integer.
      put_be(out, std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4);
      break;
    case NC_DOUBLE:
      put_be(out, std::bit_cast<std::uint64_t>(v), 8);
      break;
    default:
      throw std::runtime_error("cdf_bytes: no numeric values for type " + std::to_string(type));
  }
}

void put_atts(std::string& out, const std::vector<cdf_att>& atts) {
  if (atts.empty()) {
    put_u32(out, 0);
    put_u32(out, 0);
    return;
  }
  put_u32(out, tag_attribute);
  put_u32(out, static_cast<std::uint32_t>(atts.size()));
  for (const cdf_att& a : atts) {
    put_name(out, a.name);
    put_u32(out, static_cast<std::uint32_t>(a.type));
    // For text the count is the number of bytes and `values` is ignored; for other types `text` is
    // ignored.
    if (a.type == NC_CHAR) {
      put_u32(out, static_cast<std::uint32_t>(a.text.size()));
      out += a.text;
    } else {
      put_u32(out, static_cast<std::uint32_t>(a.values.size()));
      for (double v : a.values) put_value(out, a.type, v);
    }
    // Padding follows the whole array, not each value: three shorts take 6 bytes and get 2 more.
    pad4(out);
  }
}

// Only the first dimension is looked at, and a scalar is never a record variable. An id outside
// the dimension list makes at() throw.
bool is_record_var(const cdf_file& f, const cdf_var& v) {
  return !v.dimids.empty() && f.dims.at(static_cast<std::size_t>(v.dimids[0])).len == 0;
}

// Bytes of one variable (of one record, for a record variable), saturating.
std::int64_t var_bytes(const cdf_file& f, const cdf_var& v) {
  std::int64_t n = width_of(v.type);
  // The record dimension is skipped because its length of 0 would turn the product into 0.
  for (std::size_t i = is_record_var(f, v) ? 1 : 0; i < v.dimids.size(); ++i) {
    const std::int64_t len = f.dims.at(static_cast<std::size_t>(v.dimids[i])).len;
    // Testing by division before the multiplication keeps the product from overflowing. The check
    // for 0 avoids dividing by it.
    if (len != 0 && n > saturated / len) return saturated;
    n *= len;
  }
  // Rounds up to a multiple of 4: three shorts take 6 bytes and count as 8.
  return (n + 3) / 4 * 4;
}

// vsize and begin run parallel to the file's variables, or are both empty while the header is only
// being measured. fixed_end is an offset from the start of the file, not a length; recsize is the
// sum over the record variables.
struct layout {
  std::vector<std::int64_t> vsize, begin;
  std::int64_t fixed_end = 0;
  std::int64_t recsize = 0;
};

std::string header(const cdf_file& f, const layout& lay) {
  std::string out = "CDF";
  out.push_back(static_cast<char>(f.version));
  // A record count of -1 comes out as all ones, the mark for a count that readers must work out
  // themselves.
  put_u32(out, static_cast<std::uint32_t>(f.numrecs));
  if (f.dims.empty()) {
    put_u32(out, 0);
    put_u32(out, 0);
  } else {
    put_u32(out, tag_dimension);
    put_u32(out, static_cast<std::uint32_t>(f.dims.size()));
    for (const cdf_dim& d : f.dims) {
      put_name(out, d.name);
      put_u32(out, static_cast<std::uint32_t>(d.len));
    }
  }
  put_atts(out, f.gatts);
  if (f.vars.empty()) {
    put_u32(out, 0);
    put_u32(out, 0);
  } else {
    put_u32(out, tag_variable);
    put_u32(out, static_cast<std::uint32_t>(f.vars.size()));
    for (std::size_t i = 0; i < f.vars.size(); ++i) {
      const cdf_var& v = f.vars[i];
      put_name(out, v.name);
      put_u32(out, static_cast<std::uint32_t>(v.dimids.size()));
      for (int d : v.dimids) put_u32(out, static_cast<std::uint32_t>(d));
      put_atts(out, v.atts);
      put_u32(out, static_cast<std::uint32_t>(v.type));
      // A size beyond 32 bits is written as all ones, as the library does.
      const std::int64_t vsize = lay.vsize.empty() ? 0 : lay.vsize[i];
      put_u32(out, vsize > 0xffffffffLL ? 0xffffffffu : static_cast<std::uint32_t>(vsize));
      const std::int64_t begin = lay.begin.empty() ? 0 : lay.begin[i];
      // The version sets the width of an offset, and so the length of the header: 8 bytes in
      // version 2, 4 in version 1.
      put_be(out, static_cast<std::uint64_t>(begin), f.version == 2 ? 8 : 4);
    }
  }
  return out;
}

layout lay_out(const cdf_file& f) {
  layout lay;
  const std::int64_t header_size = static_cast<std::int64_t>(header(f, {}).size());
  std::int64_t at = header_size;
  for (const cdf_var& v : f.vars) {
    // The sizes must be known before the loops below, which advance the offset by them. A size set
    // by the caller also moves the variables placed after it.
    lay.vsize.push_back(v.vsize >= 0 ? v.vsize : var_bytes(f, v));
    lay.begin.push_back(0);
  }
  // Two passes put the fixed variables before the record variables, whatever their order in the
  // file's list.
  for (std::size_t i = 0; i < f.vars.size(); ++i) {
    if (is_record_var(f, f.vars[i])) continue;
    // An offset set by the caller changes only what the header says; `at` still advances as if the
    // variable lay in its computed place.
    lay.begin[i] = f.vars[i].begin >= 0 ? f.vars[i].begin : at;
    at = std::min(saturated, at + lay.vsize[i]);
  }
  lay.fixed_end = at;
  for (std::size_t i = 0; i < f.vars.size(); ++i) {
    if (!is_record_var(f, f.vars[i])) continue;
    lay.begin[i] = f.vars[i].begin >= 0 ? f.vars[i].begin : at;
    at = std::min(saturated, at + lay.vsize[i]);
    lay.recsize = std::min(saturated, lay.recsize + lay.vsize[i]);
  }
  return lay;
}

}  // namespace

std::size_t cdf_header_size(const cdf_file& file) {
  return header(file, {}).size();
}

std::string cdf_bytes(const cdf_file& file, std::int64_t data_bytes) {
  if (file.version != 1 && file.version != 2)
    throw std::runtime_error("cdf_bytes: version must be 1 or 2");
  const layout lay = lay_out(file);
  std::string out = header(file, lay);
  if (data_bytes < 0) {
    constexpr std::int64_t most = std::int64_t{1} << 30;
    const std::int64_t records = file.numrecs < 0 ? 0 : file.numrecs;
    // Dividing the limit by the record size avoids forming a product that could overflow. A limit
    // applies only here, where the size is derived, and not to a size the caller passes.
    if (lay.fixed_end > most || (lay.recsize > 0 && records > most / lay.recsize))
      throw std::runtime_error("cdf_bytes: refusing to build more than 1 GiB of data");
    // fixed_end includes the header, so that is taken off. With a header of 100 bytes, fixed_end
    // 124 and 2 records of 12 bytes, the data takes 24 + 24 = 48 bytes.
    data_bytes = lay.fixed_end - static_cast<std::int64_t>(out.size()) + records * lay.recsize;
  }
  out.reserve(out.size() + static_cast<std::size_t>(data_bytes));
  // The pattern starts 3, 10, 17 and goes through all 256 byte values before it repeats, since 7
  // is odd.
  for (std::int64_t i = 0; i < data_bytes; ++i)
    out.push_back(static_cast<char>((i * 7 + 3) & 0xff));
  return out;
}
