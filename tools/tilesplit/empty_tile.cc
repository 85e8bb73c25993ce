/*
 * Decides whether a tile holds nothing but missing values and so can be left out.
 * make_emptiness_rule comes first and turns the missing-value attributes of the deciding variables
 * into raw bytes in each variable's own type. tile_is_empty then reads the tile's part of those
 * variables chunk by chunk and compares bytes. The ids in the rule index the layout of the input
 * it was made from, so a rule must be used with that input.
 */
#include "empty_tile.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/messages.h"
#include "messages.h"
#include "slab_walker.h"

namespace {

// Reads through a vector of T because the typed getters write T objects, then copies their bytes
// out. `bytes` must already hold length * sizeof(T) bytes; on a failing status it is left as it
// was.
template <typename T>
int get_att_as(int id, int varid, const char* name, std::size_t length,
               int (*get)(int, int, const char*, T*), std::vector<unsigned char>& bytes) {
  std::vector<T> values(length);
  const int status = get(id, varid, name, values.data());
  if (status == NC_NOERR) std::memcpy(bytes.data(), values.data(), length * sizeof(T));
  return status;
}

// The values of attribute `name` converted to the variable's type, or nothing
// when they cannot be represented in it (so they can never match an element).
std::optional<std::vector<unsigned char>> att_in_var_type(const input_file& input, int varid,
                                                          const char* name, nc_type att_type,
                                                          std::size_t length) {
  const var_info& var = input.layout.vars[static_cast<std::size_t>(varid)];
  std::vector<unsigned char> bytes(length * var.element_size);
  const int id = input.id();
  int status = NC_NOERR;
  // Also the way for text variables with a text attribute, as NC_CHAR has no case in the switch.
  if (att_type == var.type) {
    status = nc_get_att(id, varid, name, bytes.data());
  } else {
    switch (var.type) {
      case NC_BYTE:
        status = get_att_as<signed char>(id, varid, name, length, nc_get_att_schar, bytes);
        break;
      case NC_SHORT:
        status = get_att_as<short>(id, varid, name, length, nc_get_att_short, bytes);
        break;
      case NC_INT:
        status = get_att_as<int>(id, varid, name, length, nc_get_att_int, bytes);
        break;
      case NC_FLOAT:
        status = get_att_as<float>(id, varid, name, length, nc_get_att_float, bytes);
        break;
      case NC_DOUBLE:
        status = get_att_as<double>(id, varid, name, length, nc_get_att_double, bytes);
        break;
      default:  // text against numbers: no conversion exists
        status = NC_ECHAR;
        break;
    }
  }
  // A value outside the type's range, such as 1e20 for a short, is an answer here and not an
  // error, so this test has to come before nc_check, which would throw.
  if (status == NC_ERANGE || status == NC_ECHAR) return std::nullopt;
  nc_check(status, msg::formatted(split_msg::attribute_not_read, name, var.name.c_str()));
  return bytes;
}

std::optional<std::vector<unsigned char>> missing_values(const input_file& input, int varid) {
  for (const char* name : {"missing_value", "_FillValue"}) {
    nc_type type = NC_NAT;
    std::size_t length = 0;
    const int status = nc_inq_att(input.id(), varid, name, &type, &length);
    if (status == NC_ENOTATT) continue;
    nc_check(status,
             msg::formatted(split_msg::attribute_not_read, name,
                            input.layout.vars[static_cast<std::size_t>(varid)].name.c_str()));
    // The first attribute found decides, even when it is of no use.
    if (length == 0) return std::nullopt;
    return att_in_var_type(input, varid, name, type, length);
  }
  return std::nullopt;
}

// Compares bit patterns, not numbers: 0.0 does not match -0.0, but a NaN matches a NaN with the
// same bytes.
bool only_missing(const unsigned char* data, std::size_t elements, std::size_t element_size,
                  const std::vector<unsigned char>& missing) {
  for (std::size_t e = 0; e < elements; ++e) {
    const unsigned char* element = data + e * element_size;
    bool matched = false;
    // `m` is a byte offset: two missing floats make 8 bytes, tried at 0 and 4.
    for (std::size_t m = 0; m < missing.size() && !matched; m += element_size)
      matched = std::memcmp(element, missing.data() + m, element_size) == 0;
    if (!matched) return false;
  }
  return true;
}

}  // namespace

emptiness_rule make_emptiness_rule(const input_file& input, const std::vector<bool>& dim_split) {
  emptiness_rule rule;
  const input_layout& layout = input.layout;
  for (std::size_t v = 0; v < layout.vars.size(); ++v) {
    const int varid = static_cast<int>(v);
    const std::vector<int>& dims = layout.vars[v].dims;
    const bool has_split_dim = std::any_of(
        dims.begin(), dims.end(), [&](int d) { return dim_split[static_cast<std::size_t>(d)]; });
    if (!has_split_dim || is_coordinate_var(layout, varid)) continue;
    std::optional<std::vector<unsigned char>> missing = missing_values(input, varid);
    // One deciding variable without a usable missing value settles the matter, and the entries
    // gathered so far are dropped.
    if (!missing) return {};
    rule.vars.push_back(varid);
    rule.missing.push_back(std::move(*missing));
  }
  // Without this, a rule with no variables would make tile_is_empty run through its loop without
  // objection and call the tile empty.
  rule.possible = !rule.vars.empty();
  return rule;
}

bool tile_is_empty(const input_file& input, const emptiness_rule& rule,
                   const std::vector<piece>& dim_pieces, std::size_t buffer_size) {
  if (!rule.possible) return false;
  for (std::size_t i = 0; i < rule.vars.size(); ++i) {
    const int varid = rule.vars[i];
    const var_info& var = input.layout.vars[static_cast<std::size_t>(varid)];
    const std::vector<piece> part = var_part(var.dims, dim_pieces);
    std::vector<std::size_t> extent;
    for (const piece& p : part) extent.push_back(p.count);

    // For example, extent {3, 100} of 4-byte elements with a 1000-byte buffer is read as two rows
    // and then one, and max_bytes() is 800.
    slab_walker walker(extent, var.element_size, buffer_size);
    std::vector<unsigned char> buffer(walker.max_bytes());
    std::vector<std::size_t> start(part.size());
    while (walker.next()) {
      std::size_t elements = 1;
      // The walker counts from the corner of the tile's part, the library from the corner of the
      // variable: a piece starting at 6 with offset 2 reads from index 8.
      for (std::size_t d = 0; d < part.size(); ++d) {
        start[d] = part[d].start + walker.offset()[d];
        elements *= walker.count()[d];
      }
      nc_check(nc_get_vara(input.id(), varid, start.data(), walker.count().data(), buffer.data()),
               msg::formatted(split_msg::variable_not_read, var.name.c_str(), input.path.c_str()));
      if (!only_missing(buffer.data(), elements, var.element_size, rule.missing[i])) return false;
    }
  }
  // Reached too when a part has no elements, since the walker then yields no sub-slab.
  return true;
}
