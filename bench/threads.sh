#!/usr/bin/env bash
# How fast are compressed joins on threads? On the deflated set of speed.sh
# (bench/sets.sh: netCDF-4 classic tiles deflated at level 1 with shuffle),
# times side by side, in one run: tilestitch -d 1 at -j 1, 2, 4 and 8 and
# -n4 -j 8 of the build under test; -d 1 and -n4 of a reference build (that
# of an earlier commit: the joins as they were); nccopy -d 1 -s of the
# uncompressed joined file, CDO's collgrid -z zip_1 and tilestitch-mpi -d 1
# on 8 processes. With the sizes, peaks and -x estimates of each.
#
#   bench/threads.sh [--quick] [--record] [--reps N] [--reference DIR] [BIN]
#
#   BIN             build tree under test (default build/ of this checkout)
#   --reference DIR build tree of the reference (default BIN itself)
#   --quick         the small deflated set and 2 repetitions, to try it out
#   --record        also write the table into bench/README.md, between markers
#   --reps N        repetitions of every command (default 5, or $REPS)
#
# The builds are used as they are, not rebuilt: they should be Release trees
# (BIN with -DTILESTITCH_MPI=ON for tilestitch-mpi, else that run is left
# out). As in speed.sh, every repetition runs each command once, in an order
# shuffled anew for every repetition, so that the load of a shared machine
# falls on all of them alike. In the first repetition the data of every
# output but CDO's is checked against the generated file bit for bit, CDO's
# with bench/same_data.py, and the -d 1 outputs of the four thread counts
# must be the same bytes.
set -euo pipefail
export LC_ALL=C # a decimal point in $EPOCHREALTIME and in printf
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() { sed -n '10,16s/^# \{0,1\}//p' "$repo/bench/threads.sh"; }

# --reference DIR, beside the options of measure.sh's read_options.
own_option() {
  if [[ $1 == --reference ]]; then reference=${2:?--reference needs a directory}; taken=2; fi
}
reference=""
# shellcheck source=bench/measure.sh
source "$repo/bench/measure.sh"
read_options threads.sh "$@"
# The reference as the caller named it, before the script moves to the checkout.
reference=$(realpath "${reference:-$bin}")
cd "$repo"
if [[ ! -x $reference/tilestitch ]]; then
  echo "threads.sh: no $reference/tilestitch" >&2
  exit 2
fi

python=/usr/bin/python3
scripts/install-deps time cdo python3-netcdf4 >/dev/null
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

# shellcheck source=bench/sets.sh
source bench/sets.sh
# shellcheck source=bench/shuffled.sh
source bench/shuffled.sh
if ((quick)); then sets=("${quick_bench_sets[@]}"); else sets=("${bench_sets[@]}"); fi
for s in "${sets[@]}"; do if [[ $s == "zip "* ]]; then set_line=$s; fi; done
read -r name lon lat depth records fields nlon nlat _ <<<"$set_line"

# The generated file and the joined one (949 MB each for the full set), the
# tiles, an output, a copy, one kept output and a check, with room to spare.
if ((quick)); then make_work_dir 1000000 tilestitch-threads; else make_work_dir 6000000 tilestitch-threads; fi
fs=$(df --output=fstype "$work" | tail -1)

revision=$(revision_of "$bin")
reference_revision=$(revision_of "$reference")
describe_machine
cores="$(nproc) of $(nproc --all) cores"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "tested: $bin ($revision); reference: $reference ($reference_revision)"
echo "machine: $model, $cores, $memory, Linux $(uname -r); load $load_before at the start"
echo "data in $work ($fs), $reps repetitions"

make_set "$bin" "$set_line"
copy=$dir/copy.nc
kept=$dir/kept.nc

# The uncompressed join, nccopy's input, from an untimed run that also warms
# the cache.
joined=$dir/joined.nc
run_one "$bin/tilestitch" -64 -k 0 "$out"
mv "$out" "$joined"
if ! holds_source "$joined" "$source"; then
  echo "threads.sh: the joined $name set does not hold the data it was split from" >&2
  exit 1
fi

threads=(1 2 4 8)
names=()
for j in "${threads[@]}"; do names+=("tilestitch -d 1 -j $j"); done
names+=("reference tilestitch -d 1" "reference tilestitch -n4" "tilestitch -n4 -j 8"
  "nccopy -k nc7 -d 1 -s" "cdo collgrid -z zip_1" "tilestitch-mpi -d 1, 8 processes")
j8=3 ref_d1=4 ref_n4=5 nccopy_c=7 cdo_c=8 mpi_c=9
failed=()
if [[ ! -x $bin/tilestitch-mpi ]]; then
  failed[mpi_c]="left out: $bin has no tilestitch-mpi"
elif ! command -v mpirun >/dev/null; then
  failed[mpi_c]="left out: no mpirun"
fi

# The -x estimate (k = 1, as the runs) of every tilestitch run but the MPI one.
estimate_of() {
  local e
  e=$("$@" 2>/dev/null | sed -n 's/.*(k=1) *: *\(.*\) MB/\1/p')
  if [[ -z $e ]]; then echo "threads.sh: no estimate from $*" >&2; exit 1; fi
  echo "$e"
}
estimates=()
for ((c = 0; c < 4; c++)); do
  estimates[c]=$(estimate_of "$bin/tilestitch" -x -v -d 1 -j "${threads[c]}" "$out")
done
estimates[ref_d1]=$(estimate_of "$reference/tilestitch" -x -v -d 1 "$out")
estimates[ref_n4]=$(estimate_of "$reference/tilestitch" -x -v -n4 "$out")
estimates[6]=$(estimate_of "$bin/tilestitch" -x -v -n4 -j 8 "$out")

times=() peaks=() sizes=()
for ((r = 0; r < reps; r++)); do
  read -r -a order <<<"$(shuffled "${#names[@]}" "$r")"
  for c in "${order[@]}"; do
    [[ -z ${failed[c]:-} ]] || continue
    rm -f "$out" "$copy"
    written=$out
    case $c in
    0 | 1 | 2 | 3) run_one "$bin/tilestitch" -d 1 -j "${threads[c]}" "$out" ;;
    4) run_one "$reference/tilestitch" -d 1 "$out" ;;
    5) run_one "$reference/tilestitch" -n4 "$out" ;;
    6) run_one "$bin/tilestitch" -n4 -j 8 "$out" ;;
    7) run_one nccopy -k nc7 -d 1 -s "$joined" "$copy"; written=$copy ;;
    8)
      # CDO, a peer, is left out of the rest if it cannot join the set or
      # joins it wrongly, with the reason in the table.
      if ! time_command cdo -s -f nc4c -z zip_1 collgrid "${tiles[@]}" "$copy"; then
        failed[c]="cannot join it: $(grep -v '^Command exited' "$work/run.err" | tail -1 | cut -c1-100)"
        continue
      fi
      written=$copy
      ;;
    9)
      # Not bound to cores, as the threads are not: the kernel places the
      # processes where the cores are idle.
      run_one mpirun -q --bind-to none --oversubscribe -np 8 "$bin/tilestitch-mpi" -d 1 "$out"
      ;;
    esac
    times[c]+="$seconds "
    peaks[c]+="$peak_kb "
    sizes[c]=$(stat -c %s "$written")
    if ((r > 0)); then continue; fi
    if ((c == cdo_c)); then
      if ! "$python" bench/same_data.py "$joined" "$copy" 2>"$work/run.err"; then
        failed[c]="joins it wrongly: $(tail -1 "$work/run.err")"
      fi
      continue
    fi
    if ! holds_source "$written" "$source"; then
      echo "threads.sh: ${names[c]} wrote other data than the $name set holds" >&2
      exit 1
    fi
    if ((c < 4)); then
      if [[ ! -e $kept ]]; then
        mv "$out" "$kept"
        kept_name=${names[c]}
      elif ! cmp -s "$out" "$kept"; then
        echo "threads.sh: ${names[c]} wrote other bytes than $kept_name" >&2
        exit 1
      fi
    fi
  done
  rm -f "$kept"
  echo "  repetition $((r + 1)) of $reps done"
done
rm -f "$out" "$copy"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# Median seconds, and peak MB, of command $1 (empty when it did not run).
medians=() peak_mb=()
for ((c = 0; c < ${#names[@]}; c++)); do
  [[ -z ${failed[c]:-} ]] || continue
  # shellcheck disable=SC2086 # the lists are words on purpose
  read -r 'medians[c]' _ _ <<<"$(stats ${times[c]})"
  # shellcheck disable=SC2086
  read -r peak _ _ <<<"$(stats ${peaks[c]})"
  peak_mb[c]=$(awk -v p="$peak" 'BEGIN { printf "%.1f", p / 1024 }')
done

table=$work/table.md
{
  echo '| command | median s | min–max s | ÷ nccopy -d 1 -s | ÷ -d 1 -j 8 | output MB | ÷ nccopy size | peak RSS MB | -x estimate MB |'
  echo '|---|---:|---:|---:|---:|---:|---:|---:|---:|'
} >"$table"
for ((c = 0; c < ${#names[@]}; c++)); do
  if [[ -n ${failed[c]:-} ]]; then
    echo "| ${names[c]} | — | — | — | — | — | — | ${failed[c]//|/\\|} | |" >>"$table"
    continue
  fi
  # shellcheck disable=SC2086
  read -r med lo hi <<<"$(stats ${times[c]})"
  awk -v n="${names[c]}" -v m="$med" -v lo="$lo" -v hi="$hi" -v rn="${medians[nccopy_c]}" \
    -v rj="${medians[j8]}" -v sz="${sizes[c]}" -v rs="${sizes[nccopy_c]}" -v rss="${peak_mb[c]}" \
    -v est="${estimates[c]:-}" 'BEGIN {
    printf "| %s | %.2f | %.2f–%.2f | %.2f | %.2f | %.1f | %.3f | %.0f | %s |\n",
      n, m, lo, hi, m / rn, m / rj, sz / 1048576, sz / rs, rss, est }' >>"$table"
done

# The targets, as what was measured: "A ÷ B" divides A's median by B's.
# ratio A B: the quotient, or why there is none
ratio() {
  if [[ -z ${medians[$1]:-} || -z ${medians[$2]:-} ]]; then
    echo "not measured (${failed[$1]:-${failed[$2]:-}})"
  else
    awk -v a="${medians[$1]}" -v b="${medians[$2]}" 'BEGIN { printf "%.2f", a / b }'
  fi
}
targets=$work/targets.md
{
  echo "- ≥ 5 × faster than nccopy: \`nccopy -d 1 -s\` ÷ \`-d 1 -j 8\`: $(ratio "$nccopy_c" "$j8")"
  echo "- no slower than today's uncompressed join: \`-d 1 -j 8\` ÷ reference \`-n4\`: $(ratio "$j8" "$ref_n4")"
  echo "- \`-j 1\` ≥ 1.6 × faster than today's \`-d 1\`: reference \`-d 1\` ÷ \`-d 1 -j 1\`: $(ratio "$ref_d1" 0)"
  echo "- ≥ 6 × faster than CDO: \`cdo collgrid -z zip_1\` ÷ \`-d 1 -j 8\`: $(ratio "$cdo_c" "$j8")"
  echo "- ≥ 1.3 × faster than tilestitch-mpi: \`tilestitch-mpi -d 1\` on 8 processes ÷ \`-d 1 -j 8\`: $(ratio "$mpi_c" "$j8")"
  awk -v a="${sizes[j8]}" -v b="${sizes[nccopy_c]}" 'BEGIN {
    printf "- output no larger than nccopy'"'"'s: `-d 1 -j 8` size ÷ `nccopy -d 1 -s` size: %.4f (%.1f MB against %.1f MB)\n",
      a / b, a / 1048576, b / 1048576 }'
  line="- peak within the \`-x\` estimate plus the allowance: peak RSS − estimate, in MB:"
  for ((c = 0; c < 7; c++)); do
    line+=$(awk -v n="${names[c]}" -v p="${peak_mb[c]}" -v e="${estimates[c]}" 'BEGIN {
      printf " %s %.1f − %.1f = %.1f;", n, p, e, p - e }')
  done
  echo "${line%;}"
  line="- time against threads: \`-d 1 -j 1\` ÷ \`-d 1 -j J\`:"
  for ((c = 1; c < 4; c++)); do line+=" J = ${threads[c]}: $(ratio 0 "$c");"; done
  echo "${line%;}"
} >"$targets"

in_bytes=$(cat -- "${tiles[@]}" | wc -c)
section=$work/section.md
{
  echo '<!-- threads:begin -->'
  echo '## Compressed joins on threads'
  echo
  echo "Written by \`bench/threads.sh --record\` on $(date -u +%Y-%m-%d): tested build \`$revision\`, reference build \`$reference_revision\`."
  echo "Machine: $model, $cores, $memory of memory, Linux $(uname -r); load average $load_before before the run and $load_after after it;"
  echo "data in \`$root\` ($fs), $reps repetitions of every command, taking turns in shuffled order."
  echo "The set: $fields float fields over $records records of $depth × $lat × $lon, ${#tiles[@]} netCDF-4 classic tiles (lon $nlon × lat $nlat) deflated at level 1 with shuffle;"
  echo "inputs $(mb "$in_bytes") MB, uncompressed join $(mb "$(stat -c %s "$joined")") MB."
  echo
  cat "$table"
  echo
  echo "The issue's targets, as measured (A ÷ B: A's median time over B's):"
  echo
  cat "$targets"
  echo
  cat <<'EOF'
tilestitch runs as `tilestitch -d 1 -j J out.nc` on the numbered tiles, at
the default `-k 1`; the reference build's runs as `tilestitch -d 1` and
`tilestitch -n4` (its own default for threads, if it has them). `nccopy`
is `nccopy -k nc7 -d 1 -s` of the uncompressed joined file (64-bit offset),
the second step of the join-then-compress way; CDO is
`cdo -s -f nc4c -z zip_1 collgrid TILES out.nc`; tilestitch-mpi is
`mpirun -q --bind-to none --oversubscribe -np 8 tilestitch-mpi -d 1`, its
time including mpirun's start and end, its peak that of its largest process.
Seconds are wall-clock time: the median, and the fastest and slowest run;
the ratios divide each median by nccopy's and by `-d 1 -j 8`'s, and each
output's size by nccopy's. Peak RSS (by `/usr/bin/time`) is the median over
the runs; the estimate is that of `-x -v` with the same options (k = 1).
The data of every output was checked against the generated file in the first
repetition (CDO's with `bench/same_data.py`), and the `-d 1` outputs of the
four thread counts were the same bytes.
EOF
  echo '<!-- threads:end -->'
} >"$section"

echo
cat "$table"
echo
cat "$targets"
echo
echo "machine: $model, $cores, $memory, Linux $(uname -r); load $load_before at the start, $load_after at the end"
if ((record)); then
  record_section bench/README.md threads "$section"
  echo "recorded the table in bench/README.md"
fi
