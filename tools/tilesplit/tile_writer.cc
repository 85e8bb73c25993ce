/*
 * Writes one tile as a reduced copy of the input. The file is created and recorded, then its
 * dimensions, variables and attributes are defined, and only then is the data copied, block by
 * block through a buffer of limited size. Dimensions and variables are defined in the input's
 * order, so an id means the same thing in both files, and the attribute and data copying depend on
 * that. Each netCDF status goes through nc_check with a message naming what failed.
 */
#include "tile_writer.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/messages.h"
#include "messages.h"
#include "slab_walker.h"

namespace {

// An attribute that the tile carries in place of the input's attribute of the
// same name, or after the input's attributes when there is none.
struct own_att {
  std::string name;
  std::vector<int> values;
};

void put_own_att(int out, int varid, const own_att& att, const std::string& path) {
  nc_check(
      nc_put_att_int(out, varid, att.name.c_str(), NC_INT, att.values.size(), att.values.data()),
      msg::formatted(split_msg::attribute_not_written, att.name.c_str(), path.c_str()));
}

// Serves both a variable and, with NC_GLOBAL, the file itself. The output must still be in define
// mode.
void copy_atts(const input_file& input, int out, int varid, int att_count,
               const std::optional<own_att>& own, const std::string& path) {
  const std::string owner =
      varid == NC_GLOBAL
          ? std::string(split_msg::global_attributes)
          : msg::formatted(split_msg::attributes_of_variable,
                           input.layout.vars[static_cast<std::size_t>(varid)].name.c_str());
  bool own_written = false;
  // NC_MAX_NAME leaves out the terminating null, hence the extra byte.
  char name[NC_MAX_NAME + 1];
  for (int a = 0; a < att_count; ++a) {
    nc_check(nc_inq_attname(input.id(), varid, a, name),
             msg::formatted(split_msg::attribute_name_not_read, a, owner.c_str()));
    // Replacing in place keeps the attribute order. It matters when the input is itself a tile of
    // an earlier split: its old values would be wrong for this set.
    if (own && own->name == name) {
      put_own_att(out, varid, *own, path);
      own_written = true;
      continue;
    }
    nc_check(nc_copy_att(input.id(), varid, name, out, varid),
             msg::formatted(split_msg::attribute_not_copied, name, owner.c_str(), path.c_str()));
  }
  if (own && !own_written) put_own_att(out, varid, *own, path);
}

int create_tile(const tile_plan& plan, const write_settings& settings) {
  std::error_code ec;
  // Has to be asked before nc_create, which may leave a file behind even when it fails.
  const bool existed = std::filesystem::exists(plan.path, ec);
  int id = -1;
  const int status =
      nc_create(plan.path.c_str(),
                settings.create_mode | (settings.overwrite ? NC_CLOBBER : NC_NOCLOBBER), &id);
  if (status != NC_NOERR) {
    // A file that this call made before failing is ours to remove; one that
    // was there before is not.
    if (!existed && std::filesystem::exists(plan.path, ec)) std::filesystem::remove(plan.path, ec);
    // Throws, so the invalid id is never returned. The error reported is that of nc_create, even
    // if the removal above failed too.
    nc_check(status, msg::formatted(split_msg::tile_not_created, plan.path.c_str()));
  }
  return id;
}

void define_tile(const input_file& input, int out, const tile_plan& plan, int deflate_level) {
  const input_layout& layout = input.layout;
  const std::string& path = plan.path;
  int old_mode = 0;
  // Every element is written, so prefilling would only write the file twice.
  nc_check(nc_set_fill(out, NC_NOFILL, &old_mode),
           msg::formatted(split_msg::fill_mode_not_set, path.c_str()));

  // The library numbers dimensions from 0 in the order they are defined, so this loop reproduces
  // the input's ids and var.dims can be passed on unchanged below. Skipping or reordering a
  // dimension would break that.
  for (std::size_t d = 0; d < layout.dims.size(); ++d) {
    const dim_info& dim = layout.dims[d];
    int dimid = -1;
    // The record dimension gets no length here; it grows as copy_var writes the records.
    nc_check(nc_def_dim(out, dim.name.c_str(),
                        dim.unlimited ? NC_UNLIMITED : plan.dim_pieces[d].count, &dimid),
             msg::formatted(split_msg::dimension_not_defined, dim.name.c_str(), path.c_str()));
  }

  for (std::size_t v = 0; v < layout.vars.size(); ++v) {
    const var_info& var = layout.vars[v];
    int varid = -1;
    nc_check(nc_def_var(out, var.name.c_str(), var.type, static_cast<int>(var.dims.size()),
                        var.dims.data(), &varid),
             msg::formatted(split_msg::variable_not_defined, var.name.c_str(), path.c_str()));
    // A scalar has no chunks to compress.
    if (deflate_level != 0 && !var.dims.empty())
      nc_check(nc_def_var_deflate(out, varid, 1, 1, deflate_level),
               msg::formatted(split_msg::variable_not_compressed, var.name.c_str(), path.c_str()));

    std::optional<own_att> decomposition;
    // A coordinate variable is recognised by sharing its name with a dimension; only those of
    // split dimensions get the attribute.
    const int d = find_dim(layout, var.name);
    if (d >= 0 && plan.dim_split[static_cast<std::size_t>(d)]) {
      const piece& p = plan.dim_pieces[static_cast<std::size_t>(d)];
      // Holds the first and last index of the whole dimension, then those of this piece, all
      // counted from 1. For a length of 10 and a piece with start 5 and count 5 the values are 1,
      // 10, 6, 10. The casts fit because resolve_splits refuses longer dimensions.
      decomposition = own_att{"domain_decomposition",
                              {1, static_cast<int>(layout.dims[static_cast<std::size_t>(d)].length),
                               static_cast<int>(p.start + 1), static_cast<int>(p.start + p.count)}};
    }
    copy_atts(input, out, varid, var.att_count, decomposition, path);
  }

  copy_atts(input, out, NC_GLOBAL, layout.global_att_count,
            own_att{"NumFilesInSet", {plan.files_in_set}}, path);
  // Ends define mode; the classic formats accept no data before this.
  nc_check(nc_enddef(out), msg::formatted(split_msg::definition_not_finished, path.c_str()));
}

// Copies the tile's piece of one variable. The walker cuts the piece into blocks that fit the
// buffer, and each block is read and written before the next.
void copy_var(const input_file& input, int out, int varid, const tile_plan& plan,
              std::size_t buffer_size) {
  const var_info& var = input.layout.vars[static_cast<std::size_t>(varid)];
  const std::vector<piece> part = var_part(var.dims, plan.dim_pieces);
  std::vector<std::size_t> extent;
  for (const piece& p : part) extent.push_back(p.count);

  slab_walker walker(extent, var.element_size, buffer_size);
  std::vector<unsigned char> buffer(walker.max_bytes());
  // A scalar ignores start and count, but the library wants them non-null.
  const std::size_t room = std::max<std::size_t>(part.size(), 1);
  std::vector<std::size_t> in_start(room, 0);
  std::vector<std::size_t> out_start(room, 0);
  std::vector<std::size_t> count(room, 1);
  while (walker.next()) {
    for (std::size_t d = 0; d < part.size(); ++d) {
      // Offsets count from the start of the piece, which is where the tile's own indices begin;
      // only the read adds the piece's start. With a piece starting at 5, offset 2 is read at
      // index 7 and written at index 2.
      out_start[d] = walker.offset()[d];
      in_start[d] = part[d].start + walker.offset()[d];
      count[d] = walker.count()[d];
    }
    // The untyped calls move values in the variable's own type, which is the same in both files,
    // so bytes and element size are all this code needs to know.
    nc_check(nc_get_vara(input.id(), varid, in_start.data(), count.data(), buffer.data()),
             msg::formatted(split_msg::variable_not_read, var.name.c_str(), input.path.c_str()));
    nc_check(nc_put_vara(out, varid, out_start.data(), count.data(), buffer.data()),
             msg::formatted(split_msg::variable_not_written, var.name.c_str(), plan.path.c_str()));
  }
}

}  // namespace

void write_tile(const input_file& input, const tile_plan& plan, const write_settings& settings,
                created_files& created) {
  // The destructor closes the tile on a failure; the normal path closes it
  // here and checks, because the tile's last writes may only reach the disk then.
  nc_id out(create_tile(plan, settings));
  // Recorded only once creation has succeeded, so a file that was there before and could not be
  // replaced is not removed. On a later throw, the tile is closed as this function unwinds, before
  // the caller's record removes it.
  created.add(plan.path);
  define_tile(input, out.id, plan, settings.deflate_level);
  // The index serves as the variable id in both files, as define_tile arranged.
  for (std::size_t v = 0; v < input.layout.vars.size(); ++v)
    copy_var(input, out.id, static_cast<int>(v), plan, settings.buffer_size);
  nc_check(out.close(), msg::formatted(split_msg::tile_not_finished, plan.path.c_str()));
}
