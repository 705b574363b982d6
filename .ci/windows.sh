#!/usr/bin/env bash
# Cross-builds the 32-bit Windows DLL and its tests with mingw-w64 and runs
# the tests under Wine. Usage: [JOBS=N] .ci/windows.sh [build-folder] (default
# build-win; JOBS, the parallel build and test jobs, defaults to every core).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build-win}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DVORN_BUILD_TESTS=ON -DVORN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

export WINEPREFIX="$PWD/$BUILD_DIR/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

stop_wine() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
}

# One persistent server for the whole run, started detached: each test then
# starts in a fraction of a second, and ctest's output pipe stays free of it.
start_wine() {
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  wine wineboot -i </dev/null >"$BUILD_DIR/wineboot.log" 2>&1
}

trap stop_wine EXIT
if ! start_wine; then
  echo "The Wine prefix could not be set up; making it anew." >&2
  stop_wine
  rm -rf "$WINEPREFIX"
  start_wine || { cat "$BUILD_DIR/wineboot.log" >&2; exit 1; }
fi
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
