#!/usr/bin/env bash
# What does the progress line cost? On the set of many small files of
# speed.sh (bench/sets.sh: 1,000 64-bit offset tiles of 365 records), where
# the line has the most to count (1,000 files in each of 365 blocks at
# -k 1), times side by side, in one run and on a pseudo-terminal, each join
# as it is (the line shown) and with -q (no line): tilestitch -k 1,
# tilestitch -d 1 -j 8 -k 1 and tilestitch-mpi -k 1 on 4 processes.
#
#   bench/progress.sh [--quick] [--record] [--reps N] [BIN]
#
#   BIN      build tree under test (default build/ of this checkout)
#   --quick  the small set of 30 records and 2 repetitions, to try it out
#   --record also write the table into bench/README.md, between markers
#   --reps N repetitions of every command (default 5, or $REPS)
#
# The build is used as it is, not rebuilt: it should be a Release tree (with
# -DTILESTITCH_MPI=ON for tilestitch-mpi, else that join is left out). Every
# command runs under script(1), its standard input, output and error on the
# terminal script makes, and is timed by /usr/bin/time inside it: the times
# are the join's, without script's start and end, and both variants go
# through the same terminal. As in speed.sh, every repetition runs each
# command once, in an order shuffled anew for every repetition. In the first
# repetition the terminal must have shown the line (a redraw, "\rblock ",
# and the summary) in the default variant and nothing of it with -q, the
# output of each join must hold the data of the generated file, and both
# variants' outputs must be the same bytes.
set -euo pipefail
export LC_ALL=C # a decimal point in printf
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() { sed -n '9,14s/^# \{0,1\}//p' "$repo/bench/progress.sh"; }

# shellcheck source=bench/measure.sh
source "$repo/bench/measure.sh"
read_options progress.sh "$@"
cd "$repo"

scripts/install-deps time >/dev/null
if ! command -v script >/dev/null; then
  echo "progress.sh: no script (util-linux) to make a terminal with" >&2
  exit 2
fi
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

# shellcheck source=bench/sets.sh
source bench/sets.sh
# shellcheck source=bench/shuffled.sh
source bench/shuffled.sh
if ((quick)); then sets=("${quick_bench_sets[@]}"); else sets=("${bench_sets[@]}"); fi
for s in "${sets[@]}"; do if [[ $s == "small "* ]]; then set_line=$s; fi; done
read -r name lon lat _ records fields nlon nlat _ <<<"$set_line"

# The generated file, the tiles and three outputs kept for the checks (about
# 30 MB each for the full set), with room to spare.
make_work_dir 500000 tilestitch-progress
fs=$(df --output=fstype "$work" | tail -1)

revision=$(revision_of "$bin")
describe_machine
cores="$(nproc) of $(nproc --all) cores"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "tested: $bin ($revision)"
echo "machine: $model, $cores, $memory, Linux $(uname -r); load $load_before at the start"
echo "data in $work ($fs), $reps repetitions"

make_set "$bin" "$set_line"

# Runs one command on a terminal of its own, what the terminal showed left in
# $work/tty.out; sets `seconds` and `peak_kb` as time_command does, but to
# the hundredth, from /usr/bin/time inside the terminal. The terminal is
# given 120 columns, where the line is drawn whole: script's has no size
# unless its own input is a terminal. A failure stops the benchmark.
run_on_terminal() {
  local inner
  inner="stty cols 120 rows 40 && $(printf '%q ' /usr/bin/time -f '%e %M' -o "$work/time.out" "$@")"
  if ! script -qfec "$inner" /dev/null </dev/null >"$work/tty.out"; then
    echo "progress.sh: failed: $*" >&2
    cat -v "$work/tty.out" >&2
    exit 1
  fi
  read -r seconds peak_kb <"$work/time.out"
}

# Each join twice: even commands as they are, odd ones with -q.
joins=("tilestitch -k 1" "tilestitch -d 1 -j 8 -k 1" "tilestitch-mpi -k 1, 4 processes")
mpi_join=2
failed=()
if [[ ! -x $bin/tilestitch-mpi ]]; then
  failed[mpi_join]="left out: $bin has no tilestitch-mpi"
elif ! command -v mpirun >/dev/null; then
  failed[mpi_join]="left out: no mpirun"
fi

times=() peaks=() redraws=()
for ((r = 0; r < reps; r++)); do
  read -r -a order <<<"$(shuffled $((2 * ${#joins[@]})) "$r")"
  for c in "${order[@]}"; do
    join=$((c / 2))
    [[ -z ${failed[join]:-} ]] || continue
    quiet=()
    if ((c % 2)); then quiet=(-q); fi
    rm -f "$out"
    case $join in
    0) run_on_terminal "$bin/tilestitch" "${quiet[@]}" -k 1 "$out" ;;
    1) run_on_terminal "$bin/tilestitch" "${quiet[@]}" -d 1 -j 8 -k 1 "$out" ;;
    2)
      # Not bound to cores, as in the other benchmarks: the kernel places the
      # processes where the cores are idle.
      run_on_terminal mpirun -q --bind-to none --oversubscribe -np 4 \
        "$bin/tilestitch-mpi" "${quiet[@]}" -k 1 "$out"
      ;;
    esac
    times[c]+="$seconds "
    peaks[c]+="$peak_kb "
    if ((r > 0)); then continue; fi
    variant="${joins[join]}${quiet:+ with -q}"
    drawn=$({ grep -o $'\rblock ' "$work/tty.out" || true; } | wc -l)
    if ((c % 2 == 0)); then
      if ((drawn == 0)) || ! grep -q 'joined in ' "$work/tty.out"; then
        echo "progress.sh: $variant showed no progress line and summary on the terminal:" >&2
        cat -v "$work/tty.out" >&2
        exit 1
      fi
      redraws[join]=$drawn
    elif grep -q 'block \|joined in ' "$work/tty.out"; then
      echo "progress.sh: $variant showed the progress line on the terminal:" >&2
      cat -v "$work/tty.out" >&2
      exit 1
    fi
    kept=$dir/kept.$join.nc
    if [[ ! -e $kept ]]; then
      if ! holds_source "$out" "$source"; then
        echo "progress.sh: $variant wrote other data than the $name set holds" >&2
        exit 1
      fi
      mv "$out" "$kept"
    elif ! cmp -s "$out" "$kept"; then
      echo "progress.sh: ${joins[join]} wrote other bytes with -q than without" >&2
      exit 1
    fi
  done
  rm -f "$dir"/kept.*.nc
  echo "  repetition $((r + 1)) of $reps done"
done
rm -f "$out"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

table=$work/table.md
{
  # shellcheck disable=SC2016 # the backquotes are Markdown's
  echo '| join | line shown: median s | min–max s | `-q`: median s | min–max s | shown ÷ `-q` | peak RSS MB, shown / `-q` | redraws |'
  echo '|---|---:|---:|---:|---:|---:|---:|---:|'
} >"$table"
for ((j = 0; j < ${#joins[@]}; j++)); do
  if [[ -n ${failed[j]:-} ]]; then
    echo "| ${joins[j]} | — | — | — | — | — | ${failed[j]//|/\\|} | |" >>"$table"
    continue
  fi
  # shellcheck disable=SC2086 # the lists are words on purpose
  read -r med lo hi <<<"$(stats ${times[2 * j]})"
  # shellcheck disable=SC2086
  read -r qmed qlo qhi <<<"$(stats ${times[2 * j + 1]})"
  # shellcheck disable=SC2086
  read -r peak _ _ <<<"$(stats ${peaks[2 * j]})"
  # shellcheck disable=SC2086
  read -r qpeak _ _ <<<"$(stats ${peaks[2 * j + 1]})"
  awk -v n="${joins[j]}" -v m="$med" -v lo="$lo" -v hi="$hi" -v qm="$qmed" -v qlo="$qlo" \
    -v qhi="$qhi" -v p="$peak" -v qp="$qpeak" -v d="${redraws[j]}" 'BEGIN {
    printf "| %s | %.2f | %.2f–%.2f | %.2f | %.2f–%.2f | %.3f | %.1f / %.1f | %d |\n",
      n, m, lo, hi, qm, qlo, qhi, m / qm, p / 1024, qp / 1024, d }' >>"$table"
done

in_bytes=$(cat -- "${tiles[@]}" | wc -c)
section=$work/section.md
{
  echo '<!-- progress:begin -->'
  echo '## The progress line'
  echo
  echo "Written by \`bench/progress.sh --record\` on $(date -u +%Y-%m-%d): build \`$revision\`."
  echo "Machine: $model, $cores, $memory of memory, Linux $(uname -r); load average $load_before before the run and $load_after after it;"
  echo "data in \`$root\` ($fs), $reps repetitions of every command, taking turns in shuffled order."
  echo "The set: $fields float field over $records records of $lat × $lon, ${#tiles[@]} 64-bit offset tiles (lon $nlon × lat $nlat); inputs $(mb "$in_bytes") MB."
  echo
  cat "$table"
  echo
  cat <<'EOF'
Each join ran as `script -qfec "stty cols 120 rows 40 && /usr/bin/time …
JOIN" /dev/null`, its standard input, output and error on the terminal
`script` makes, once as it is and once with `-q`: tilestitch as `tilestitch
[-q] -k 1 out.nc` and `tilestitch [-q] -d 1 -j 8 -k 1 out.nc` on the
numbered tiles, tilestitch-mpi as `mpirun -q --bind-to none --oversubscribe
-np 4 tilestitch-mpi [-q] -k 1 out.nc` (its time including mpirun's start
and end). Seconds are wall-clock time of the join alone, measured inside the
terminal to the hundredth: the median, and the fastest and slowest run;
"shown ÷ `-q`" divides the first median by the second. Peak RSS (by
`/usr/bin/time`, of the largest process for mpirun) is the median over the
runs; "redraws" counts the times the line was drawn anew in the first
repetition. In that repetition the terminal showed the line and the summary
in every default run and neither with `-q`, every output held the data of
the generated file, and the two variants' outputs were the same bytes.
EOF
  echo '<!-- progress:end -->'
} >"$section"

echo
cat "$table"
echo
echo "machine: $model, $cores, $memory, Linux $(uname -r); load $load_before at the start, $load_after at the end"
if ((record)); then
  record_section bench/README.md progress "$section"
  echo "recorded the table in bench/README.md"
fi
