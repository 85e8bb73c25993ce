// A benchmark helper: how fast the two ways a joined file is read afterwards
// go for the chunk shape it was written with. It reads variable VAR of FILE
// (record, level, lat, lon) once as every horizontal field of every record in
// turn, and once as the time series at POINTS points spread over the field,
// each from a freshly opened file, and prints the seconds of each.
//
//   read_patterns FILE VAR [POINTS]

#include <netcdf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool check(int rc, const char* what) {
  if (rc == NC_NOERR) return true;
  std::fprintf(stderr, "read_patterns: %s: %s\n", what, nc_strerror(rc));
  return false;
}

struct open_file {
  int id = -1;
  int var = -1;
  std::vector<std::size_t> shape;
  open_file(const char* path, const char* name) {
    if (!check(nc_open(path, NC_NOWRITE, &id), path) || !check(nc_inq_varid(id, name, &var), name))
      return;
    int rank = 0;
    nc_inq_varndims(id, var, &rank);
    std::vector<int> dims(static_cast<std::size_t>(rank));
    nc_inq_vardimid(id, var, dims.data());
    for (int d : dims) {
      std::size_t len = 0;
      nc_inq_dimlen(id, d, &len);
      shape.push_back(len);
    }
  }
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;
  ~open_file() {
    if (id >= 0) nc_close(id);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: read_patterns FILE VAR [POINTS]\n");
    return 2;
  }
  const int points = argc == 4 ? std::atoi(argv[3]) : 10;
  double field_seconds = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    const open_file f(argv[1], argv[2]);
    if (f.shape.size() != 4) {
      std::fprintf(stderr, "read_patterns: %s is not (record, level, lat, lon)\n", argv[2]);
      return 1;
    }
    std::vector<float> field(f.shape[2] * f.shape[3]);
    for (std::size_t t = 0; t < f.shape[0]; ++t)
      for (std::size_t z = 0; z < f.shape[1]; ++z) {
        const std::size_t start_at[] = {t, z, 0, 0};
        const std::size_t count[] = {1, 1, f.shape[2], f.shape[3]};
        if (!check(nc_get_vara_float(f.id, f.var, start_at, count, field.data()), "field"))
          return 1;
      }
    field_seconds = seconds_since(start);
  }
  double series_seconds = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    const open_file f(argv[1], argv[2]);
    std::vector<float> series(f.shape[0]);
    for (int p = 0; p < points; ++p) {
      // Points along the diagonal, at the top level.
      const std::size_t start_at[] = {0, 0, (2 * p + 1) * f.shape[2] / (2 * points),
                                      (2 * p + 1) * f.shape[3] / (2 * points)};
      const std::size_t count[] = {f.shape[0], 1, 1, 1};
      if (!check(nc_get_vara_float(f.id, f.var, start_at, count, series.data()), "series"))
        return 1;
    }
    series_seconds = seconds_since(start);
  }
  std::printf("%.4f %.4f\n", field_seconds, series_seconds);
  return 0;
}
