#!/usr/bin/env bash
# Is a new build as fast and as small as an old one? Times both builds side
# by side on the sets of speed.sh (bench/sets.sh), taking turns: every
# repetition runs each command with the old build and with the new one, which
# of the two first alternating from one repetition to the next, so that the
# load of a shared machine falls on both alike. The repetitions are even in
# number: the second of two runs of a command is faster when it takes over the
# memory the first one just freed (-k 10 of the large set: 1.2 s against
# 2.2 s), so each build is the first in half of them. Prints, per command,
# the median wall-clock time and peak resident size of each build and the
# ratios new / old.
#
#   bench/compare_speed.sh [--quick] [--reps N] OLD_BUILD_DIR NEW_BUILD_DIR
#
#   --quick   small sets and 2 repetitions, for trying the script out
#   --reps N  repetitions, made even (default 6, or $REPS)
#
# The commands: a classic join (-k 1) and a -k 10 join of the large set, the
# many small tiles at -k 1 and -k 0, a netCDF-4 join of the large set (-d 1),
# and tilestitch-mpi on 4 processes (-64) on the large set. The sets are made
# once, by the old build's samplegen and tilesplit. The new build's output is
# compared with the old one's in the first repetition (byte for byte), so
# that a faster build is not one that writes something else. The peak of
# tilestitch-mpi is that of its largest process.
set -euo pipefail
export LC_ALL=C # a decimal point in $EPOCHREALTIME and in printf
cd "$(dirname "${BASH_SOURCE[0]}")/.."

usage() { sed -n '13,16s/^# \{0,1\}//p' "$0"; }

quick=0
reps=${REPS:-}
builds=()
while (($#)); do
  case $1 in
  --quick) quick=1 ;;
  --reps) reps=${2:?--reps needs a number}; shift ;;
  -h | --help) usage; exit 0 ;;
  -*) echo "compare_speed.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
  *) builds+=("$1") ;;
  esac
  shift
done
if ((${#builds[@]} != 2)); then usage >&2; exit 2; fi
if [[ -z $reps ]]; then if ((quick)); then reps=2; else reps=6; fi; fi
if ! [[ $reps =~ ^[1-9][0-9]*$ ]]; then
  echo "compare_speed.sh: --reps needs a positive number, not '$reps'" >&2
  exit 2
fi
reps=$(((reps + 1) / 2 * 2))
old=$(realpath "${builds[0]}")
new=$(realpath "${builds[1]}")
for b in "$old" "$new"; do
  for p in tilestitch tilestitch-mpi; do
    if [[ ! -x $b/$p ]]; then echo "compare_speed.sh: no $b/$p" >&2; exit 2; fi
  done
done
for p in samplegen tilesplit; do
  if [[ ! -x $old/$p ]]; then echo "compare_speed.sh: no $old/$p" >&2; exit 2; fi
done
scripts/install-deps time >/dev/null
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

# shellcheck source=bench/sets.sh
source bench/sets.sh
if ((quick)); then sets=("${quick_bench_sets[@]}"); else sets=("${bench_sets[@]}"); fi
set_line() {
  local s
  for s in "${sets[@]}"; do
    if [[ $s == "$1 "* ]]; then echo "$s"; fi
  done
}

# The large set's tiles, its output and two more, with room to spare.
make_work_dir 5000000 tilestitch-compare-speed
echo "old: $old"
echo "new: $new"
echo "data in $work ($(df --output=fstype "$work" | tail -1)), $reps repetitions;" \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"

for name in large small; do
  line=$(set_line "$name")
  mkdir -p "$work/$name"
  make_source "$old" "$line" "$work/$name/source.nc"
  make_tiles "$old" "$line" "$work/$name/source.nc" "$work/$name/in.nc"
  rm "$work/$name/source.nc"
done

# label | set | command, OUT standing for the output
commands=(
  "classic join, -k 1|large|tilestitch -k 1 OUT"
  "-k 10|large|tilestitch -k 10 OUT"
  "many small tiles, -k 1|small|tilestitch -64 -k 1 OUT"
  "many small tiles, -k 0|small|tilestitch -64 -k 0 OUT"
  "netCDF-4, -d 1|large|tilestitch -d 1 OUT"
  "tilestitch-mpi, 4 processes|large|mpirun -q --bind-to none --oversubscribe -n 4 BIN/tilestitch-mpi -64 OUT"
)

# Runs command $1 of build $2 (0 old, 1 new) once, its output in old.nc or
# new.nc; adds its time and peak to the lists of the command and the build.
builds=("$old" "$new")
outputs=("$work/old.nc" "$work/new.nc")
declare -A times=() peaks=()
run_once() {
  local label set cmd words bin=${builds[$2]} out=${outputs[$2]}
  IFS='|' read -r label set cmd <<<"${commands[$1]}"
  cmd=${cmd//BIN/$bin}
  if [[ $cmd == tilestitch* ]]; then cmd="$bin/$cmd"; fi
  read -r -a words <<<"${cmd//OUT/$out}"
  rm -f "$out"
  local start end
  start=$EPOCHREALTIME
  if ! /usr/bin/time -f '%M' -o "$work/time.out" "${words[@]}" "$work/$set"/in.nc.[0-9]* \
    >/dev/null 2>"$work/run.err"; then
    echo "compare_speed.sh: failed: ${words[*]}" >&2
    cat "$work/run.err" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  times[$1 $2]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') "
  peaks[$1 $2]+="$(tail -1 "$work/time.out") "
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for ((r = 0; r < reps; r++)); do
  for ((c = 0; c < ${#commands[@]}; c++)); do
    if ((r % 2 == 0)); then order=(0 1); else order=(1 0); fi
    for b in "${order[@]}"; do run_once "$c" "$b"; done
    if ((r == 0)) && ! cmp -s "$work/old.nc" "$work/new.nc"; then
      # Only the parallel netCDF-4 outputs vary from run to run; these are
      # classic or written by one process, so the bytes must be the same.
      echo "compare_speed.sh: the builds wrote different outputs: ${commands[c]%%|*}" >&2
      exit 1
    fi
  done
  echo "  repetition $((r + 1)) of $reps done"
done

echo
echo '| command | set | old s | new s | new / old | old peak MB | new peak MB | new / old |'
echo '|---|---|---:|---:|---:|---:|---:|---:|'
for ((c = 0; c < ${#commands[@]}; c++)); do
  IFS='|' read -r label set _ <<<"${commands[c]}"
  # shellcheck disable=SC2086 # the lists are words on purpose
  {
    to=$(median ${times[$c 0]})
    tn=$(median ${times[$c 1]})
    po=$(median ${peaks[$c 0]})
    pn=$(median ${peaks[$c 1]})
  }
  awk -v l="$label" -v s="$set" -v to="$to" -v tn="$tn" -v po="$po" -v pn="$pn" 'BEGIN {
    printf "| %s | %s | %.3f | %.3f | %.3f | %.1f | %.1f | %.3f |\n",
      l, s, to, tn, tn / to, po / 1024, pn / 1024, pn / po }'
done
echo
echo "Medians of $reps runs of each; peak RSS by /usr/bin/time (the largest process for mpirun)."
