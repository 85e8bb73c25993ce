#include "ingest/copy_attribute.h"

#include <netcdf.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/nc_handle.h"
#include "ingest/attribute_values.h"
#include "ingest/user_types.h"

namespace {

// How messages name the attribute: `attribute "units" of variable "temp"`, or
// `the global attribute "title"`.
std::string subject(const char* name, const char* var_name) {
  if (var_name == nullptr) return msg::formatted(msg::global_attribute_named, name);
  return msg::formatted(msg::attribute_named, name, var_name);
}

outcome refuse(const std::string& what, const char* reason) {
  std::fprintf(stderr, msg::attribute_not_copied, what.c_str(), reason);
  return outcome::failed();
}

// The strings of an attribute as the library hands them out; it allocated
// every one of them, and frees them again here.
struct string_values {
  std::vector<char*> items;
  explicit string_values(int count) : items(static_cast<std::size_t>(count), nullptr) {}
  string_values(const string_values&) = delete;
  string_values& operator=(const string_values&) = delete;
  ~string_values() {
    if (!items.empty()) nc_free_string(items.size(), items.data());
  }
};

// An NC_STRING attribute as one text: its strings joined by newlines.
outcome put_strings_as_text(attribute_owner from, const char* name, int count, attribute_owner to,
                            const std::string& what, std::uint8_t verbosity) {
  string_values strings(count);
  // The version-2 interface has no call for strings; this is the netCDF-4 one.
  if (count > 0) {
    if (const int rc = nc_get_att_string(from.ncid, from.varid, name, strings.items.data());
        rc != NC_NOERR)
      return refuse(what, nc_strerror(rc));
  }
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += '\n';
    if (strings.items[i] != nullptr) text += strings.items[i];
  }
  if (ncattput(to.ncid, to.varid, name, NC_CHAR, static_cast<int>(text.size()), text.data()) == -1)
    return refuse(what, nc_reason());
  if (verbosity != 0 && count > 1) std::printf(msg::strings_joined_note, what.c_str(), count);
  return outcome::ok();
}

// The classic type that holds every one of the `count` values of type `from`
// at `raw` exactly, converted into `out`; NC_NAT when there is none. Unsigned
// bytes and shorts always fit the next wider signed type; wider integers fit
// int, or double, or nothing.
nc_type widen(const unsigned char* raw, nc_type from, int count, std::vector<unsigned char>& out) {
  const int width = nctypelen(from);
  const nc_type candidates[] = {from == NC_UBYTE ? NC_SHORT : NC_INT, NC_DOUBLE};
  for (nc_type to : candidates) {
    const int to_width = nctypelen(to);
    out.assign(static_cast<std::size_t>(to_width) * count, 0);
    bool exact = true;
    for (int i = 0; i < count && exact; ++i) {
      const unsigned char* value = raw + static_cast<std::size_t>(i) * width;
      unsigned char* converted = out.data() + static_cast<std::size_t>(i) * to_width;
      unsigned char back[8];
      exact = convert_value(value, from, to, converted) &&
              convert_value(converted, to, from, back) &&
              std::memcmp(back, value, static_cast<std::size_t>(width)) == 0;
    }
    if (exact) return to;
  }
  return NC_NAT;
}

// An unsigned or 64-bit integer attribute in the classic type that holds
// every value exactly.
outcome put_widened(attribute_owner from, const char* name, nc_type type, int count,
                    attribute_owner to, const std::string& what, std::uint8_t verbosity) {
  std::vector<unsigned char> raw(static_cast<std::size_t>(nctypelen(type)) * count);
  if (count > 0 && ncattget(from.ncid, from.varid, name, raw.data()) == -1)
    return refuse(what, nc_reason());
  std::vector<unsigned char> converted;
  const nc_type to_type = widen(raw.data(), type, count, converted);
  if (to_type == NC_NAT) return refuse(what, msg::attribute_values_inexact);
  if (ncattput(to.ncid, to.varid, name, to_type, count, converted.data()) == -1)
    return refuse(what, nc_reason());
  if (verbosity != 0)
    std::printf(msg::type_replaced_note, what.c_str(), nc_type_word(type), nc_type_word(to_type));
  return outcome::ok();
}

// The values of an attribute of a user-defined type as the library reads
// them; what it allocated inside them (vlen elements, strings) it is given
// back here.
struct user_values {
  int ncid;
  nc_type type;
  std::vector<unsigned char> bytes;
  std::size_t read = 0;  // values read, and so to be given back
  user_values(int ncid_, nc_type type_, std::size_t size)
      : ncid(ncid_), type(type_), bytes(size, 0) {}
  user_values(const user_values&) = delete;
  user_values& operator=(const user_values&) = delete;
  ~user_values() {
    if (read > 0) nc_reclaim_data(ncid, type, bytes.data(), read);
  }
};

// An attribute of a user-defined type under the output's type of the same
// name and definition, given to the output first when it lacks it. The
// values are put as read, under that very type; the library's own copy
// would search the output for any type alike.
outcome put_user_typed(attribute_owner from, const char* name, nc_type type, int count,
                       attribute_owner to, user_type_map& user_types, const std::string& what) {
  std::string reason;
  const nc_type out_type = output_user_type(from.ncid, type, to.ncid, user_types, reason);
  if (out_type == NC_NAT) return refuse(what, reason.c_str());
  std::size_t size = 0;
  if (const int rc = nc_inq_type(from.ncid, type, nullptr, &size); rc != NC_NOERR)
    return refuse(what, nc_strerror(rc));
  user_values values(from.ncid, type, size * static_cast<std::size_t>(count));
  if (count > 0) {
    if (ncattget(from.ncid, from.varid, name, values.bytes.data()) == -1)
      return refuse(what, nc_reason());
    values.read = static_cast<std::size_t>(count);
  }
  if (ncattput(to.ncid, to.varid, name, out_type, count, values.bytes.data()) == -1)
    return refuse(what, nc_reason());
  return outcome::ok();
}

}  // namespace

outcome copy_attribute(attribute_owner from, const char* name, attribute_owner to,
                       bool classic_types, user_type_map& user_types, const char* var_name,
                       std::uint8_t verbosity) {
  const std::string what = subject(name, var_name);
  nc_type type = NC_NAT;
  int count = 0;
  if (ncattinq(from.ncid, from.varid, name, &type, &count) == -1) return refuse(what, nc_reason());
  const bool classic_type = type >= NC_BYTE && type <= NC_DOUBLE;
  if (classic_types && type == NC_STRING)
    return put_strings_as_text(from, name, count, to, what, verbosity);
  if (classic_types && type >= NC_UBYTE && type <= NC_UINT64)
    return put_widened(from, name, type, count, to, what, verbosity);
  if (classic_types && !classic_type) return refuse(what, msg::attribute_type_user_defined);
  if (type >= NC_FIRSTUSERTYPEID)
    return put_user_typed(from, name, type, count, to, user_types, what);
  if (ncattcopy(from.ncid, from.varid, name, to.ncid, to.varid) == -1)
    return refuse(what, nc_reason());
  return outcome::ok();
}
