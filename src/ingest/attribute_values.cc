/*
 * Moves single attribute values between netCDF's numeric types. A conversion has two halves that
 * meet in a long double: load_value widens the source value, and store narrows it into the target
 * type after a range check. convert_value joins the two, while read_integer_attribute uses only
 * the first half and narrows to long long itself. Values travel as raw bytes in the machine's own
 * representation, with an nc_type saying how to read them, so a type added to one switch needs its
 * counterpart in the others.
 */
#include "ingest/attribute_values.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Every type accepted here must also have a case in load_value, because read_integer_attribute
// ignores that function's result and would report 0 for a type it lacks.
bool is_integer_type(nc_type t) {
  switch (t) {
    case NC_BYTE:
    case NC_SHORT:
    case NC_INT:
    case NC_UBYTE:
    case NC_USHORT:
    case NC_UINT:
    case NC_INT64:
    case NC_UINT64:
      return true;
    default:
      return false;
  }
}

template <typename T>
T load(const void* p) {
  // Copying the bytes lets p point into a plain byte buffer, at any alignment.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One value of any numeric or text type as a long double, which holds every
// value of the types up to 64 bits exactly.
bool load_value(const void* src, nc_type t, long double& out) {
  switch (t) {
    case NC_BYTE:
      out = load<signed char>(src);
      return true;
    case NC_CHAR:
      out = load<unsigned char>(src);
      return true;
    case NC_SHORT:
      out = load<short>(src);
      return true;
    case NC_INT:
      out = load<int>(src);
      return true;
    case NC_FLOAT:
      out = load<float>(src);
      return true;
    case NC_DOUBLE:
      out = load<double>(src);
      return true;
    case NC_UBYTE:
      out = load<unsigned char>(src);
      return true;
    case NC_USHORT:
      out = load<unsigned short>(src);
      return true;
    case NC_UINT:
      out = load<unsigned int>(src);
      return true;
    case NC_INT64:
      out = static_cast<long double>(load<long long>(src));
      return true;
    case NC_UINT64:
      out = static_cast<long double>(load<unsigned long long>(src));
      return true;
    default:
      return false;
  }
}

template <typename T>
bool store(long double v, unsigned char* dst) {
  // The range test must precede the cast, since casting an out-of-range value is undefined. For
  // signed char, 300 exceeds 127 and is refused. A fraction is no obstacle: 2.7 becomes 2 and
  // counts as success, so a caller that needs exactness converts back and compares, as widen in
  // copy_attribute.cc does.
  if constexpr (std::numeric_limits<T>::is_integer) {
    if (std::isnan(v) || v < static_cast<long double>(std::numeric_limits<T>::min()) ||
        v > static_cast<long double>(std::numeric_limits<T>::max()))
      return false;
  } else if (std::isfinite(v) &&
             std::fabs(v) > static_cast<long double>(std::numeric_limits<T>::max())) {
    // Only finite values are tested, so NaN and infinities pass into float and double; 1e300 is
    // refused for float.
    return false;
  }
  const T value = static_cast<T>(v);
  std::memcpy(dst, &value, sizeof value);
  return true;
}

}  // namespace

attr_read read_integer_attribute(int ncid, int varid, const char* name, int count,
                                 long long* values) {
  nc_type type;
  int len = 0;
  if (ncattinq(ncid, varid, name, &type, &len) == -1) return attr_read::absent;
  // Type and count are settled before the buffer is sized and read; until the read succeeds, the
  // caller's values stay untouched.
  if (!is_integer_type(type) || len != count) return attr_read::wrong_shape;
  const int width = nctypelen(type);
  std::vector<unsigned char> raw(static_cast<std::size_t>(width) * count);
  if (ncattget(ncid, varid, name, raw.data()) == -1) return attr_read::wrong_shape;
  for (int i = 0; i < count; ++i) {
    long double v = 0;
    load_value(raw.data() + static_cast<std::size_t>(i) * width, type, v);
    // Unsigned 64-bit values beyond the signed range are kept as its top, which
    // every caller refuses as out of range all the same.
    const long double top = static_cast<long double>(std::numeric_limits<long long>::max());
    values[i] = v > top ? std::numeric_limits<long long>::max() : static_cast<long long>(v);
  }
  return attr_read::ok;
}

bool convert_value(const void* src, nc_type from, nc_type to, unsigned char* dst) {
  // This path comes before the refusal of NC_CHAR below, so text to text still works. The width
  // limit matches the 8 bytes dst offers.
  if (from == to) {
    const int width = nctypelen(from);
    if (width <= 0 || width > 8) return false;
    std::memcpy(dst, src, static_cast<std::size_t>(width));
    return true;
  }
  long double v = 0;
  if (from == NC_CHAR || to == NC_CHAR || !load_value(src, from, v)) return false;
  switch (to) {
    case NC_BYTE:
      return store<signed char>(v, dst);
    case NC_SHORT:
      return store<short>(v, dst);
    case NC_INT:
      return store<int>(v, dst);
    case NC_FLOAT:
      return store<float>(v, dst);
    case NC_DOUBLE:
      return store<double>(v, dst);
    case NC_UBYTE:
      return store<unsigned char>(v, dst);
    case NC_USHORT:
      return store<unsigned short>(v, dst);
    case NC_UINT:
      return store<unsigned int>(v, dst);
    case NC_INT64:
      return store<long long>(v, dst);
    case NC_UINT64:
      return store<unsigned long long>(v, dst);
    default:
      return false;
  }
}

// The words are string literals: callers may keep them and must not free them.
const char* nc_type_word(nc_type type) {
  switch (type) {
    case NC_BYTE:
      return "byte";
    case NC_CHAR:
      return "char";
    case NC_SHORT:
      return "short";
    case NC_INT:
      return "int";
    case NC_FLOAT:
      return "float";
    case NC_DOUBLE:
      return "double";
    case NC_UBYTE:
      return "ubyte";
    case NC_USHORT:
      return "ushort";
    case NC_UINT:
      return "uint";
    case NC_INT64:
      return "int64";
    case NC_UINT64:
      return "uint64";
    case NC_STRING:
      return "string";
    default:
      return "another";
  }
}
