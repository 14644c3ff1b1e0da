#!/usr/bin/env bash
# Coverage-guided fuzzing of the parsers that read what strangers write.
#
#   scripts/fuzz.sh [seconds] [target...]        each target (all when none) for the seconds (60)
#   options: -j N            run N targets at a time (1)
#            --keep-corpus   merge the new corpus entries into tests/fuzz/corpus/<target>/
#
# Builds the targets in the fuzz preset (clang, libFuzzer, ASan, UBSan; installs clang and
# libclang-rt-dev when missing) with every library they load, runs each target over a
# working copy of its seed corpus under build/fuzz/work/<target>/, and exits non-zero when
# any target reports a crash, a leak, a time-out or a sanitizer finding, printing the path
# of the input that reproduces it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"

all_targets=(common_codecs engine_codecs json_command xml_configs ini_reader registry_file http_request
             capi_decode capi_cert capi_msg capi_pfx scard_answers token_info disk_key transfer_block
             crypto_object_data)
seconds=60
jobs=1
keep=0
targets=()
while (($#)); do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --keep-corpus) keep=1; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *)
      if [[ ${#targets[@]} -eq 0 && "$1" =~ ^[0-9]+$ ]]; then seconds="$1"
      else targets+=("$1"); fi
      shift ;;
  esac
done
((${#targets[@]})) || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "fuzz: unknown target $t (targets: ${all_targets[*]})" >&2; exit 2; }
done

# The fuzz preset's own packages, installed only here.
missing=()
for p in clang libclang-rt-dev; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "fuzz: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${KORVEL_FUZZ_BUILD_JOBS:-3}" --target "${targets[@]/#/fuzz_}"

bin="$root/build/fuzz/tests/fuzz"
work="$root/build/fuzz/work"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

dict_of() {
  case "$1" in
    json_command) echo "$root/tests/fuzz/dict/json.dict" ;;
    xml_configs) echo "$root/tests/fuzz/dict/xml.dict" ;;
    http_request) echo "$root/tests/fuzz/dict/http.dict" ;;
  esac
}

# Runs one target; its log goes to work/<target>/fuzz.log. Answers non-zero on a finding.
run_one() {
  local t="$1" dir="$work/$t" dict seeds="$root/tests/fuzz/corpus/$t"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  dict="$(dict_of "$t")"
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$dir/artifacts/")
  [[ -n "$dict" ]] && args+=(-dict="$dict")
  (cd "$dir" && "$bin/fuzz_$t" "${args[@]}" "$dir/corpus" "$seeds" >"$dir/fuzz.log" 2>&1)
}

# The inputs a run executed: the final statistics when the target printed them, else
# libFuzzer's "Done N runs" line, else its last status line ("#N ...").
run_count() {
  local log="$1" n
  n="$(sed -n 's/.*stat::number_of_executed_units: *\([0-9][0-9]*\).*/\1/p' "$log" 2>/dev/null | tail -1)"
  [[ -n "$n" ]] || n="$(sed -n 's/.*Done \([0-9][0-9]*\) runs.*/\1/p' "$log" 2>/dev/null | tail -1)"
  [[ -n "$n" ]] || n="$(sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' "$log" 2>/dev/null | tail -1)"
  echo "${n:-?}"
}

failed=0
declare -A pids=()
report() {
  local t="$1" rc="$2" dir="$work/$1"
  local execs; execs="$(run_count "$dir/fuzz.log")"
  if ((rc == 0)); then
    echo "fuzz: $t clean, ${seconds}s, ${execs:-?} runs"
  else
    failed=1
    echo "fuzz: $t FOUND A FAULT (exit $rc), log $dir/fuzz.log" >&2
    grep -E "ERROR: |runtime error|oracle failed|SUMMARY" "$dir/fuzz.log" | head -5 >&2 || true
    for a in "$dir"/artifacts/*; do [[ -e "$a" ]] && echo "fuzz: reproducer $a  (run: $bin/fuzz_$t $a)" >&2; done
  fi
  if ((keep)); then
    "$bin/fuzz_$t" -merge=1 "$root/tests/fuzz/corpus/$t" "$dir/corpus" >/dev/null 2>&1 || true
    echo "fuzz: $t new entries merged into tests/fuzz/corpus/$t"
  fi
}

for t in "${targets[@]}"; do
  while ((${#pids[@]} >= jobs)); do
    for k in "${!pids[@]}"; do
      if ! kill -0 "${pids[$k]}" 2>/dev/null; then
        rc=0; wait "${pids[$k]}" || rc=$?
        report "$k" "$rc"; unset "pids[$k]"
      fi
    done
    ((${#pids[@]} >= jobs)) && sleep 1
  done
  echo "fuzz: running $t for ${seconds}s"
  run_one "$t" & pids[$t]=$!
done
for k in "${!pids[@]}"; do
  rc=0; wait "${pids[$k]}" || rc=$?
  report "$k" "$rc"
done
exit "$failed"
