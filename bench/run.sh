#!/bin/bash
# Runs every benchmark three times against the built korvelhost (the bench preset) and
# prints the table of figures: for each measure the run with the median ratio. A memory
# line (MEMORY|measure|figure|unit) names its own unit: "x the body" or "x the document".
# A line may end in a goal, one more field "<=N" or ">=N" (RESULT|measure|road|floor|ratio|<=3,
# MEMORY|measure|figure|unit|<=1.33): after the tables each such measure gets a verdict on
# its median, VERDICT|measure|median|goal|met or ...|SHORT, then VERDICTS: N met, M short
# and the measures that fall short. A goal may be followed by the least figure that can be
# true ("least=N": a first call cannot add less than the body it receives); a median below
# it is no met goal but a fault of the benchmark, VERDICT|...|BENCHMARK FAULT, counted and
# listed apart. The script exits 0 whatever the verdicts: it measures, it does not test.
# Usage: bench/run.sh [build folder, default build/bench]
# KORVEL_BENCH_RUNS sets the runs per benchmark (default 3; 1 for a quick look).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
runs=${KORVEL_BENCH_RUNS:-3}
out=$(mktemp)
attached=$(mktemp)
trap 'rm -f "$out" "$attached"' EXIT
started=$(date +%s)
# The benchmarks of the main table, each run when it has been built.
benches=(bench_commands bench_tls bench_sign bench_body_memory bench_concurrent_memory)
for run in $(seq 1 "$runs"); do
  for bench in "${benches[@]}"; do
    [[ -x "$build/bench/$bench" ]] || continue
    echo "run $run: $bench (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    "$build/bench/$bench" | tee -a "$out" | sed 's/^/  /' >&2
  done
done
echo
echo "| measure | korvelhost | floor | ratio (median of $runs) |"
echo "|---|---|---|---|"
# The rows of a file of RESULT|measure|road|floor|ratio and MEMORY|measure|figure|unit
# lines: for each measure the run with the median ratio (or figure). With "verdicts" as
# its second argument: the verdicts on the measures that carry a goal instead.
median_rows() {
awk -F'|' -v mode="${2:-rows}" '
  $1 == "RESULT" || $1 == "MEMORY" {
    key = $2
    if (!(key in count)) order[++keys] = key
    n = ++count[key]
    goalField = $1 == "RESULT" ? 6 : 5
    if (NF >= goalField && $goalField ~ /^[<>]=/) goal[key] = $goalField
    for (f = goalField + 1; f <= NF; ++f)
      if ($f ~ /^least=/) least[key] = substr($f, 7) + 0
    if ($1 == "RESULT") { ratio[key, n] = $5; text[key, n] = "| " $2 " | " $3 " | " $4 " | " $5 " |" }
    else { ratio[key, n] = $3; text[key, n] = "| " $2 " | " $3 " " $4 " | - | - |" }
  }
  END {
    met = 0; short = 0; faults = 0
    for (k = 1; k <= keys; ++k) {
      key = order[k]; n = count[key]
      for (i = 1; i <= n; ++i) idx[i] = i
      for (i = 2; i <= n; ++i)
        for (j = i; j > 1 && ratio[key, idx[j - 1]] + 0 > ratio[key, idx[j]] + 0; --j) { t = idx[j]; idx[j] = idx[j - 1]; idx[j - 1] = t }
      median = idx[int((n + 1) / 2)]
      if (mode == "rows") { print text[key, median]; continue }
      if (!(key in goal)) continue
      value = ratio[key, median] + 0
      if ((key in least) && value < least[key]) {
        print "VERDICT|" key "|" ratio[key, median] "|" goal[key] "|BENCHMARK FAULT (below " least[key] ", which cannot be)"
        ++faults; faultList[faults] = key " (" ratio[key, median] ", the least that can be " least[key] ")"
        continue
      }
      bound = substr(goal[key], 3) + 0
      ok = substr(goal[key], 1, 1) == "<" ? value <= bound : value >= bound
      print "VERDICT|" key "|" ratio[key, median] "|" goal[key] "|" (ok ? "met" : "SHORT")
      if (ok) ++met
      else { ++short; shortList[short] = key " (" ratio[key, median] ", goal " goal[key] ")" }
    }
    if (mode == "rows") exit
    print "VERDICTS: " met " met, " short " short, " faults " benchmark faults"
    for (i = 1; i <= short; ++i) print "  short of its goal: " shortList[i]
    for (i = 1; i <= faults; ++i) print "  a figure that cannot be true (the benchmark failed): " faultList[i]
  }' "$1"
}

median_rows "$out"

# ---- Attached signatures through the engine library's exports: bench_attached_sign ----
# Its own runs and its own table: each run prints the medians of its repetitions as
# RESULT|measure|road|floor|ratio lines; the table keeps, per measure, the run with the
# median ratio.
if [[ -x "$build/bench/bench_attached_sign" ]]; then
  for run in $(seq 1 "$runs"); do
    echo "run $run: bench_attached_sign (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    "$build/bench/bench_attached_sign" 2>&1 | tee -a "$attached" | sed 's/^/  /' >&2
  done
  echo
  echo "| attached signature | road | floor | ratio (median of $runs runs) |"
  echo "|---|---|---|---|"
  median_rows "$attached"
fi

echo
cat "$out" "$attached" > "$out.all"
median_rows "$out.all" verdicts
rm -f "$out.all"
echo "bench/run.sh took $(($(date +%s) - started)) s ($runs runs)" >&2
exit 0
