#!/usr/bin/env bash
# How fast is tilestitch? Times it at -k 1, -k 10 and -k 0 beside two
# references on the same files: nccopy of the joined file (the same bytes
# through the same library) and cat of the inputs plus cp of the output (the
# raw cost of reading and writing those bytes); and beside the tools a user
# would take instead: CDO's collgrid and xarray (open_mfdataset, then
# to_netcdf). Four sets: a large one, many small files, the large one with
# netCDF-4 classic tiles, and the large one with deflated netCDF-4 tiles,
# joined into a compressed output (-d 1) beside nccopy -d 1 -s of the
# uncompressed joined file and CDO's collgrid -z zip_1, with the sizes.
#
#   bench/speed.sh [--quick] [--record] [--reps N] [--build DIR] [--no-peers] [--sets LIST]
#
#   --quick     small sets and 2 repetitions, for trying the script out
#   --record    also write the tables into bench/README.md, between markers
#   --reps N    repetitions of every command (default 5, or $REPS)
#   --build DIR Release build tree (default build-release, or $BUILD_DIR)
#   --no-peers  leave out CDO and xarray (and do not install them)
#   --sets LIST only these sets, comma-separated: large, nc4, small, zip
#
# Within each repetition every command runs once, in an order shuffled anew
# for every repetition (the same shuffles on every run of the script), so that
# the load of a shared machine falls on all of them alike, and no command
# always follows the same neighbour: on a virtual machine, memory that the
# previous command just freed is cheaper to fault in than memory the host must
# supply afresh. Each tilestitch output is compared with the first one
# of its set, whose data is checked against the generated file.
set -euo pipefail
export LC_ALL=C # a decimal point in $EPOCHREALTIME and in printf
cd "$(dirname "${BASH_SOURCE[0]}")/.."

usage() { sed -n '12,19s/^# \{0,1\}//p' "$0"; }

quick=0
record=0
reps=${REPS:-5}
build=${BUILD_DIR:-build-release}
peers=1
only=large,nc4,small,zip
while (($#)); do
  case $1 in
  --quick) quick=1 ;;
  --record) record=1 ;;
  --reps) reps=${2:?--reps needs a number}; shift ;;
  --build) build=${2:?--build needs a directory}; shift ;;
  --no-peers) peers=0 ;;
  --sets) only=${2:?--sets needs a list}; shift ;;
  -h | --help) usage; exit 0 ;;
  *) echo "speed.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if ((quick)); then
  reps=${REPS:-2}
  if ((record)); then
    echo "speed.sh: --record keeps the full sets only; leave out --quick" >&2
    exit 2
  fi
fi
if ! [[ $reps =~ ^[1-9][0-9]*$ ]]; then
  echo "speed.sh: --reps needs a positive number, not '$reps'" >&2
  exit 2
fi

# The peers' Python runs on Debian's interpreter, where its packages are.
python=/usr/bin/python3
if ((peers)); then
  scripts/install-deps time cdo python3-xarray python3-netcdf4 python3-dask >/dev/null
else
  scripts/install-deps time >/dev/null
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTILESTITCH_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
if [[ $build == /* ]]; then bin=$build; else bin=$PWD/$build; fi

# shellcheck source=bench/sets.sh
source bench/sets.sh
if ((quick)); then
  sets=("${quick_bench_sets[@]}")
  need_kb=1000000
else
  sets=("${bench_sets[@]}")
  # Source, tiles, joined file, output and copy of a large set, with room to spare.
  need_kb=7000000
fi

make_work_dir "$need_kb" tilestitch-speed
fs=$(df --output=fstype "$work" | tail -1)
echo "data in $work ($fs), $reps repetitions"

# shellcheck source=bench/measure.sh
source bench/measure.sh
# shellcheck source=bench/shuffled.sh
source bench/shuffled.sh

table="$work/table.md"
{
  echo '| set | command | median s | min–max s | ÷ nccopy | ÷ raw | peak RSS MB | estimate × k MB |'
  echo '|---|---|---:|---:|---:|---:|---:|---:|'
} >"$table"
peer_table="$work/peers.md"
{
  echo '| set | peer | median s | ÷ tilestitch -k 1 | ÷ tilestitch -k 10 | ÷ tilestitch -k 0 |'
  echo '|---|---|---:|---:|---:|---:|'
} >"$peer_table"
notes="$work/notes.md"
: >"$notes"
source="$work/source.nc"
zip_table="$work/zip.md"
zip_notes="$work/zip-notes.md"
: >"$zip_notes"

# The deflated set: its tiles are in $out.NNNN and the uncompressed join in
# $joined. tilestitch -d 1 joins them into a compressed output; the two-step
# way users have had, the uncompressed join and then nccopy -d 1 -s of it,
# is here only its second step, which moves the same bytes through the same
# compressor; CDO's collgrid writes a compressed netCDF-4 classic file too.
# Every output's data is checked against the generated file once.
deflated_set() {
  local estimate names times=() peaks=() sizes=() failed=() r c order med lo hi peak rss est size check_src
  estimate=$("$bin/tilestitch" -x -v -d 1 "$out" 2>/dev/null | sed -n 's/.*(k=1) *: *\(.*\) MB/\1/p')
  if [[ -z $estimate ]]; then
    echo "speed.sh: no estimate from tilestitch -x -d 1 on the $name set" >&2
    exit 1
  fi
  rm -f "$out"
  names=("tilestitch -d 1 -k 1" "tilestitch -d 1 -k 0" "nccopy -d 1 -s")
  if ((peers)); then names+=("cdo collgrid -z zip_1"); fi
  for ((r = 0; r < reps; r++)); do
    read -r -a order <<<"$(shuffled "${#names[@]}" "$r")"
    for c in "${order[@]}"; do
      [[ -z ${failed[c]:-} ]] || continue
      rm -f "$out" "$copy"
      case $c in
      0) run_one "$bin/tilestitch" -d 1 -k 1 "$out" ;;
      1) run_one "$bin/tilestitch" -d 1 -k 0 "$out" ;;
      2) run_one nccopy -k nc7 -d 1 -s "$joined" "$copy" ;;
      3)
        if ! time_command cdo -s -f nc4c -z zip_1 collgrid "${tiles[@]}" "$copy"; then
          failed[c]="cannot join it: $(grep -v '^Command exited' "$work/run.err" | tail -1 | cut -c1-100)"
          continue
        fi
        ;;
      esac
      times[c]+="$seconds "
      peaks[c]+="$peak_kb "
      if ((c < 2)); then size=$(stat -c %s "$out"); else size=$(stat -c %s "$copy"); fi
      sizes[c]=$size
      if ((r == 0 && c < 3)); then
        if ((c < 2)); then check_src=$out; else check_src=$copy; fi
        if ! holds_source "$check_src" "$source"; then
          echo "speed.sh: ${names[c]} wrote other data than the $name set holds" >&2
          exit 1
        fi
      elif ((r == 0)) && ! "$python" bench/same_data.py "$joined" "$copy" 2>"$work/run.err"; then
        failed[c]="joins it wrongly: $(tail -1 "$work/run.err")"
        continue
      fi
    done
    echo "  $name: repetition $((r + 1)) of $reps done"
  done
  rm -f "$out" "$copy"

  local in_bytes shape ref
  in_bytes=$(cat -- "${tiles[@]}" | wc -c)
  if ((depth > 0)); then shape="$depth × $lat × $lon"; else shape="$lat × $lon"; fi
  printf -- '- **deflated netCDF-4 inputs**: %d float field(s) over %d records of %s, %d tiles (lon %d × lat %d), netCDF-4 classic tiles deflated at level 1 with shuffle; inputs %s MB, uncompressed join %s MB\n' \
    "$fields" "$records" "$shape" "${#tiles[@]}" "$nlon" "$nlat" \
    "$(mb "$in_bytes")" "$(mb "$(stat -c %s "$joined")")" >>"$zip_notes"
  {
    echo '| command | median s | min–max s | ÷ nccopy -d 1 -s | output MB | ÷ nccopy size | peak RSS MB | estimate × k MB |'
    echo '|---|---:|---:|---:|---:|---:|---:|---:|'
  } >"$zip_table"
  # shellcheck disable=SC2086 # the lists are words on purpose
  read -r ref _ _ <<<"$(stats ${times[2]})"
  for ((c = 0; c < ${#names[@]}; c++)); do
    if [[ -n ${failed[c]:-} ]]; then
      echo "| ${names[c]} | — | — | — | — | — | ${failed[c]//|/\\|} | |" >>"$zip_table"
      continue
    fi
    # shellcheck disable=SC2086
    read -r med lo hi <<<"$(stats ${times[c]})"
    # shellcheck disable=SC2086
    read -r peak _ _ <<<"$(stats ${peaks[c]})"
    rss=$(awk -v p="$peak" 'BEGIN { printf "%.0f", p / 1024 }')
    est=""
    if ((c == 0)); then est=$(awk -v e="$estimate" 'BEGIN { printf "%.1f × 1 = %.1f", e, e }'); fi
    if ((c == 1)); then
      est=$(awk -v e="$estimate" -v k="$records" 'BEGIN { printf "%.1f × %d = %.1f", e, k, e * k }')
    fi
    awk -v n="${names[c]}" -v m="$med" -v lo="$lo" -v hi="$hi" -v rn="$ref" -v sz="${sizes[c]}" \
      -v rs="${sizes[2]}" -v rss="$rss" -v est="$est" 'BEGIN {
      printf "| %s | %.2f | %.2f–%.2f | %.2f | %.1f | %.3f | %s | %s |\n",
        n, m, lo, hi, m / rn, sz / 1048576, sz / rs, rss, est }' >>"$zip_table"
  done
  echo
  cat "$zip_notes"
  echo
  cat "$zip_table"
}

for s in "${sets[@]}"; do
  read -r name lon lat depth records fields nlon nlat format <<<"$s"
  [[ ",$only," == *",$name,"* ]] || continue
  dir="$work/$name"
  mkdir -p "$dir"
  out="$dir/out.nc"
  copy="$dir/copy.nc"

  # Sets of the same shape share one generated file. Its data, as nccopy
  # writes it, is what the joined file must hold.
  key="$lon $lat $depth $records $fields"
  if [[ $key != "${source_key:-}" ]]; then
    rm -f "$source"
    make_source "$bin" "$s" "$work/generated.nc"
    nccopy -k 64-bit-offset "$work/generated.nc" "$source"
    rm "$work/generated.nc"
    source_key=$key
  fi
  make_tiles "$bin" "$s" "$source" "$out"
  tiles=("$out".[0-9]*)

  # The reference output, from an untimed first run that also warms the cache.
  joined="$dir/joined.nc"
  run_one "$bin/tilestitch" -64 -k 0 "$out"
  mv "$out" "$joined"
  if ! holds_source "$joined" "$source"; then
    echo "speed.sh: the joined $name set does not hold the data it was split from" >&2
    exit 1
  fi
  if [[ $name == nc4 ]]; then
    # nccopy then converts netCDF-4 classic to 64-bit offset, as tilestitch does.
    copy_src="$dir/joined4.nc"
    nccopy -k netCDF-4-classic "$joined" "$copy_src"
  else
    copy_src=$joined
  fi

  if [[ $name == zip ]]; then
    deflated_set
    rm -rf "$dir"
    continue
  fi

  estimate=$("$bin/tilestitch" -x -v "$out" 2>/dev/null | sed -n 's/.*(k=1) *: *\(.*\) MB/\1/p')
  if [[ -z $estimate ]]; then
    echo "speed.sh: no estimate from tilestitch -x on the $name set" >&2
    exit 1
  fi
  rm -f "$out"
  in_bytes=$(cat -- "${tiles[@]}" | wc -c)
  out_bytes=$(stat -c %s "$joined")
  if ((depth > 0)); then shape="$depth × $lat × $lon"; else shape="$lat × $lon"; fi
  case $name in
  large) label="large" ;;
  small) label="many small files" ;;
  nc4) label="netCDF-4 classic inputs" ;;
  esac
  printf -- '- **%s**: %d float field(s) over %d records of %s, %d tiles (lon %d × lat %d), %s tiles; inputs %s MB, output %s MB\n' \
    "$label" "$fields" "$records" "$shape" "${#tiles[@]}" "$nlon" "$nlat" "$format" \
    "$(mb "$in_bytes")" "$(mb "$out_bytes")" >>"$notes"

  ks=(1 10 0)
  # What -k 10 holds: every record of the block, `fields` buffers a record.
  k10=$((records < 10 ? records : 10))
  touch_mb=$(awk -v e="$estimate" -v k="$k10" 'BEGIN { printf "%.1f", e * k }')
  buffer_mb=$(awk -v e="$estimate" -v f="$fields" 'BEGIN { printf "%.2f", e / f }')
  names=("tilestitch -k 1" "tilestitch -k 10" "tilestitch -k 0" "nccopy" "raw (cat + cp)"
    "first touch of $touch_mb MB")
  if ((peers)); then names+=("cdo collgrid" "xarray"); fi
  times=() peaks=() failed=()
  for ((r = 0; r < reps; r++)); do
    read -r -a order <<<"$(shuffled "${#names[@]}" "$r")"
    for c in "${order[@]}"; do
      [[ -z ${failed[c]:-} ]] || continue
      rm -f "$out" "$copy"
      case $c in
      0 | 1 | 2)
        run_one "$bin/tilestitch" -64 -k "${ks[c]}" "$out"
        if ! cmp -s "$out" "$joined"; then
          echo "speed.sh: ${names[c]} wrote a different file on the $name set" >&2
          exit 1
        fi
        ;;
      3) run_one nccopy -k 64-bit-offset "$copy_src" "$copy" ;;
      4)
        # shellcheck disable=SC2016 # expanded by the inner shell
        run_one bash -c 'src=$1 dst=$2; shift 2; cat -- "$@" >/dev/null && cp -- "$src" "$dst"' \
          raw "$joined" "$copy" "${tiles[@]}"
        ;;
      5) run_one "$bin/first_touch" "$touch_mb" "$buffer_mb" ;;
      6 | 7)
        # A peer that cannot join the set, or joins it wrongly, is left out
        # of the rest of it, with the reason in the table.
        if ((c == 6)); then
          peer=(cdo -s -f nc2 collgrid "${tiles[@]}" "$copy")
        else
          peer=("$python" bench/xarray_join.py "$out" "$copy")
        fi
        if ! time_command "${peer[@]}"; then
          failed[c]="cannot join it: $(grep -v '^Command exited' "$work/run.err" | tail -1 | cut -c1-100)"
          continue
        fi
        if ((r == 0)) && ! "$python" bench/same_data.py "$joined" "$copy" 2>"$work/run.err"; then
          failed[c]="joins it wrongly: $(tail -1 "$work/run.err")"
          continue
        fi
        ;;
      esac
      times[c]+="$seconds "
      peaks[c]+="$peak_kb "
    done
    echo "  $name: repetition $((r + 1)) of $reps done"
  done
  rm -f "$out" "$copy"

  # shellcheck disable=SC2086 # the lists are words on purpose
  read -r ref_nccopy _ _ <<<"$(stats ${times[3]})"
  # shellcheck disable=SC2086
  read -r ref_raw _ _ <<<"$(stats ${times[4]})"
  medians=()
  for ((c = 0; c < ${#names[@]}; c++)); do
    if [[ -n ${failed[c]:-} ]]; then
      echo "| $label | ${names[c]} | — | — | — | — | ${failed[c]//|/\\|} | |" >>"$table"
      continue
    fi
    # shellcheck disable=SC2086
    read -r med lo hi <<<"$(stats ${times[c]})"
    medians[c]=$med
    # shellcheck disable=SC2086
    read -r peak _ _ <<<"$(stats ${peaks[c]})"
    rss=$(awk -v p="$peak" 'BEGIN { printf "%.0f", p / 1024 }')
    est=""
    if ((c < 3)); then
      keff=${ks[c]}
      if ((keff == 0 || keff > records)); then keff=$records; fi
      if ((keff > 100)); then keff=100; fi
      est=$(awk -v e="$estimate" -v k="$keff" 'BEGIN { printf "%.1f × %d = %.1f", e, k, e * k }')
    elif ((c == 4 || c == 5)); then
      rss=""
    fi
    awk -v set="$label" -v n="${names[c]}" -v m="$med" -v lo="$lo" -v hi="$hi" \
      -v rn="$ref_nccopy" -v rr="$ref_raw" -v rss="$rss" -v est="$est" 'BEGIN {
      printf "| %s | %s | %.2f | %.2f–%.2f | %.2f | %.2f | %s | %s |\n",
        set, n, m, lo, hi, m / rn, m / rr, rss, est }' >>"$table"
  done
  for ((c = 6; c < ${#names[@]}; c++)); do
    [[ -n ${medians[c]:-} ]] || continue
    awk -v set="$label" -v n="${names[c]}" -v m="${medians[c]}" -v a="${medians[0]}" \
      -v b="${medians[1]}" -v z="${medians[2]}" 'BEGIN {
      printf "| %s | %s | %.2f | %.1f | %.1f | %.1f |\n", set, n, m, m / a, m / b, m / z }' \
      >>"$peer_table"
  done
  rm -rf "$dir"
done

describe_machine
revision=$(git describe --always --dirty 2>/dev/null || echo unknown)
section="$work/section.md"
{
  echo '<!-- speed:begin -->'
  echo '## Speed'
  echo
  echo "Written by \`bench/speed.sh --record\` on $(date -u +%Y-%m-%d) at revision \`$revision\`."
  echo "Machine: $model, $(nproc) cores, $memory of memory, Linux $(uname -r);"
  echo "data in \`$root\` ($fs), $reps repetitions of every command, taking turns."
  echo
  cat "$notes"
  echo
  cat "$table"
  echo
  if ((peers)); then
    echo 'How many times longer the peers take than tilestitch:'
    echo
    cat "$peer_table"
    echo
  fi
  cat <<'EOF'
Seconds are wall-clock time: the median, and the fastest and slowest run.
tilestitch runs as `tilestitch -64 -k K out.nc` on the numbered tiles;
`nccopy` is `nccopy -k 64-bit-offset` of the joined file (for the netCDF-4
set, of a netCDF-4 classic copy of it), the same bytes through the same
library; raw is `cat` of the tiles to /dev/null and `cp` of the joined file.
CDO runs as `cdo -s -f nc2 collgrid TILES out.nc`; xarray (Debian's
packages, dask's default scheduler) as `bench/xarray_join.py`:
`open_mfdataset(tiles, combine="by_coords", decode_cf=False)`, then
`to_netcdf(out, format="NETCDF3_64BIT")`. Both write 64-bit offset files like
the others, and the data of what each wrote in its first run was checked
against tilestitch's output (`bench/same_data.py`).
"First touch" obtains as many assembly buffers as `-k 10` holds, the way
tilestitch does, and writes one byte into each of their pages
(`bench/first_touch.cc`): the kernel's cost of the fresh memory alone.
The ratios divide each median by the nccopy median and by the raw median.
Peak RSS is the median over the runs; the estimate is the `-x` figure (k = 1)
times the blocking factor the run used (k = 0 and k above the number of
records both mean every record, at most 100).
EOF
  echo '<!-- speed:end -->'
} >"$section"

if [[ -s $notes ]]; then
  echo
  cat "$notes"
  echo
  cat "$table"
  if ((peers)); then
    echo
    cat "$peer_table"
  fi
fi
if [[ -s $zip_notes ]]; then
  echo
  cat "$zip_notes"
  echo
  cat "$zip_table"
fi
echo
echo "Machine: $model, $(nproc) cores, $memory, Linux $(uname -r); data in $root ($fs); revision $revision"

if ((record)) && [[ -s $zip_table ]]; then
  zip_section="$work/zip-section.md"
  {
    echo '<!-- speed-deflate:begin -->'
    echo '## Speed: compressed outputs'
    echo
    echo "Written by \`bench/speed.sh --record\` on $(date -u +%Y-%m-%d) at revision \`$revision\`."
    echo "Machine: $model, $(nproc) cores, $memory of memory, Linux $(uname -r);"
    echo "data in \`$root\` ($fs), $reps repetitions of every command, taking turns."
    echo
    cat "$zip_notes"
    echo
    cat "$zip_table"
    echo
    cat <<'EOF'
tilestitch runs as `tilestitch -d 1 -k K out.nc` on the numbered tiles;
`nccopy` as `nccopy -k nc7 -d 1 -s` of the uncompressed joined file (64-bit
offset), the second step of the join-then-compress way; CDO as
`cdo -s -f nc4c -z zip_1 collgrid TILES out.nc`. The data of every output
was checked against the generated file in the first repetition (tilestitch's
and nccopy's bit for bit, CDO's with `bench/same_data.py`). The ratios divide each
median by nccopy's median, and each output's size by nccopy's.
EOF
    echo '<!-- speed-deflate:end -->'
  } >"$zip_section"
  record_section bench/README.md speed-deflate "$zip_section"
  echo "recorded the compressed outputs in bench/README.md"
fi

if ((record)) && [[ -s $notes ]]; then
  record_section bench/README.md speed "$section"
  echo "recorded the speed tables in bench/README.md"
fi
