#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: a Release
# build (then installed, with the examples built against the installed
# package both ways), an AddressSanitizer + UndefinedBehaviorSanitizer build, the
# concurrency tests under ThreadSanitizer, a short run of every fuzz target,
# and the 32-bit Windows DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

install_prerequisites() {
  local packages=(cmake pkg-config g++ clang libgtest-dev libjpeg62-turbo-dev libpng-dev libjpeg-turbo-progs
                  libjpeg-tools pvrg-jpeg libtiff-tools imagemagick libimage-exiftool-perl exiv2 ffmpeg
                  libavformat-dev g++-mingw-w64-i686 wine wine32:i386 wine64)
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
echo "== Installed package: the examples through find_package and pkg-config"
bash scripts/check-package.sh build-ci-release
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_linux_suite build-ci-sanitize -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON
echo "== ThreadSanitizer build: the concurrency tests"
# Only the program that holds them is built; a reported race fails the run.
cmake -S . -B build-ci-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON -DVORN_BUILD_TOOLS=OFF >/dev/null
cmake --build build-ci-tsan -j "$JOBS" --target sweeps_tests
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-ci-tsan --output-on-failure --no-tests=error -j "$JOBS" -R '^ConcurrencyTest\.'
echo "== Fuzz targets on their seeds"
bash scripts/fuzz-ci.sh build-ci-fuzz
echo "== 32-bit Windows build under Wine"
bash .ci/windows.sh build-ci-win
