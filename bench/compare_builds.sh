#!/usr/bin/env bash
# Does a change meant to leave behaviour alone leave it alone? Runs two builds
# of tilestitch on the same random sets, those of the randomized set test
# (bench/write_random_set, seeds 1 .. COUNT), with the options each set draws
# and with variants of them (other -k, -m or not, -x, -M -v, -vv, -W, -r,
# -h, -c, each output format, -d 1, -a into the old build's join of the set,
# and the set's tiles rewritten deflated, joined with its options and with
# -d 1), and compares everything a user sees: the exit status, standard
# output and standard error, and the files left in the directory, byte for byte
# (the output, and the inputs: kept, or removed by -r). Then the same for
# tilestitch-mpi on 1, 2 and 3 processes, on every MPI_EVERY-th seed and as
# many again of the sets tilestitch joined.
#
#   bench/compare_builds.sh OLD_BUILD_DIR NEW_BUILD_DIR [COUNT]
#
#   COUNT      seeds 1 .. COUNT (default 300)
#   JOBS       runs at a time (default 4)
#   MPI_EVERY  the parallel join on every MPI_EVERY-th seed (default 10);
#              0 leaves it out
#   WRITER     the set writer (default: NEW_BUILD_DIR/write_random_set, else
#              that of build/ in this checkout)
#
# Prints one line per difference, with the directory kept for a look (both
# runs' directories and their streams), and a summary; exits 1 on any
# difference. Only what a run measures is masked: the resident sizes of -M.
# The netCDF-4 outputs of tilestitch-mpi vary in their bytes from run to run
# of one build (the same size, a few hundred bytes elsewhere), so those are
# compared by ncdump -s: dimensions, variables, attributes, storage and every
# value.
set -euo pipefail
export LC_ALL=C

usage() { sed -n '13,20s/^# \{0,1\}//p' "$0"; }

# The generator's own options, so that a variant can put one in their place.
drop_options() { # drop_options WHAT: from `opts` into `vopts`
  local i=0 a
  vopts=()
  while ((i < ${#opts[@]})); do
    a=${opts[i]}
    if [[ $a == -k && $1 == k ]]; then
      i=$((i + 2))
      continue
    fi
    if [[ ($a == -64 || $a == -n4) && $1 == format ]] || [[ $a == -m && $1 == m ]]; then
      i=$((i + 1))
      continue
    fi
    vopts+=("$a")
    i=$((i + 1))
  done
}

# The options of variant $1 in `vopts`.
variant_options() {
  case $1 in
  base) vopts=("${opts[@]}") ;;
  k1 | k3 | k0) drop_options k; vopts+=(-k "${1#k}") ;;
  m) drop_options m; if ((${#vopts[@]} == ${#opts[@]})); then vopts+=(-m); fi ;;
  x) vopts=(-x "${opts[@]}") ;;
  xv) vopts=(-x -v "${opts[@]}") ;;
  xd1) drop_options format; vopts=(-x -d 1 "${vopts[@]}") ;;
  Mv) vopts=(-M -v "${opts[@]}") ;;
  vv) vopts=(-vv "${opts[@]}") ;;
  W) vopts=(-W "${opts[@]}") ;;
  r) vopts=(-r "${opts[@]}") ;;
  rv) vopts=(-r -v "${opts[@]}") ;;
  h) vopts=(-h 100 "${opts[@]}") ;;
  # Chunks of at most 4 KiB: most variables then have several.
  c) drop_options format; vopts=(-c 4096 "${vopts[@]}") ;;
  classic | 64 | n4 | nc4 | d1)
    drop_options format
    case $1 in
    64) vopts+=(-64) ;;
    n4) vopts+=(-n4) ;;
    nc4) vopts+=(-nc4) ;;
    d1) vopts+=(-d 1) ;;
    esac
    ;;
  # Into the output of the same join by the old build: -a keeps the output's
  # format, so the format options go.
  append) drop_options format; vopts=(-a "${vopts[@]}") ;;
  # The same tiles deflated (deflated_copy): their options, and into -d 1.
  zip) vopts=("${opts[@]}") ;;
  zipd1) drop_options format; vopts+=(-d 1) ;;
  *) echo "compare_builds.sh: no variant $1" >&2; exit 2 ;;
  esac
}

# Standard output or error of a run in $2, made comparable into $3.
neutral() {
  local masked=(-e "s|$2|DIR|g")
  # The resident sizes that -M measures; every other number is the tool's own.
  if [[ $4 == Mv ]]; then
    masked+=(-e 's/^rss=[0-9]* KB, delta=-\{0,1\}[0-9]* KB, maxrss=[0-9]* KB$/rss=# KB, delta=# KB, maxrss=# KB/')
  fi
  # mpirun's event library may warn of a descriptor its own teardown closed.
  if [[ $5 == mpi ]]; then masked+=(-e '/^\[warn\] Epoll /d'); fi
  sed "${masked[@]}" "$1" >"$3"
}

# Runs the join of `vopts` with build $1 in directory $2, on $3 processes of
# tilestitch-mpi (0 or none: tilestitch); its streams and status land beside
# the directory.
run_join() {
  local bin=$1 dir=$2 ranks=${3:-0}
  local cmd=()
  if ((ranks > 0)); then
    # A run that fails ends with processes whose status is not 0, and mpirun
    # then waits 2 s before it ends the job, the time it leaves processes to
    # go when told: these have gone already.
    cmd=(mpirun -q --oversubscribe --timeout 60 --mca odls_base_sigkill_timeout 0
      -n "$ranks" "$bin/tilestitch-mpi")
  else
    cmd=(timeout 60 "$bin/tilestitch")
  fi
  local status=0
  (cd "$dir" && "${cmd[@]}" "${vopts[@]}" "$out" "${inputs[@]}") >"$dir.out" 2>"$dir.err" </dev/null ||
    status=$?
  echo "$status" >"$dir.status"
}

# Prints the difference between the runs in $1/old and $1/new, if any, in one
# line per thing that differs.
compare_runs() {
  local v=$1 tag=$2 kind=$3 d=$4 what=() f absorbed=0
  if ! cmp -s "$d/old.status" "$d/new.status"; then
    what+=("status $(cat "$d/old.status") vs $(cat "$d/new.status")")
  fi
  for f in out err; do
    neutral "$d/old.$f" "$d/old" "$d/old.$f.neutral" "$v" "$kind"
    neutral "$d/new.$f" "$d/new" "$d/new.$f.neutral" "$v" "$kind"
    if ! cmp -s "$d/old.$f.neutral" "$d/new.$f.neutral"; then
      if [[ $f == out ]]; then what+=("stdout"); else what+=("stderr"); fi
      diff "$d/old.$f.neutral" "$d/new.$f.neutral" >"$d/$f.diff" || true
    fi
  done
  # What is left: each entry's type, permissions and name.
  (cd "$d/old" && find . -mindepth 1 -printf '%y %m %P\n' | sort) >"$d/old.files"
  (cd "$d/new" && find . -mindepth 1 -printf '%y %m %P\n' | sort) >"$d/new.files"
  if ! cmp -s "$d/old.files" "$d/new.files"; then
    what+=("files left: old only [$(comm -23 "$d/old.files" "$d/new.files" | paste -sd,)], new only [$(comm -13 "$d/old.files" "$d/new.files" | paste -sd,)]")
  fi
  while read -r type _ f; do
    [[ $type == f && -f $d/new/$f ]] || continue
    cmp -s "$d/old/$f" "$d/new/$f" && continue
    if [[ $kind == mpi && $(head -c 4 "$d/old/$f" | od -An -c | tr -d ' ') == 211HDF ]]; then
      # The same values and metadata, in other bytes.
      if cmp -s <(ncdump -s "$d/old/$f" 2>&1) <(ncdump -s "$d/new/$f" 2>&1); then
        absorbed=1
        continue
      fi
      what+=("$f (ncdump -s)")
    else
      what+=("$f (bytes)")
    fi
  done <"$d/old.files"
  # For the summary: how many runs joined, and how many outputs were the
  # same only by ncdump.
  echo "$seed $v $(cat "$d/old.status") $absorbed" >>"$scratch/$kind.tally"
  if ((${#what[@]})); then
    printf 'seed %s %s: %s' "$seed" "$tag" "${what[0]}"
    if ((${#what[@]} > 1)); then printf '; %s' "${what[@]:1}"; fi
    printf ' (kept: %s)\n' "$d"
  fi
}

# A copy of the set in $1 at $2 whose netCDF files are rewritten as netCDF-4
# classic, deflated at level 1 with the shuffle, one record a chunk (as
# nccopy chunks them); a file nccopy cannot read stays as it is.
deflated_copy() {
  local f
  cp -a "$1" "$2"
  for f in "$2"/*; do
    [[ -f $f ]] || continue
    if nccopy -k nc7 -d 1 -s "$f" "$f.deflated" 2>/dev/null; then
      mv "$f.deflated" "$f"
    else
      rm -f "$f.deflated"
    fi
  done
}

# One seed: the set written once, then every variant in two fresh copies.
one_seed() {
  local kind=$1
  seed=$2
  local s=$scratch/$kind/$seed args=() i v d ranks variants tag
  mkdir -p "$s"
  if ! "$writer" "$seed" "$s/set" >"$s/args" 2>"$s/writer.err"; then
    echo "seed $seed: the set cannot be written: $(tail -1 "$s/writer.err")" >"$s/skipped"
    return 0
  fi
  mapfile -t args <"$s/args"
  # The generator's options: -k with its value, and single words.
  i=0
  while [[ ${args[i]} == -* ]]; do
    if [[ ${args[i]} == -k ]]; then i=$((i + 2)); else i=$((i + 1)); fi
  done
  opts=("${args[@]:0:i}")
  out=${args[i]}
  inputs=("${args[@]:i+1}")
  if [[ $kind == serial ]]; then
    variants=(base k1 k3 k0 m x xv xd1 Mv vv W r rv h c classic 64 n4 nc4 d1 append zip zipd1)
    deflated_copy "$s/set" "$s/zipset"
    rank_list=(0)
  else
    variants=(base 64 n4 d1 k0 r append)
    rank_list=(1 2 3)
  fi
  for ranks in "${rank_list[@]}"; do
    for v in "${variants[@]}"; do
      tag=$v
      ((ranks > 0)) && tag="$v@$ranks"
      d=$s/$tag
      mkdir -p "$d"
      local from=$s/set
      [[ $v == zip* ]] && from=$s/zipset
      cp -a "$from" "$d/old"
      cp -a "$from" "$d/new"
      if [[ $v == append ]]; then
        # The output to add to, the same in both: the old build's serial join.
        variant_options base
        run_join "$old" "$d/old"
        run_join "$old" "$d/new"
      fi
      variant_options "$v"
      run_join "$old" "$d/old" "$ranks"
      run_join "$new" "$d/new" "$ranks"
      compare_runs "$v" "$tag" "$kind" "$d" >"$d.diff"
      if [[ -s $d.diff ]]; then
        cat "$d.diff" >>"$s/differences"
      else
        rm -rf "$d" "$d.diff"
      fi
    done
  done
  if [[ ! -e $s/differences ]]; then rm -rf "$s"; fi
}

if [[ ${1:-} == --one-seed ]]; then
  shift
  one_seed "$@"
  exit 0
fi

case ${1:-} in -h | --help) usage; exit 0 ;; esac
if (($# < 2 || $# > 3)); then usage >&2; exit 2; fi
old=$(realpath "$1")
new=$(realpath "$2")
count=${3:-300}
jobs=${JOBS:-4}
mpi_every=${MPI_EVERY:-10}
for n in "$count" "$jobs" "$mpi_every"; do
  if ! [[ $n =~ ^[0-9]+$ ]]; then echo "compare_builds.sh: not a number: $n" >&2; exit 2; fi
done
for b in "$old" "$new"; do
  if [[ ! -x $b/tilestitch ]]; then echo "compare_builds.sh: no $b/tilestitch" >&2; exit 2; fi
  if ((mpi_every > 0)) && [[ ! -x $b/tilestitch-mpi ]]; then
    echo "compare_builds.sh: no $b/tilestitch-mpi (MPI_EVERY=0 leaves the parallel join out)" >&2
    exit 2
  fi
done
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
writer=${WRITER:-}
if [[ -z $writer ]]; then
  for w in "$new/write_random_set" "$repo/build/write_random_set"; do
    if [[ -x $w ]]; then writer=$w; break; fi
  done
fi
if [[ -z $writer || ! -x $writer ]]; then
  echo "compare_builds.sh: no set writer: cmake --build build --target write_random_set, or set WRITER" >&2
  exit 2
fi
writer=$(realpath "$writer")
if ((mpi_every > 0)); then
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi
scratch=$(mktemp -d /tmp/compare-builds.XXXXXX)
export old new writer scratch
start=$EPOCHREALTIME
echo "old: $old"
echo "new: $new"
echo "seeds 1..$count, $jobs at a time, in $scratch"

failed_job() {
  echo "compare_builds.sh: the comparison of a seed failed; see $scratch" >&2
  exit 2
}
seq 1 "$count" | xargs -P "$jobs" -I{} "$0" --one-seed serial {} || failed_job
if ((mpi_every > 0)); then
  # Every MPI_EVERY-th seed, and as many again of those whose set tilestitch
  # joined, since most sets are refused.
  {
    seq "$mpi_every" "$mpi_every" "$count"
    awk '$2 == "base" && $3 == 0 { print $1 }' "$scratch/serial.tally" | sort -n |
      awk -v e="$mpi_every" 'NR % e == 1'
  } | sort -n -u >"$scratch/mpi.seeds"
  xargs -P "$jobs" -I{} "$0" --one-seed mpi {} <"$scratch/mpi.seeds" || failed_job
fi

differences=0
for kind in serial mpi; do
  for ((seed = 1; seed <= count; seed++)); do
    f=$scratch/$kind/$seed/differences
    [[ -e $f ]] || continue
    cat "$f"
    differences=$((differences + $(wc -l <"$f")))
  done
done
skipped=$(find "$scratch" -name skipped | wc -l)
if ((skipped)); then find "$scratch" -name skipped -exec cat {} +; fi
for kind in serial mpi; do
  [[ -e $scratch/$kind.tally ]] || continue
  awk -v k="$kind" '{ n++; if ($3 == 0) ok++; a += $4 }
    END { printf "%s: %d pairs of runs, %d of them joined (status 0)", k == "mpi" ? "tilestitch-mpi" : "tilestitch", n, ok
          if (k == "mpi") printf "; %d netCDF-4 outputs of other bytes, the same by ncdump -s", a
          printf "\n" }' "$scratch/$kind.tally"
done
seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
echo "seeds 1..$count ($skipped sets not written): $differences difference(s), ${seconds} s"
if ((differences)); then
  echo "kept in $scratch"
  exit 1
fi
rm -rf "$scratch"
