#!/usr/bin/env bash
# How does tilestitch-mpi scale? Times it on 1, 2, 4 and 8 processes beside
# tilestitch (and CDO's collgrid for the compressed set), on the sets of
# bench/speed.sh: the large 64-bit offset set (96 tiles), many small files
# (1,000 tiles of 365 records) and the large set with deflated netCDF-4
# tiles, joined into a compressed output (-d 1).
#
#   bench/mpi_speed.sh [--quick] [--reps N] [--build DIR] [--ranks LIST] [--sets LIST]
#
#   --quick      small sets and 2 repetitions, for trying the script out
#   --reps N     repetitions of every command (default 3, or $REPS)
#   --build DIR  Release build tree with tilestitch-mpi (default build-release-mpi)
#   --ranks LIST process counts, comma-separated (default 1,2,4,8)
#   --sets LIST  only these sets, comma-separated: large, small, zip
#
# As in speed.sh, every repetition runs each command once, in an order
# shuffled anew for every repetition, so that the load of a shared machine
# falls on all of them alike. Every output of tilestitch-mpi is compared
# with tilestitch's once: nccopy of both into one layout must give the same
# bytes. The processes are not
# bound to cores (--bind-to none): on a shared machine the kernel places
# them where the cores are idle.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "${BASH_SOURCE[0]}")/.."

usage() { sed -n '8,14s/^# \{0,1\}//p' "$0"; }

quick=0
reps=${REPS:-3}
build=${BUILD_DIR:-build-release-mpi}
ranks=1,2,4,8
only=large,small,zip
while (($#)); do
  case $1 in
  --quick) quick=1 ;;
  --reps) reps=${2:?--reps needs a number}; shift ;;
  --build) build=${2:?--build needs a directory}; shift ;;
  --ranks) ranks=${2:?--ranks needs a list}; shift ;;
  --sets) only=${2:?--sets needs a list}; shift ;;
  -h | --help) usage; exit 0 ;;
  *) echo "mpi_speed.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
((quick)) && reps=${REPS:-2}
IFS=, read -r -a rank_list <<<"$ranks"

scripts/install-deps time cdo >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTILESTITCH_TESTS=OFF -DTILESTITCH_MPI=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
if [[ $build == /* ]]; then bin=$build; else bin=$PWD/$build; fi
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

# The sets of speed.sh, but for the netCDF-4 classic tiles.
# shellcheck source=bench/sets.sh
source bench/sets.sh
if ((quick)); then sets=("${quick_bench_sets[@]}"); else sets=("${bench_sets[@]}"); fi
# At most one set lives at a time: its tiles, one output and tilestitch's.
make_work_dir 4000000 tilestitch-mpi-speed
echo "data in $work ($(df --output=fstype "$work" | tail -1)), $reps repetitions"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"

time_command() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>"$work/run.err" || { cat "$work/run.err" >&2; return 1; }
  end=$EPOCHREALTIME
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
}

# shellcheck source=bench/shuffled.sh
source bench/shuffled.sh

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Both copied by nccopy into one layout: the same bytes then mean the same
# dimensions, variables, attributes and values.
same_as_reference() {
  nccopy -k 64-bit-offset "$1" "$dir/check.nc"
  [[ -e $dir/reference-copy.nc ]] || nccopy -k 64-bit-offset "$reference" "$dir/reference-copy.nc"
  cmp -s "$dir/check.nc" "$dir/reference-copy.nc"
  local same=$?
  rm -f "$dir/check.nc"
  return $same
}

table="$work/table.md"
echo '| set | command | median s | ÷ first serial command |' >"$table"
echo '|---|---|---:|---:|' >>"$table"

for s in "${sets[@]}"; do
  read -r name lon lat depth records fields nlon nlat format <<<"$s"
  [[ ",$only," == *",$name,"* ]] || continue
  dir="$work/$name"
  mkdir -p "$dir"
  make_source "$bin" "$s" "$dir/source.nc"
  make_tiles "$bin" "$s" "$dir/source.nc" "$dir/in.nc"
  rm "$dir/source.nc"
  tiles=("$dir"/in.nc.[0-9]*)

  names=() commands=()
  case $name in
  large | small)
    names+=("tilestitch -k 1" "tilestitch -k 0")
    commands+=("$bin/tilestitch -64 -k 1 OUT ${tiles[*]}" "$bin/tilestitch -64 -k 0 OUT ${tiles[*]}")
    for n in "${rank_list[@]}"; do
      for k in 1 0; do
        names+=("tilestitch-mpi -k $k, $n processes")
        commands+=("mpirun -q --bind-to none --oversubscribe -n $n $bin/tilestitch-mpi -64 -k $k OUT ${tiles[*]}")
      done
    done
    ;;
  zip)
    names+=("tilestitch -d 1" "cdo collgrid -z zip_1")
    commands+=("$bin/tilestitch -d 1 OUT ${tiles[*]}" "cdo -s -f nc4c -z zip_1 collgrid ${tiles[*]} OUT")
    for n in "${rank_list[@]}"; do
      names+=("tilestitch-mpi -d 1, $n processes")
      commands+=("mpirun -q --bind-to none --oversubscribe -n $n $bin/tilestitch-mpi -d 1 OUT ${tiles[*]}")
    done
    ;;
  esac

  # tilestitch's output, untimed, is what every other one must read back as.
  reference="$dir/reference.nc"
  ${commands[0]//OUT/$reference} >/dev/null
  declare -A times=()
  for ((r = 0; r < reps; r++)); do
    read -r -a order <<<"$(shuffled "${#names[@]}" "$r")"
    for c in "${order[@]}"; do
      rm -f "$dir/out.nc"
      # shellcheck disable=SC2086 # the command is words on purpose
      time_command ${commands[c]//OUT/$dir/out.nc}
      times[$c]+="$seconds "
      if ((r == 0)) && [[ ${names[c]} == tilestitch-mpi* ]] && ! same_as_reference "$dir/out.nc"; then
        echo "mpi_speed.sh: ${names[c]} wrote another output than tilestitch on the $name set" >&2
        exit 1
      fi
    done
    echo "  $name: repetition $((r + 1)) of $reps done"
  done
  # shellcheck disable=SC2086
  first=$(median ${times[0]})
  for ((c = 0; c < ${#names[@]}; c++)); do
    # shellcheck disable=SC2086
    m=$(median ${times[$c]})
    awk -v s="$name" -v n="${names[c]}" -v m="$m" -v f="$first" \
      'BEGIN { printf "| %s | %s | %.2f | %.2f |\n", s, n, m, m / f }' >>"$table"
  done
  unset times
  rm -rf "$dir"
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
cat "$table"
