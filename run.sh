#!/usr/bin/env bash
# Installs what is missing, builds the release build and starts korvelhost in the
# foreground (offscreen when there is no display).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
# Compiler-cache hits also across clones in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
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
# The ports come from the settings file: beside the program, else in the config folder.
settings="${host}.ini"
[[ -f "$settings" ]] || settings="${XDG_CONFIG_HOME:-$HOME/.config}/ZIVAD/Korvel/korvelhost.ini"
port_of() {  # section default
  local p=""
  [[ -f "$settings" ]] && p=$(awk -F= -v s="[$1]" 'tolower($0)==tolower(s){f=1;next} /^\[/{f=0}
    f && tolower($1)~/^[ \t]*port[ \t]*$/{gsub(/[ \t\r]/,"",$2); print $2; exit}' "$settings")
  echo "${p:-$2}"
}
echo "korvelhost serves http://127.0.0.1:$(port_of Server_HTTP 10882)/ and https://127.0.0.1:$(port_of Server_HTTPS 10883)/ (also as korvel.localhost)"
echo "settings: $settings; it runs in the foreground: end it with \"$host exit\" from another terminal (or Ctrl+C)"
exec "$host" "$@"
