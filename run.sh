#!/usr/bin/env bash
# Installs what is missing, builds the release build and starts korvelhost in the
# foreground (offscreen when there is no display).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
host=build/release/host/korvelhost
if [[ ! -x "$host" ]]; then
  echo "run.sh: korvelhost is not part of this build yet" >&2
  exit 1
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  export QT_QPA_PLATFORM=offscreen
fi
echo "korvelhost serves http://127.0.0.1:10882/ and https://127.0.0.1:10883/ (ports from the settings)"
exec "$host" "$@"
