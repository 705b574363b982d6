#!/usr/bin/env bash
# Installs a build into a temporary prefix under its folder, builds the C
# examples against the installed package twice (as a CMake project of their
# own through find_package, and with cc through pkg-config) and runs both
# sets on the bundled sample. Usage: scripts/check-package.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath "${1:?usage: scripts/check-package.sh BUILD_DIR}")
WORK="$BUILD_DIR/package-check"
PREFIX="$WORK/prefix"
JOBS=$(nproc)
EXAMPLES=(read_info decode_bitmap save_bitmap delete_page read_tag rotate_file)

rm -rf "$WORK"
cmake --install "$BUILD_DIR" --prefix "$PREFIX" >/dev/null

echo "-- examples through find_package(vornflt CONFIG)"
cmake -S examples -B "$WORK/find-package" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DVORN_EXAMPLE_VORNIMG="$PREFIX/bin/vornimg" >/dev/null
cmake --build "$WORK/find-package" -j "$JOBS" >/dev/null
ctest --test-dir "$WORK/find-package" --output-on-failure

echo "-- examples through pkg-config"
PKG_CONFIG_PATH="$(dirname "$(find "$PREFIX" -name vornflt.pc -print -quit)")"
export PKG_CONFIG_PATH
version=$(pkg-config --modversion vornflt)
if [ "vornimg $version" != "$("$PREFIX/bin/vornimg" --version)" ]; then
  echo "pkg-config says version $version, vornimg says $("$PREFIX/bin/vornimg" --version)" >&2
  exit 1
fi
mkdir -p "$WORK/pkg-config"
programs=()
for example in "${EXAMPLES[@]}"; do
  # shellcheck disable=SC2046 # pkg-config's words are separate arguments
  cc -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags vornflt) "examples/$example.c" \
    -o "$WORK/pkg-config/$example" $(pkg-config --libs vornflt) \
    -Wl,-rpath,"$(pkg-config --variable=libdir vornflt)"
  programs+=("-D$example=$WORK/pkg-config/$example")
done
for snippet in examples/snippets/*.c; do
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags vornflt) -c "$snippet" \
    -o "$WORK/pkg-config/$(basename "$snippet" .c).o"
done
cmake "${programs[@]}" -DSAMPLE=tests/data/testorig.jpg -DVORNIMG="$PREFIX/bin/vornimg" \
  -DOUT_DIR="$WORK/pkg-config/run" -P examples/run_examples.cmake
echo "-- the examples built both ways ran on the sample"
