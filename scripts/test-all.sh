#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: a Release
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build, a short run
# of every fuzz target, and the 32-bit Windows DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

install_prerequisites() {
  local packages=(cmake g++ clang libgtest-dev libjpeg62-turbo-dev libpng-dev libjpeg-turbo-progs
                  libjpeg-tools pvrg-jpeg libtiff-tools imagemagick g++-mingw-w64-i686 wine wine32:i386 wine64)
  local missing=() package
  for package in "${packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    dpkg --add-architecture i386
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

run_linux_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

install_prerequisites
echo "== Release build"
run_linux_suite build-ci-release -DCMAKE_BUILD_TYPE=Release
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_linux_suite build-ci-sanitize -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON
echo "== Fuzz targets on their seeds"
bash scripts/fuzz-ci.sh build-ci-fuzz
echo "== 32-bit Windows build under Wine"
bash .ci/windows.sh build-ci-win
