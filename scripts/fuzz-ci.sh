#!/usr/bin/env bash
# Builds every libFuzzer target with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a short fixed time on the
# checked-in seeds (every folder of fuzz/corpus), so that a regression on
# hostile input fails the run. FUZZ_SECONDS sets the time per target.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-ci-fuzz}
seconds=${FUZZ_SECONDS:-20}

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON \
  -DVORN_BUILD_FUZZERS=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

seeds=(fuzz/corpus/*/)
# Every target in fuzz/ runs; one that the build did not make fails the run.
for source in fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" .cpp)
  target="$build/bin/$name"
  if [ ! -x "$target" ]; then
    echo "$name is in fuzz/ but was not built: add it to fuzz/CMakeLists.txt"
    exit 1
  fi
  work=$(mktemp -d)
  echo "== $name: ${seconds} s"
  # New inputs go to the scratch folder; the seeds are only read.
  status=0
  "$target" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work.log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$work.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work.log"
    echo "$name found a fault (exit $status)"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
