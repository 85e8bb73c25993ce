# shellcheck shell=bash disable=SC2034,SC2154 # it sets and reads its callers' globals
# Sourced by the benchmark scripts: the options of those that time one build
# tree; and, once bench/sets.sh's make_work_dir has made $work, how a command
# is timed, what the numbers of its runs are reduced to, how a file's data is
# checked, which machine and revision ran it, and how a table is recorded.

# The options [--quick] [--record] [--reps N] [BIN], and those the script's
# own function `own_option`, if it has one, takes: called with the words
# left, it sets `taken` to the number it used. Sets quick, record, reps
# (default $REPS, else 5, or 2 with --quick) and bin (the real path of BIN,
# default build/ of the checkout $repo, which must hold the programs that
# make the sets). The caller's `usage` prints the options.
# read_options SCRIPT_NAME ARGS...
read_options() {
  local me=$1 p
  shift
  quick=0 record=0 reps=${REPS:-} bin=""
  while (($#)); do
    taken=0
    if declare -F own_option >/dev/null; then own_option "$@"; fi
    if ((taken)); then shift "$taken"; continue; fi
    case $1 in
    --quick) quick=1 ;;
    --record) record=1 ;;
    --reps) reps=${2:?--reps needs a number}; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "$me: unknown option: $1" >&2; usage >&2; exit 2 ;;
    *)
      if [[ -n $bin ]]; then echo "$me: one build tree only, not also $1" >&2; exit 2; fi
      bin=$1
      ;;
    esac
    shift
  done
  if [[ -z $reps ]]; then if ((quick)); then reps=2; else reps=5; fi; fi
  if ! [[ $reps =~ ^[1-9][0-9]*$ ]]; then
    echo "$me: --reps needs a positive number, not '$reps'" >&2
    exit 2
  fi
  if ((quick && record)); then
    echo "$me: --record keeps the full set only; leave out --quick" >&2
    exit 2
  fi
  bin=$(realpath "${bin:-$repo/build}")
  for p in tilestitch samplegen tilesplit; do
    if [[ ! -x $bin/$p ]]; then echo "$me: no $bin/$p" >&2; exit 2; fi
  done
}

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

# The revision of the checkout a build tree was configured from.
revision_of() {
  local source_dir
  source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null)
  git -C "${source_dir:-/nonexistent}" describe --always --dirty 2>/dev/null || echo unknown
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
