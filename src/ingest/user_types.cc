#include "ingest/user_types.h"

#include <vector>

#include "common/messages.h"

// The version-2 interface knows only the classic types; types are read and
// defined through the netCDF-4 one.

namespace {

// NC_NAT, with what the library said of the definition of type `name` that
// failed.
nc_type failed(const char* name, int rc, std::string& reason) {
  reason = msg::formatted(msg::user_type_not_defined, name, nc_strerror(rc));
  return NC_NAT;
}

nc_type define_enum(int in_ncid, nc_type type, const char* name, nc_type base, std::size_t members,
                    int out_ncid, std::string& reason) {
  nc_type out_type = NC_NAT;
  if (const int rc = nc_def_enum(out_ncid, base, name, &out_type); rc != NC_NOERR)
    return failed(name, rc, reason);
  for (std::size_t m = 0; m < members; ++m) {
    char member[NC_MAX_NAME + 1];
    long long value = 0;  // room for the widest base type, whose bytes the library copies
    int rc = nc_inq_enum_member(in_ncid, type, static_cast<int>(m), member, &value);
    if (rc == NC_NOERR) rc = nc_insert_enum(out_ncid, out_type, member, &value);
    if (rc != NC_NOERR) return failed(name, rc, reason);
  }
  return out_type;
}

struct compound_field {
  char name[NC_MAX_NAME + 1];
  std::size_t offset;
  nc_type type;  // the output's
  int rank;
  int dims[NC_MAX_VAR_DIMS];
};

// Of the same size, with each field at the same offset in the same shape: a
// value read from the input is then one of the output byte for byte. The
// types of the fields are defined first: the library writes the types in the
// order they were defined, and one that uses a type not yet written fails
// the header.
nc_type define_compound(int in_ncid, nc_type type, const char* name, std::size_t size,
                        std::size_t count, int out_ncid, user_type_map& defined,
                        std::string& reason) {
  std::vector<compound_field> fields(count);
  for (std::size_t f = 0; f < count; ++f) {
    compound_field& field = fields[f];
    if (const int rc = nc_inq_compound_field(in_ncid, type, static_cast<int>(f), field.name,
                                             &field.offset, &field.type, &field.rank, field.dims);
        rc != NC_NOERR)
      return failed(name, rc, reason);
    field.type = output_user_type(in_ncid, field.type, out_ncid, defined, reason);
    if (field.type == NC_NAT) return NC_NAT;
  }
  nc_type out_type = NC_NAT;
  if (const int rc = nc_def_compound(out_ncid, size, name, &out_type); rc != NC_NOERR)
    return failed(name, rc, reason);
  for (const compound_field& field : fields) {
    const int rc =
        field.rank == 0
            ? nc_insert_compound(out_ncid, out_type, field.name, field.offset, field.type)
            : nc_insert_array_compound(out_ncid, out_type, field.name, field.offset, field.type,
                                       field.rank, field.dims);
    if (rc != NC_NOERR) return failed(name, rc, reason);
  }
  return out_type;
}

nc_type define_type(int in_ncid, nc_type type, int out_ncid, user_type_map& defined,
                    std::string& reason) {
  char name[NC_MAX_NAME + 1] = "";
  std::size_t size = 0;
  nc_type base = NC_NAT;
  std::size_t count = 0;  // enum members or compound fields
  int kind = NC_NAT;
  if (const int rc = nc_inq_user_type(in_ncid, type, name, &size, &base, &count, &kind);
      rc != NC_NOERR) {
    reason = msg::formatted(msg::user_type_unreadable, nc_strerror(rc));
    return NC_NAT;
  }
  nc_type out_type = NC_NAT;
  switch (kind) {
    case NC_ENUM:
      return define_enum(in_ncid, type, name, base, count, out_ncid, reason);
    case NC_COMPOUND:
      return define_compound(in_ncid, type, name, size, count, out_ncid, defined, reason);
    case NC_OPAQUE:
      if (const int rc = nc_def_opaque(out_ncid, size, name, &out_type); rc != NC_NOERR)
        return failed(name, rc, reason);
      return out_type;
    case NC_VLEN:
      base = output_user_type(in_ncid, base, out_ncid, defined, reason);
      if (base == NC_NAT) return NC_NAT;
      if (const int rc = nc_def_vlen(out_ncid, name, base, &out_type); rc != NC_NOERR)
        return failed(name, rc, reason);
      return out_type;
    default:
      return failed(name, NC_EBADTYPE, reason);
  }
}

}  // namespace

nc_type output_user_type(int in_ncid, nc_type type, int out_ncid, user_type_map& defined,
                         std::string& reason) {
  // Atomic types, which user-defined types are built of too, are the same
  // in every file.
  if (type < NC_FIRSTUSERTYPEID) return type;
  if (const auto known = defined.find(type); known != defined.end()) return known->second;
  const nc_type out_type = define_type(in_ncid, type, out_ncid, defined, reason);
  if (out_type != NC_NAT) defined.emplace(type, out_type);
  return out_type;
}
