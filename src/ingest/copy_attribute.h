#pragma once

#include <cstdint>

#include "common/outcome.h"
#include "ingest/user_types.h"

/// Where an attribute is read from or written to: a file, and a variable of
/// it or NC_GLOBAL.
struct attribute_owner {
  int ncid;
  int varid;
};

/// Copies attribute `name` from `from` to `to`, under the same name. Into an
/// output of the classic types only (`classic_types`), what it lacks is
/// carried as it can hold it: strings as text (several joined by newlines),
/// unsigned and 64-bit integers as the classic type that holds every value
/// exactly; at -v a note says so on standard output. Into any other output
/// an attribute keeps its type; one of a user-defined type has it defined in
/// the output first, unless `user_types` holds it from an earlier attribute.
/// `var_name` names the
/// variable in messages, null for a global attribute. Failed after an
/// "Error: " line naming the attribute, when it cannot be carried.
outcome copy_attribute(attribute_owner from, const char* name, attribute_owner to,
                       bool classic_types, user_type_map& user_types, const char* var_name,
                       std::uint8_t verbosity);
