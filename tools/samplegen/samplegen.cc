// Writes a model-like netCDF file for demonstrations and benchmarks: float
// fields over (time, depth, lat, lon) or (time, lat, lon) with coordinate
// variables, attributes and a land mask of missing values. Values are
// deterministic, so two runs with the same options give the same file.

#include <getopt.h>
#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/nc_handle.h"

namespace {

// The defaults are repeated by hand in the text of print_help, so both must change together.
// `format` holds one of the NC_FORMAT_ constants, which nc_create does not take as they are;
// write_file turns it into creation flags.
struct options {
  long lon = 72;
  long lat = 36;
  long depth = 5;  // 0: fields without a depth axis
  long records = 4;
  int fields = 3;
  int format = NC_FORMAT_CLASSIC;
  std::string output;
};

// Used both for the land cells and for the missing_value attribute of every field. Readers
// recognise land by comparing the two, so they have to stay the same float.
constexpr float missing = -1.0e20f;

void print_help() {
  std::printf(
      "Usage: samplegen [--lon N] [--lat N] [--depth N] [--records N] [--fields N]\n"
      "                 [--format classic|64bit|netcdf4-classic] output.nc\n"
      "\n"
      "Writes a model-like file: N float fields over (time, depth, lat, lon), or over\n"
      "(time, lat, lon) with --depth 0, plus coordinates and a land mask of missing\n"
      "values. Defaults: --lon 72 --lat 36 --depth 5 --records 4 --fields 3, classic.\n");
}

// Reports a failed library call and hands the decision back: a caller that must not go on tests
// the result and returns.
bool check(int rc, const char* what) {
  if (rc == NC_NOERR) return true;
  std::fprintf(stderr, "samplegen: error: %s: %s\n", what, nc_strerror(rc));
  return false;
}

// Works on fractions of the grid, so the continents keep their place at any size; without the
// casts the integer division would give 0 for every cell. On the default 72 x 36 grid the first
// covers i 8 to 25 and j 8 to 28, the second i 40 to 50 and j 20 to 35.
bool land(long j, long i, const options& o) {
  // Two rectangular continents, so that whole tiles can be land.
  const double x = static_cast<double>(i) / o.lon, y = static_cast<double>(j) / o.lat;
  return (x > 0.10 && x < 0.35 && y > 0.2 && y < 0.8) || (x > 0.55 && x < 0.70 && y > 0.55);
}

bool write_file(const options& o) {
  // Classic is the library's default and needs no flag, while netcdf4-classic needs two: one for
  // the storage, one for the restricted data model.
  const int mode = o.format == NC_FORMAT_64BIT_OFFSET      ? NC_64BIT_OFFSET
                   : o.format == NC_FORMAT_NETCDF4_CLASSIC ? (NC_NETCDF4 | NC_CLASSIC_MODEL)
                                                           : 0;
  nc_id f;
  // With NC_NOCLOBBER an output file that already exists makes the creation fail instead of being
  // overwritten.
  if (!check(nc_create(o.output.c_str(), mode | NC_NOCLOBBER, &f.id), "cannot create the file"))
    return false;
  int d_time, d_depth = -1, d_lat, d_lon;
  check(nc_def_dim(f.id, "time", NC_UNLIMITED, &d_time), "time");
  if (o.depth > 0) check(nc_def_dim(f.id, "depth", o.depth, &d_depth), "depth");
  check(nc_def_dim(f.id, "lat", o.lat, &d_lat), "lat");
  check(nc_def_dim(f.id, "lon", o.lon, &d_lon), "lon");

  auto text_att = [&](int var, const char* name, const char* value) {
    nc_put_att_text(f.id, var, name, std::strlen(value), value);
  };
  int v_time, v_depth = -1, v_lat, v_lon;
  // Each field gets one value of this variable per record, so time is the only coordinate that is
  // not written in one go below.
  nc_def_var(f.id, "time", NC_DOUBLE, 1, &d_time, &v_time);
  text_att(v_time, "units", "days since 2000-01-01 00:00:00");
  if (o.depth > 0) {
    nc_def_var(f.id, "depth", NC_FLOAT, 1, &d_depth, &v_depth);
    text_att(v_depth, "units", "m");
    text_att(v_depth, "positive", "down");
  }
  nc_def_var(f.id, "lat", NC_FLOAT, 1, &d_lat, &v_lat);
  text_att(v_lat, "units", "degrees_north");
  nc_def_var(f.id, "lon", NC_FLOAT, 1, &d_lon, &v_lon);
  text_att(v_lon, "units", "degrees_east");

  static const char* const names[] = {"temp", "salt", "u", "v", "w", "rho", "kappa", "tracer"};
  std::vector<int> field_ids;
  // Slowest varying first. The classic formats accept the unlimited dimension only as the first
  // one of a variable, so time has to lead.
  std::vector<int> dims = {d_time};
  if (o.depth > 0) dims.push_back(d_depth);
  dims.push_back(d_lat);
  dims.push_back(d_lon);
  for (int k = 0; k < o.fields; ++k) {
    // Past the eight fixed names the index itself is used, so the ninth field is "field8".
    std::string name = k < 8 ? names[k] : "field" + std::to_string(k);
    int id;
    if (!check(nc_def_var(f.id, name.c_str(), NC_FLOAT, static_cast<int>(dims.size()), dims.data(),
                          &id),
               "cannot define a field"))
      return false;
    text_att(id, "long_name", name.c_str());
    // Stored as NC_FLOAT like the field itself, so that a reader needs no conversion before
    // comparing.
    nc_put_att_float(f.id, id, "missing_value", NC_FLOAT, 1, &missing);
    field_ids.push_back(id);
  }
  text_att(NC_GLOBAL, "title", "tilestitch sample model output");
  text_att(NC_GLOBAL, "history", "made by samplegen");
  // The classic formats take data only outside define mode, so every dimension, variable and
  // attribute has to be set above this call.
  if (!check(nc_enddef(f.id), "cannot end the definition")) return false;

  std::vector<float> coord;
  // Cell centres, not edges: 36 rows are 5 degrees high and run from -87.5 to 87.5. The longitudes
  // below follow the same scheme, from 2.5 to 357.5 with 72 columns.
  for (long j = 0; j < o.lat; ++j) coord.push_back(-90.0f + (j + 0.5f) * 180.0f / o.lat);
  nc_put_var_float(f.id, v_lat, coord.data());
  coord.clear();
  for (long i = 0; i < o.lon; ++i) coord.push_back((i + 0.5f) * 360.0f / o.lon);
  nc_put_var_float(f.id, v_lon, coord.data());
  if (o.depth > 0) {
    coord.clear();
    // The spacing widens with depth: five levels lie at 5, 20, 45, 80 and 125 m.
    for (long z = 0; z < o.depth; ++z) coord.push_back(5.0f * (z + 1) * (z + 1));
    nc_put_var_float(f.id, v_depth, coord.data());
  }

  // Without a depth axis the loops still run once, with z = 0, and the buffer holds a single
  // lat-lon layer.
  const long levels = o.depth > 0 ? o.depth : 1;
  // One record of one field, overwritten for each field and each time step, so memory use does not
  // grow with either count.
  std::vector<float> record(static_cast<std::size_t>(levels * o.lat * o.lon));
  for (long t = 0; t < o.records; ++t) {
    const std::size_t start1[] = {static_cast<std::size_t>(t)}, one[] = {1};
    const double day = 0.5 + static_cast<double>(t);
    // Writing at index t is what lengthens the unlimited dimension. The times fall at midday: 0.5,
    // 1.5, 2.5 and so on.
    nc_put_vara_double(f.id, v_time, start1, one, &day);
    for (std::size_t k = 0; k < field_ids.size(); ++k) {
      std::size_t n = 0;
      // `n` advances over land too, so it is always the cell's place in the buffer, with lon
      // fastest as the library expects. Field k stays within 10(k+1) - 1 and 10(k+1) + 2: the wave
      // adds at most 1 either way and fades with depth, the ramp adds at most 0.976. The very
      // first cell of field 0 is exactly 10.
      for (long z = 0; z < levels; ++z)
        for (long j = 0; j < o.lat; ++j)
          for (long i = 0; i < o.lon; ++i, ++n)
            record[n] = land(j, i, o) ? missing
                                      : static_cast<float>(10.0 * (k + 1) +
                                                           std::sin(0.1 * i + 0.01 * t) *
                                                               std::cos(0.07 * j) / (1.0 + z) +
                                                           1e-3 * static_cast<double>(n % 977));
      // Built in the same axis order as `dims`: one record, then all levels if there is a depth
      // axis, then the whole lat-lon plane.
      std::vector<std::size_t> start = {static_cast<std::size_t>(t)}, count = {1};
      if (o.depth > 0) {
        start.push_back(0);
        count.push_back(static_cast<std::size_t>(o.depth));
      }
      start.insert(start.end(), {0, 0});
      count.insert(count.end(), {static_cast<std::size_t>(o.lat), static_cast<std::size_t>(o.lon)});
      if (!check(nc_put_vara_float(f.id, field_ids[k], start.data(), count.data(), record.data()),
                 "cannot write a field"))
        return false;
    }
  }
  // The library may hold back data until the file is closed, so a full disk can show up only here;
  // the result therefore counts.
  return check(f.close(), "cannot close the file");
}

// Accepts text only if all of it is a number from `low` to 100000000, so "12x" and "" fail. A
// value too large for long comes back from strtol as the largest long and fails the upper limit.
// `out` keeps its old value on failure.
bool parse_long(const char* text, long low, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > 100000000) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  // The letters are only codes for the switch below: the short option string is empty, so -x is
  // not an option.
  static const option longopts[] = {
      {"lon", required_argument, nullptr, 'x'},    {"lat", required_argument, nullptr, 'y'},
      {"depth", required_argument, nullptr, 'z'},  {"records", required_argument, nullptr, 't'},
      {"fields", required_argument, nullptr, 'f'}, {"format", required_argument, nullptr, 'F'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    long v = 0;
    bool ok = true;
    switch (c) {
      case 'x':
        ok = parse_long(optarg, 1, o.lon);
        break;
      case 'y':
        ok = parse_long(optarg, 1, o.lat);
        break;
      case 'z':
        ok = parse_long(optarg, 0, o.depth);
        break;
      case 't':
        ok = parse_long(optarg, 1, o.records);
        break;
      case 'f':
        // Parsed into a long first, because `fields` is an int. The assignment also runs for a
        // refused value, but then `ok` ends the run before it is used.
        ok = parse_long(optarg, 1, v) && v <= 64;
        o.fields = static_cast<int>(v);
        break;
      case 'F':
        if (std::strcmp(optarg, "classic") == 0)
          o.format = NC_FORMAT_CLASSIC;
        else if (std::strcmp(optarg, "64bit") == 0)
          o.format = NC_FORMAT_64BIT_OFFSET;
        else if (std::strcmp(optarg, "netcdf4-classic") == 0)
          o.format = NC_FORMAT_NETCDF4_CLASSIC;
        else
          ok = false;
        break;
      case 'h':
        print_help();
        return 0;
      default:
        ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "samplegen: error: bad option value; see --help\n");
      return 2;
    }
  }
  if (optind != argc - 1) {
    print_help();
    return 2;
  }
  o.output = argv[optind];
  return write_file(o) ? 0 : 1;
}
