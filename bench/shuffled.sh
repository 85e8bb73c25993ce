# shellcheck shell=bash
# Sourced by the benchmark scripts: the order in which each repetition runs
# its commands.

# 0 .. N-1 in an order fixed by SEED: shuffled N SEED
shuffled() {
  awk -v n="$1" -v seed="$2" 'BEGIN {
    srand(seed + 1)
    for (i = 0; i < n; i++) a[i] = i
    for (i = n - 1; i > 0; i--) { j = int(rand() * (i + 1)); t = a[i]; a[i] = a[j]; a[j] = t }
    for (i = 0; i < n; i++) printf "%d ", a[i]
  }'
}
