#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer + UBSan) and runs
# every test (labels unit, integration, e2e). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
# Compiler-cache hits also across clones in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# intercept_tls_get_addr=0: GCC 12's sanitizer runtime can take a dynamic TLS block of a
# dlopen'ed library for an old glibc header by chance, and the leak checker's tracer then
# crashes at exit after a test that passed. Nothing of ours keeps heap pointers in the
# dynamic TLS of a loaded library, so the leak check loses nothing by it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
jobs=$(nproc)
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs" "$@"
