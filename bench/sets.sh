# shellcheck shell=bash disable=SC2034 # the sets are for the scripts that source this
# Sourced by the benchmark scripts: the sets they time, how each is made
# (samplegen's generated file, cut into tiles by tilesplit), and where.

# name lon lat depth records fields lon_tiles lat_tiles tile_format
bench_sets=(
  "large 720 540 20 8 4 12 8 64bit"
  "nc4 720 540 20 8 4 12 8 netcdf4-classic"
  "small 200 100 0 365 1 40 25 64bit"
  "zip 720 540 20 8 4 12 8 deflated"
)
# The same kinds of set, small enough to try a script out.
quick_bench_sets=(
  "large 180 90 10 8 4 12 8 64bit"
  "nc4 180 90 10 8 4 12 8 netcdf4-classic"
  "small 200 100 0 30 1 40 25 64bit"
  "zip 180 90 10 8 4 12 8 deflated"
)

# The benchmark's scratch directory, $work, removed when the script ends: in
# /dev/shm, where no disk adds its noise, when that has NEED_KB free, else in
# $TMPDIR or /tmp ($root, which speed.sh's tables name).
# make_work_dir NEED_KB NAME
make_work_dir() {
  if [[ $(df --output=avail -k /dev/shm 2>/dev/null | tail -1) -gt $1 ]]; then
    root=/dev/shm
  else
    root=${TMPDIR:-/tmp}
  fi
  work=$(mktemp -d "$root/$2.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# The generated file of a set's shape: make_source BIN_DIR "SET LINE" FILE
make_source() {
  local lon lat depth records fields
  read -r _ lon lat depth records fields _ <<<"$2"
  "$1/samplegen" --lon "$lon" --lat "$lat" --depth "$depth" --records "$records" \
    --fields "$fields" --format 64bit "$3"
}

# Its tiles, PREFIX.0000 and on: make_tiles BIN_DIR "SET LINE" SOURCE PREFIX
make_tiles() {
  local nlon nlat format split_format
  read -r _ _ _ _ _ _ nlon nlat format <<<"$2"
  if [[ $format == deflated ]]; then
    # As a model that compresses its output writes them: netCDF-4 classic
    # tiles, deflated at level 1 with the shuffle filter.
    split_format=(--deflate 1)
  else
    split_format=(--format "$format")
  fi
  "$1/tilesplit" "${split_format[@]}" --split "lon=$nlon" --split "lat=$nlat" "$3" "$4" >/dev/null
}

# One set in $work, for the scripts that time a single set: its generated
# file as nccopy writes it in 64-bit offset form, $source, which is what a
# join must hold, and its tiles, $out.0000 and on, for the output $out in
# $dir. Sets dir, out, source and tiles. make_set BIN_DIR "SET LINE"
make_set() {
  dir=$work/${2%% *}
  mkdir -p "$dir"
  out=$dir/out.nc
  source=$work/source.nc
  make_source "$1" "$2" "$work/generated.nc"
  nccopy -k 64-bit-offset "$work/generated.nc" "$source"
  rm "$work/generated.nc"
  make_tiles "$1" "$2" "$source" "$out"
  tiles=("$out".[0-9]*)
}
