#!/bin/sh
# Installs what is missing, then configures and builds the project with one of the CMake
# presets of CMakePresets.json (Ninja, warnings as errors):
#   scripts/build.sh [PRESET]   default (build/), sanitize (build-san/), release (build-release/)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
"$top/scripts/deps.sh" build
# Compilations go through ccache, into the gateway's cache, where another clone finds them.
. "$top/gateway/lib/cache.sh"
cache_env
cd "$top"
cmake --preset "$preset" $cmake_ccache >/dev/null
cmake --build --preset "$preset"
