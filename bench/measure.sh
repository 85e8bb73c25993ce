# shellcheck shell=bash disable=SC2034,SC2154 # it sets and reads its callers' globals
# Sourced by the benchmark scripts, after bench/sets.sh's make_work_dir: how
# a command is timed, what the numbers of its runs are reduced to, how a
# file's data is checked, which machine ran it, and how a table is recorded.

# Runs one command with its output dropped; sets `seconds` (wall clock) and
# `peak_kb` (peak resident size: of the largest process, for mpirun).
# Returns the command's failure, its messages left in $work/run.err.
time_command() {
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$work/time.out" "$@" >/dev/null 2>"$work/run.err" || return 1
  end=$EPOCHREALTIME
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  peak_kb=$(tail -1 "$work/time.out")
}

# The same, for commands that must not fail: a failure stops the benchmark.
run_one() {
  if ! time_command "$@"; then
    echo "${0##*/}: failed: $*" >&2
    cat "$work/run.err" >&2
    exit 1
  fi
}

# median min max of the numbers given
stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.4f %.4f %.4f\n", m, v[1], v[NR] }'
}

mb() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }

# Whether FILE holds the data of SOURCE, a 64-bit offset file as nccopy
# writes it: nccopy of FILE into that format must give the same bytes.
# holds_source FILE SOURCE
holds_source() {
  nccopy -k 64-bit-offset "$1" "$work/holds.nc"
  local same=0
  cmp -s "$work/holds.nc" "$2" || same=1
  rm -f "$work/holds.nc"
  return $same
}

# The machine, as the tables name it: sets `model` (the CPU's) and `memory`.
describe_machine() {
  model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
  memory=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
}

# Replaces the lines between <!-- NAME:begin --> and <!-- NAME:end --> of
# README with the file SECTION, which holds both markers; appends it when
# README has no such lines.
# record_section README NAME SECTION
record_section() {
  local readme=$1 marker=$2 section=$3
  if grep -q "^<!-- $marker:begin -->" "$readme"; then
    awk -v f="$section" -v b="<!-- $marker:begin -->" -v e="<!-- $marker:end -->" '
      $0 == b { while ((getline line < f) > 0) print line; skip = 1; next }
      $0 == e { skip = 0; next }
      !skip' "$readme" >"$work/readme.new"
    cat "$work/readme.new" >"$readme"
  else
    { echo; cat "$section"; } >>"$readme"
  fi
}
