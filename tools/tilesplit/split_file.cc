/*
 * Cuts one input file into a numbered set of tiles. The requested splits become axes, the axes
 * give the piece counts, and the counts give the number of tiles and their names; all of this is
 * checked before the first tile is created. The loop then turns each tile number into a plan and
 * either hands it to write_tile or, when empty tiles are dropped, notes its name. One
 * created_files record spans the loop, so a throw anywhere before its final keep() undoes the
 * whole set.
 */
#include "split_file.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/messages.h"
#include "created_files.h"
#include "empty_tile.h"
#include "messages.h"
#include "nc_input.h"
#include "tile_writer.h"
#include "tiling.h"

namespace {

namespace fs = std::filesystem;

struct axis {
  std::size_t dim = 0;
  std::size_t pieces = 1;
};

// Keeps the order of the requests, which decides the numbering: the first axis varies fastest from
// one tile to the next.
std::vector<axis> resolve_splits(const input_layout& layout,
                                 const std::vector<split_request>& splits) {
  std::vector<axis> axes;
  for (const split_request& split : splits) {
    const int d = find_dim(layout, split.dim);
    if (d < 0) throw split_error(msg::formatted(split_msg::no_such_dimension, split.dim.c_str()));
    const dim_info& dim = layout.dims[static_cast<std::size_t>(d)];
    if (dim.unlimited)
      throw split_error(msg::formatted(split_msg::split_record_dimension, dim.name.c_str()));
    // The coordinate variable is where define_tile puts the tile's position along the split
    // dimension; without one the tile could not say which part it holds.
    if (find_var(layout, dim.name) < 0)
      throw split_error(msg::formatted(split_msg::split_without_coordinate, dim.name.c_str()));
    // More pieces than elements would leave a piece of count 0, and nc_def_dim takes length 0 for
    // NC_UNLIMITED.
    if (split.pieces > dim.length)
      throw split_error(
          msg::formatted(split_msg::too_many_pieces, dim.name.c_str(), dim.length, split.pieces));
    // domain_decomposition holds ints.
    if (dim.length > static_cast<std::size_t>(INT_MAX))
      throw split_error(msg::formatted(split_msg::too_long_to_split, dim.name.c_str()));
    axes.push_back({static_cast<std::size_t>(d), split.pieces});
  }
  return axes;
}

// An explicit format settles the flags by itself; only from_input goes on to the second switch,
// and netcdf4_from_input looks at the input just to choose between the full and the classic model.
int create_mode(tile_format format, int input_format) {
  switch (format) {
    case tile_format::classic:
      return 0;
    case tile_format::offset_64bit:
      return NC_64BIT_OFFSET;
    case tile_format::netcdf4_classic:
      return NC_NETCDF4 | NC_CLASSIC_MODEL;
    case tile_format::netcdf4_from_input:
      return input_format == NC_FORMAT_NETCDF4 ? NC_NETCDF4 : NC_NETCDF4 | NC_CLASSIC_MODEL;
    case tile_format::from_input:
      break;
  }
  // A netCDF-4 input stays one: its attributes may be of types (strings,
  // 64-bit integers) that no classic-model file can hold.
  switch (input_format) {
    case NC_FORMAT_64BIT_OFFSET:
      return NC_64BIT_OFFSET;
    case NC_FORMAT_NETCDF4_CLASSIC:
      return NC_NETCDF4 | NC_CLASSIC_MODEL;
    case NC_FORMAT_NETCDF4:
      return NC_NETCDF4;
    default:
      return 0;
  }
}

// Refuses, before anything is written, a tile name that would overwrite the
// input, or an existing file without --force.
void check_names(const std::vector<std::string>& names, const split_options& options) {
  for (const std::string& name : names) {
    std::error_code ec;
    if (!fs::exists(fs::status(name, ec))) continue;
    // Compares the files themselves, not the spelling of their paths, so a link to the input is
    // caught too. It comes before the test of force because --force must not allow this case.
    if (fs::equivalent(name, options.input, ec))
      throw split_error(msg::formatted(split_msg::tile_is_input, name.c_str()));
    if (!options.force) throw split_error(msg::formatted(split_msg::tile_exists, name.c_str()));
  }
}

// "lon 1-4, lat 6-10": the pieces of a tile, counted from 1, for --verbose.
std::string describe(const input_layout& layout, const std::vector<axis>& axes,
                     const tile_plan& plan) {
  std::string text;
  for (const axis& a : axes) {
    const piece& p = plan.dim_pieces[a.dim];
    if (!text.empty()) text += split_msg::piece_separator;
    // Pieces count from 0 and the text from 1: start 5 with count 5 prints as 6-10.
    text += msg::formatted(split_msg::piece_range, layout.dims[a.dim].name.c_str(), p.start + 1,
                           p.start + p.count);
  }
  return text;
}

// Under --force, a file left from an earlier run under the number of a tile
// that this run left out would be joined with the new tiles; it goes.
void remove_stale(const std::vector<std::string>& dropped) {
  for (const std::string& name : dropped) {
    std::error_code ec;
    if (!fs::is_regular_file(name, ec)) continue;
    if (!fs::remove(name, ec) || ec)
      throw split_error(msg::formatted(split_msg::not_removed, name.c_str(), ec.message().c_str()));
  }
}

}  // namespace

void split_file(const split_options& options) {
  const input_file input(options.input);
  const input_layout& layout = input.layout;
  const std::vector<axis> axes = resolve_splits(layout, options.splits);

  std::vector<std::size_t> counts;
  for (const axis& a : axes) counts.push_back(a.pieces);
  // tile_count relies on numbering_fits, which is not tested here, so the options must already
  // satisfy it.
  const std::size_t tiles = tile_count(counts);
  std::vector<std::string> names;
  for (std::size_t t = 0; t < tiles; ++t)
    names.push_back(tile_name(options.out_base, options.start + t, options.width));
  // Covers the names of tiles that may later turn out empty, since that is not known yet.
  check_names(names, options);

  std::vector<bool> dim_split(layout.dims.size(), false);
  for (const axis& a : axes) dim_split[a.dim] = true;
  const emptiness_rule rule =
      options.drop_empty ? make_emptiness_rule(input, dim_split) : emptiness_rule{};
  const write_settings settings{create_mode(options.format, layout.format), options.force,
                                options.buffer_size, options.deflate_level};

  created_files created;
  created.reserve(tiles);
  std::vector<std::string> dropped;
  for (std::size_t t = 0; t < tiles; ++t) {
    tile_plan plan;
    plan.path = names[t];
    plan.dim_split = dim_split;
    // Counts the dropped tiles as well: with 8 tiles of which 2 are left out, the other 6 still
    // say 8.
    plan.files_in_set = static_cast<int>(tiles);
    // Every dimension starts out whole, the record dimension included; the loop below narrows only
    // the split ones.
    for (const dim_info& dim : layout.dims) plan.dim_pieces.push_back({0, dim.length});
    // With counts 4 and 2, tile 5 gets indices 1 and 1, because 5 = 1 + 4 * 1.
    const std::vector<std::size_t> indices = piece_indices(counts, t);
    for (std::size_t i = 0; i < axes.size(); ++i)
      plan.dim_pieces[axes[i].dim] =
          piece_of(layout.dims[axes[i].dim].length, axes[i].pieces, indices[i]);

    // Decided from the input before the tile is created, so a dropped tile leaves a gap in the
    // numbers and never enters the created record.
    if (options.drop_empty && tile_is_empty(input, rule, plan.dim_pieces, options.buffer_size)) {
      if (options.verbose)
        std::fprintf(stderr, split_msg::left_out_tile, plan.path.c_str(),
                     describe(layout, axes, plan).c_str());
      dropped.push_back(plan.path);
      continue;
    }
    write_tile(input, plan, settings, created);
    if (options.verbose)
      std::fprintf(stderr, split_msg::wrote_tile, plan.path.c_str(),
                   describe(layout, axes, plan).c_str());
  }
  // Waits until all tiles are written, so a failure in the loop leaves the older files under
  // dropped names alone. Without --force, check_names has already refused any name in use.
  if (options.force) remove_stale(dropped);
  // Must stay last: if remove_stale throws, the new tiles are still removed.
  created.keep();
}
