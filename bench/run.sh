#!/bin/bash
# Runs every benchmark three times against the built korvelhost (the bench preset) and
# prints the table of figures: for each measure the run with the median ratio. A memory
# line (MEMORY|measure|figure|unit) names its own unit: "x the body" or "x the document".
# Usage: bench/run.sh [build folder, default build/bench]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
runs=${KORVEL_BENCH_RUNS:-3}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for run in $(seq 1 "$runs"); do
  for bench in bench_commands bench_tls bench_sign bench_body_memory; do
    echo "run $run: $bench (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    "$build/bench/$bench" | tee -a "$out" | sed 's/^/  /' >&2
  done
done
echo
echo "| measure | korvelhost | floor | ratio (median of $runs) |"
echo "|---|---|---|---|"
# The rows of a file of RESULT|measure|road|floor|ratio and MEMORY|measure|figure|unit
# lines: for each measure the run with the median ratio (or figure).
median_rows() {
awk -F'|' '
  $1 == "RESULT" || $1 == "MEMORY" {
    key = $2
    if (!(key in count)) order[++keys] = key
    n = ++count[key]
    if ($1 == "RESULT") { ratio[key, n] = $5; text[key, n] = "| " $2 " | " $3 " | " $4 " | " $5 " |" }
    else { ratio[key, n] = $3; text[key, n] = "| " $2 " | " $3 " " $4 " | - | - |" }
  }
  END {
    for (k = 1; k <= keys; ++k) {
      key = order[k]; n = count[key]
      for (i = 1; i <= n; ++i) idx[i] = i
      for (i = 2; i <= n; ++i)
        for (j = i; j > 1 && ratio[key, idx[j - 1]] + 0 > ratio[key, idx[j]] + 0; --j) { t = idx[j]; idx[j] = idx[j - 1]; idx[j - 1] = t }
      print text[key, idx[int((n + 1) / 2)]]
    }
  }' "$1"
}

median_rows "$out"

# ---- Attached signatures through the engine library's exports: bench_attached_sign ----
# Its own runs and its own table: each run prints the medians of its repetitions as
# RESULT|measure|road|floor|ratio lines; the table keeps, per measure, the run with the
# median ratio.
(
  attached=$(mktemp)
  trap 'rm -f "$attached"' EXIT
  for run in $(seq 1 "$runs"); do
    echo "run $run: bench_attached_sign (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    "$build/bench/bench_attached_sign" 2>&1 | tee -a "$attached" | sed 's/^/  /' >&2
  done
  echo
  echo "| attached signature | road | floor | ratio (median of $runs runs) |"
  echo "|---|---|---|---|"
  median_rows "$attached"
)
