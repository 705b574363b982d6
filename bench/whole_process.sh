#!/usr/bin/env bash
# Whole-process timings of vornimg against libjpeg-turbo's djpeg and cjpeg:
# start-up, decoding an 8-megapixel photograph (3264 x 2448, made by cjpeg at
# quality 90 in 4:2:0, 4:4:4 and progressive form) to PPM, BMP and PNG, and
# encoding it from PPM, BMP and PNG. Every line is the median of RUNS runs
# taken in turns (ours, theirs, ours, ...), so that a change in the shared
# machine's load falls on both; the peak resident set of one more run of
# each comes from GNU time. A picture twice as tall shows that memory does
# not follow the picture's height.
#
# Usage: bench/whole_process.sh [VORNIMG]   (default: build/bin/vornimg)
# Environment: RUNS (default 9), SOURCE (a JPEG photograph to scale; default
# the corpus photograph, else the bundled sample), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
VORNIMG=$(realpath "${1:-build/bin/vornimg}")
RUNS=${RUNS:-9}
SOURCE=${SOURCE:-../shared/testdata/libvips/ultra-hdr.jpg}
[ -f "$SOURCE" ] || SOURCE=tests/data/testorig.jpg
WIDTH=3264
HEIGHT=2448

for tool in djpeg cjpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "whole_process.sh needs $tool (libjpeg-turbo-progs, time)" >&2; exit 2; }
done
[ -x "$VORNIMG" ] || { echo "no vornimg at $VORNIMG" >&2; exit 2; }

WORK=$(mktemp -d)
if [ -z "${KEEP:-}" ]; then
  trap 'rm -rf "$WORK"' EXIT
else
  echo "work folder: $WORK"
fi

# scale IN.ppm W H OUT: the picture stretched to W x H (bicubic), OUT's
# extension naming its format, by whichever scaler the machine has.
scale() {
  if command -v ffmpeg >/dev/null; then
    ffmpeg -v error -y -i "$1" -vf "scale=$2:$3:flags=bicubic" -frames:v 1 "$4"
  elif [ -x /usr/bin/convert ]; then
    /usr/bin/convert "$1" -resize "$2x$3!" "$4"
  else
    /usr/bin/python3 -c "import sys; from PIL import Image; \
Image.open(sys.argv[1]).convert('RGB').resize((int(sys.argv[2]), int(sys.argv[3])), Image.BICUBIC).save(sys.argv[4])" \
      "$1" "$2" "$3" "$4"
  fi
}

djpeg -outfile "$WORK/source.ppm" "$SOURCE"
scale "$WORK/source.ppm" $WIDTH $HEIGHT "$WORK/photo.ppm"
scale "$WORK/source.ppm" $WIDTH $((2 * HEIGHT)) "$WORK/tall.ppm"
scale "$WORK/photo.ppm" $WIDTH $HEIGHT "$WORK/photo.png"
scale "$WORK/photo.ppm" $WIDTH $HEIGHT "$WORK/photo.bmp"
cjpeg -quality 90 -sample 2x2 -outfile "$WORK/420.jpg" "$WORK/photo.ppm"
cjpeg -quality 90 -sample 1x1 -outfile "$WORK/444.jpg" "$WORK/photo.ppm"
cjpeg -quality 90 -sample 2x2 -progressive -outfile "$WORK/prog.jpg" "$WORK/photo.ppm"
cjpeg -quality 90 -sample 2x2 -outfile "$WORK/tall420.jpg" "$WORK/tall.ppm"

# Microseconds of one run of the command, its output thrown away.
run_us() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  local end=$EPOCHREALTIME
  echo $(( ${end/./} - ${start/./} ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

printf '%-34s %9s %9s %7s %9s %9s\n' "work ($WIDTH x $HEIGHT, $RUNS runs)" "ours ms" "peer ms" "ratio" "ours MB" "peer MB"

# line NAME -- OUR COMMAND... -- PEER COMMAND... (an empty peer: ours alone)
line() {
  local name=$1
  shift 2
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  local ours_times=() peer_times=()
  "${ours[@]}" >/dev/null 2>&1 || { echo "failed: ${ours[*]}" >&2; exit 1; }
  [ ${#peer[@]} -eq 0 ] || "${peer[@]}" >/dev/null 2>&1
  for ((i = 0; i < RUNS; ++i)); do
    ours_times+=("$(run_us "${ours[@]}")")
    [ ${#peer[@]} -eq 0 ] || peer_times+=("$(run_us "${peer[@]}")")
  done
  local ours_us peer_us ratio ours_kb peer_kb
  ours_us=$(printf '%s\n' "${ours_times[@]}" | median)
  ours_kb=$(peak_kb "${ours[@]}")
  if [ ${#peer[@]} -eq 0 ]; then
    printf '%-34s %9s %9s %7s %9s %9s\n' "$name" "$(ms "$ours_us")" "-" "-" "$(mb "$ours_kb")" "-"
    return
  fi
  peer_us=$(printf '%s\n' "${peer_times[@]}" | median)
  peer_kb=$(peak_kb "${peer[@]}")
  ratio=$(awk -v a="$peer_us" -v b="$ours_us" 'BEGIN { printf "%.2f", a / b }')
  printf '%-34s %9s %9s %7s %9s %9s\n' "$name" "$(ms "$ours_us")" "$(ms "$peer_us")" "$ratio" "$(mb "$ours_kb")" \
    "$(mb "$peer_kb")"
}

W=$WORK
line "start-up (--version)" -- "$VORNIMG" --version -- djpeg -version
line "decode 4:2:0 to PPM" -- "$VORNIMG" decode $W/420.jpg $W/o.ppm -- djpeg -dct fast -nosmooth -outfile $W/p.ppm $W/420.jpg
line "decode 4:4:4 to PPM" -- "$VORNIMG" decode $W/444.jpg $W/o.ppm -- djpeg -dct fast -nosmooth -outfile $W/p.ppm $W/444.jpg
line "decode progressive to PPM" -- "$VORNIMG" decode $W/prog.jpg $W/o.ppm -- djpeg -dct fast -nosmooth -outfile $W/p.ppm $W/prog.jpg
line "decode 4:2:0 to BMP" -- "$VORNIMG" decode $W/420.jpg $W/o.bmp -- djpeg -dct fast -nosmooth -bmp -outfile $W/p.bmp $W/420.jpg
line "decode 4:2:0 to PNG" -- "$VORNIMG" decode $W/420.jpg $W/o.png --
line "decode 4:2:0 to PPM, twice as tall" -- "$VORNIMG" decode $W/tall420.jpg $W/o.ppm -- djpeg -dct fast -nosmooth -outfile $W/p.ppm $W/tall420.jpg
line "encode PPM to 4:2:0" -- "$VORNIMG" encode $W/photo.ppm $W/o.jpg --format 21 -- cjpeg -dct fast -outfile $W/p.jpg $W/photo.ppm
line "encode BMP to 4:2:0" -- "$VORNIMG" encode $W/photo.bmp $W/o.jpg --format 21 -- cjpeg -dct fast -outfile $W/p.jpg $W/photo.bmp
line "encode PNG to 4:2:0" -- "$VORNIMG" encode $W/photo.png $W/o.jpg --format 21 --
line "encode PPM to 4:2:0, twice as tall" -- "$VORNIMG" encode $W/tall.ppm $W/o.jpg --format 21 -- cjpeg -dct fast -outfile $W/p.jpg $W/tall.ppm
