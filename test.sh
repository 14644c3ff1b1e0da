#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer + UBSan) and runs
# every test (labels unit, integration, e2e). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
# Compiler-cache hits also across clones in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
jobs=$(nproc)
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
if [[ -x scripts/test-services.sh ]]; then
  scripts/test-services.sh start
  trap 'scripts/test-services.sh stop' EXIT
fi
ctest --preset test -j "$jobs" "$@"
