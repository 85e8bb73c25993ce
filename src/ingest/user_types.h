#pragma once

#include <netcdf.h>

#include <map>
#include <string>

/// The user-defined types (enum, compound, opaque, vlen) given to an output
/// so far: the output's id of each, by its id in the input they come from.
using user_type_map = std::map<nc_type, nc_type>;

/// The type of output `out_ncid` that is user-defined type `type` of input
/// `in_ncid`: the one in `defined`, or else one defined now in the output's
/// root group under the same name and with the same definition, after the
/// types it is built of, and added to `defined`. NC_NAT when the output
/// cannot be given it, with `reason` saying why. An atomic type is itself.
nc_type output_user_type(int in_ncid, nc_type type, int out_ncid, user_type_map& defined,
                         std::string& reason);
