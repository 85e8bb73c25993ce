#!/usr/bin/env bash
# How good is the -x estimate? For input sets of growing size, each as
# 64-bit offset, netCDF-4 classic and deflated netCDF-4 classic tiles, print
# the estimate (k = 1), k x estimate, and the peak resident size measured by
# /usr/bin/time of real runs at -k 1 and -k 10; then the same for a
# compressed output (-d 1, k = 1), whose estimate counts the chunk being
# compressed and the compressor's state. The estimate for netCDF-4 tiles
# counts the chunk buffers of their reading.
#   bench/memory.sh [BUILD_DIR]      (BUILD_DIR defaults to build-release)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-release}
scripts/install-deps time >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTILESTITCH_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# A memory-backed directory keeps disk noise out, when it has room;
# TMPDIR, when set, names another.
if [[ -n ${TMPDIR:-} ]]; then
  root=$TMPDIR
elif [[ $(df --output=avail -k /dev/shm 2>/dev/null | tail -1) -gt 6000000 ]]; then
  root=/dev/shm
else
  root=/tmp
fi
work=$(mktemp -d "$root/tilestitch-mem.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "data in $work"

# Peak resident size in KB; the program's own messages are dropped.
peak_kb() { /usr/bin/time -f '%M' -o "$work/time.out" "$@" >/dev/null 2>&1 && cat "$work/time.out"; }

# shellcheck source=bench/sets.sh
source bench/sets.sh

# name lon lat depth records fields splits. The few set has large tiles,
# whose chunks are the largest the reading holds.
sets=(
  "few 900 700 3 2 3 --split=lon=3 --split=lat=2"
  "small 180 90 10 8 4 --split=lon=6 --split=lat=4"
  "medium 360 270 20 8 4 --split=lon=12 --split=lat=8"
  "large 720 540 20 8 4 --split=lon=12 --split=lat=8"
)

# Estimates and peaks for the tiles in $dir/out.nc.NNNN, one row.
measure_set() {
  est_exact=$("$build/tilestitch" -x -v "$dir/out.nc" 2>/dev/null | sed -n 's/.*: \(.*\) MB/\1/p')
  k1=$(peak_kb "$build/tilestitch" -64 -k 1 "$dir/out.nc")
  size=$(stat -c %s "$dir/out.nc")
  rm "$dir/out.nc"
  k10=$(peak_kb "$build/tilestitch" -64 -k 10 "$dir/out.nc")
  rm -f "$dir/out.nc"
  est_d1=$("$build/tilestitch" -x -v -d 1 "$dir/out.nc" 2>/dev/null | sed -n 's/.*: \(.*\) MB/\1/p')
  d1=$(peak_kb "$build/tilestitch" -d 1 -k 1 "$dir/out.nc")
  rm -f "$dir/out.nc"
  awk -v n="$name" -v t="$tiles" -v sz="$size" -v e="$est_exact" -v k1="$k1" -v k10="$k10" -v r="$records" \
    -v ed="$est_d1" -v d1="$d1" 'BEGIN {
    keff = r < 10 ? r : 10
    printf "%-8s %-9s %10.1f %10.1f %12.1f %12.1f %14.1f %12.1f %12.1f %12.1f %12.1f\n", n, t, sz/1048576, e,
      k1/1024, k1/1024 - e, keff*e, k10/1024, ed, d1/1024, d1/1024 - ed }'
}

# -k 10 holds min(10, records) records of every decomposed variable.
printf '%-8s %-9s %10s %10s %12s %12s %14s %12s %12s %12s %12s\n' set tiles output_MB est_MB peak_k1_MB k1-est_MB \
  keff_x_est_MB peak_k10_MB est_d1_MB peak_d1_MB d1-est_MB
for s in "${sets[@]}"; do
  read -r name lon lat depth records fields split1 split2 <<<"$s"
  dir="$work/$name"
  mkdir -p "$dir"
  make_source "$build" "$s" "$dir/full.nc"
  for tiles in 64bit nc4 deflated; do
    case $tiles in
      64bit) split_format=(--format 64bit) ;;
      nc4) split_format=(--format netcdf4-classic) ;;
      deflated) split_format=(--deflate 1) ;;
    esac
    "$build/tilesplit" "${split_format[@]}" "$split1" "$split2" "$dir/full.nc" "$dir/out.nc"
    measure_set
    rm -f "$dir"/out.nc.*
  done
  rm -rf "$dir"
done
