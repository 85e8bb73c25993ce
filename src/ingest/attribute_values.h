#pragma once

#include <netcdf.h>

/// How reading an attribute of a fixed number of integers went.
enum class attr_read { absent, ok, wrong_shape };

/// Reads attribute `name` of variable `varid` (NC_GLOBAL for the file) as
/// exactly `count` integers into `values`. Any integer type is accepted and
/// converted; another type or another number of values is `wrong_shape`, and
/// nothing is written past `values[count - 1]`.
attr_read read_integer_attribute(int ncid, int varid, const char* name, int count,
                                 long long* values);

/// Converts one value of type `from` at `src` to one value of type `to` in
/// `dst` (8 bytes of room). Values of the same type are copied bit for bit.
/// False when no such conversion exists (text to number) or the value does
/// not fit the target type.
bool convert_value(const void* src, nc_type from, nc_type to, unsigned char* dst);

/// The CDL name of an atomic type ("byte", "int64", "string", ...); "another"
/// for a user-defined one.
const char* nc_type_word(nc_type type);
