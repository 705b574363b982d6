# `vornimg decode` writes each band into the picture file as the filter
# delivers it, and `vornimg encode` reads each row from the picture file when
# the filter asks for it. Checked here: a file (written at each band's place)
# and standard output (written in order) get the same bytes; PPM, BMP and
# PNG hold the same pixels (saved losslessly from each, the streams are the
# same; Pillow, when present, reads the same pixels from each) and stay
# within 45 dB of libjpeg-turbo's decode with the same fast transform and
# chroma replication; every way of reading a picture saves the same file;
# a failed decode or encode leaves neither a truncated file nor a temporary
# one, and an existing OUT as it was; and a header that claims far more
# than its file holds fails at once, in little memory.
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})
set(O ${OUT_DIR})
find_program(PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(DJPEG djpeg)
find_program(PRLIMIT prlimit)

# Pillow, when present, reads the same pixels from each picture.
function(expect_same_pixels first)
  if(NOT PYTHON3)
    return()
  endif()
  execute_process(COMMAND ${PYTHON3} -c [=[
import sys
try:
    from PIL import Image
except ImportError:
    sys.exit(0)
def pixels(path):
    image = Image.open(path)
    return image.size, image.convert("RGB").tobytes()
first = pixels(sys.argv[1])
for other in sys.argv[2:]:
    if pixels(other) != first:
        sys.exit(other + " holds other pixels than " + sys.argv[1])
]=] ${first} ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Pillow: ${err}")
  endif()
endfunction()

# Our PPM against libjpeg-turbo's fast, unsmoothed decode of the same file.
function(expect_near_libjpeg_turbo input ours)
  if(NOT PYTHON3 OR NOT DJPEG)
    return()
  endif()
  run_command(0 ${DJPEG} -dct fast -nosmooth -outfile ${ours}.djpeg.ppm ${input})
  execute_process(COMMAND ${PYTHON3} -c [=[
import math, sys
def samples(path):
    return open(path, "rb").read().split(b"\n", 3)
ours, theirs = samples(sys.argv[1]), samples(sys.argv[2])
if ours[:3] != theirs[:3]:
    sys.exit("the headers differ: %r, %r" % (ours[:3], theirs[:3]))
error = sum((a - b) ** 2 for a, b in zip(ours[3], theirs[3])) / len(ours[3])
psnr = 10 * math.log10(255 * 255 / error) if error else 99
if psnr < 45:
    sys.exit("%.1f dB" % psnr)
]=] ${ours} ${ours}.djpeg.ppm RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ours} against djpeg -dct fast -nosmooth: ${err}")
  endif()
endfunction()

# No OUT, and no temporary file beside it.
function(expect_nothing_left out)
  file(GLOB left ${out} ${out}.vornimg-*)
  if(left)
    message(FATAL_ERROR "a failed run left ${left}")
  endif()
endfunction()

# Pieces of files spliced together: splice(OUT FILE OFFSET LENGTH ...) writes
# the pieces in order; a piece "printf:TEXT" is printf's output.
function(splice out)
  file(WRITE ${out} "")
  set(pieces ${ARGN})
  while(pieces)
    list(POP_FRONT pieces piece)
    if(piece MATCHES "^printf:(.*)")
      execute_process(COMMAND printf "${CMAKE_MATCH_1}" OUTPUT_FILE ${out}.piece)
    else()
      list(POP_FRONT pieces offset length)
      math(EXPR skip "${offset} + 1")
      execute_process(COMMAND tail -c +${skip} ${piece} COMMAND head -c ${length} OUTPUT_FILE ${out}.piece)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${out} ${out}.piece OUTPUT_FILE ${out}.joined)
    file(RENAME ${out}.joined ${out})
  endwhile()
  file(REMOVE ${out}.piece)
endfunction()

# A grey picture of 64 x 40, samples from the letters and digits.
set(grey_row "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnop")
string(REPEAT "${grey_row}" 40 grey_samples)
file(WRITE ${O}/grey.pgm "P5\n64 40\n255\n${grey_samples}")
run(0 encode ${O}/grey.pgm ${O}/grey.jpg)

# ---------------------------------------------------------------- decoding
foreach(input IN ITEMS ${SAMPLE} ${PROGRESSIVE_SAMPLE} ${O}/grey.jpg)
  get_filename_component(name ${input} NAME_WE)
  set(pictures)
  foreach(kind ppm bmp png)
    run(0 decode ${input} ${O}/${name}.${kind})
    run_piped(${input} ${O}/${name}-piped.${kind} decode - - --to ${kind})
    expect_same_file(${O}/${name}-piped.${kind} ${O}/${name}.${kind})
    run(0 encode --lossless --format 10 ${O}/${name}.${kind} ${O}/${name}-from-${kind}.jpg)
    list(APPEND pictures ${O}/${name}.${kind})
  endforeach()
  expect_same_file(${O}/${name}-from-bmp.jpg ${O}/${name}-from-ppm.jpg)
  expect_same_file(${O}/${name}-from-png.jpg ${O}/${name}-from-ppm.jpg)
  expect_same_pixels(${pictures})
  expect_near_libjpeg_turbo(${input} ${O}/${name}.ppm)
  # A region, in both directions of writing.
  run(0 decode --region 5,3,101,77 ${input} ${O}/${name}-region.ppm)
  run_piped(${input} ${O}/${name}-region-piped.ppm decode --region 5,3,101,77 - - --to ppm)
  expect_same_file(${O}/${name}-region-piped.ppm ${O}/${name}-region.ppm)
endforeach()

# ---------------------------------------------------------------- encoding
# Every reader gives the picture it reads: from a file, from standard input,
# and, made from the sample's BMP, a top-down BMP and a 32-bit BMP.
set(S ${O}/testorig)
run(0 encode ${S}.ppm ${O}/expected.jpg)
foreach(kind bmp png)
  run(0 encode ${S}.${kind} ${O}/from-${kind}.jpg)
  expect_same_file(${O}/from-${kind}.jpg ${O}/expected.jpg)
endforeach()
foreach(kind ppm bmp png)
  run_piped(${S}.${kind} ${O}/piped-${kind}.jpg encode - -)
  expect_same_file(${O}/piped-${kind}.jpg ${O}/expected.jpg)
endforeach()
if(PYTHON3)
  execute_process(COMMAND ${PYTHON3} -c [=[
import struct, sys
data = open(sys.argv[1], "rb").read()
offset, = struct.unpack_from("<I", data, 10)
width, height = struct.unpack_from("<ii", data, 18)
stride = (3 * width + 3) & ~3
rows = [data[offset + y * stride:offset + y * stride + 3 * width] for y in range(height)]
def header(bits, image_height, image_bytes):
    info = struct.pack("<IiiHHIIiiII", 40, width, image_height, 1, bits, 0, image_bytes, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + image_bytes, 0, 0, 54) + info
pad = b"\0" * (stride - 3 * width)
top_down = b"".join(row + pad for row in reversed(rows))
open(sys.argv[2], "wb").write(header(24, -height, len(top_down)) + top_down)
wide = b"".join(b"".join(row[3 * x:3 * x + 3] + b"\x7f" for x in range(width)) for row in rows)
open(sys.argv[3], "wb").write(header(32, height, len(wide)) + wide)
]=] ${S}.bmp ${O}/top-down.bmp ${O}/wide.bmp RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "making the BMP variants: ${err}")
  endif()
  foreach(variant top-down wide)
    run(0 encode ${O}/${variant}.bmp ${O}/from-${variant}.jpg)
    expect_same_file(${O}/from-${variant}.jpg ${O}/expected.jpg)
  endforeach()
endif()
# An interlaced PNG is read whole, to the same picture.
if(EXISTS /usr/bin/convert)
  run_command(0 /usr/bin/convert ${S}.ppm -interlace PNG ${O}/interlaced.png)
  run(0 encode ${O}/interlaced.png ${O}/from-interlaced.jpg)
  expect_same_file(${O}/from-interlaced.jpg ${O}/expected.jpg)
endif()
# The streamed encode reads the same pictures.
run(0 encode --stream ${S}.ppm ${O}/stream-expected.jpg)
run(0 encode --stream ${S}.bmp ${O}/stream-bmp.jpg)
expect_same_file(${O}/stream-bmp.jpg ${O}/stream-expected.jpg)

# ---------------------------------------------------------------- failures
# A marker inside the entropy-coded data ends the decode after some bands
# were written: nothing is left, and an existing OUT keeps its bytes.
file(SIZE ${SAMPLE} sample_size)
math(EXPR rest "${sample_size} - 3002")
splice(${O}/broken.jpg ${SAMPLE} 0 3000 "printf:\\377\\300" ${SAMPLE} 3002 ${rest})
foreach(kind ppm bmp png)
  run(1 decode ${O}/broken.jpg ${O}/broken.${kind})
  expect_nothing_left(${O}/broken.${kind})
  file(WRITE ${O}/kept.${kind} "an earlier file")
  run(1 decode ${O}/broken.jpg ${O}/kept.${kind})
  file(READ ${O}/kept.${kind} kept)
  if(NOT kept STREQUAL "an earlier file")
    message(FATAL_ERROR "a failed decode changed the existing ${O}/kept.${kind}")
  endif()
endforeach()
# A PNG cut short fails the save part-way through its rows, in the same way.
file(SIZE ${S}.png png_size)
math(EXPR half "${png_size} / 2")
splice(${O}/cut.png ${S}.png 0 ${half})
run(1 encode ${O}/cut.png ${O}/cut.jpg)
expect("${last_error}" "cut.png: PNG: ")
expect_nothing_left(${O}/cut.jpg)
file(WRITE ${O}/kept.jpg "an earlier file")
run(1 encode ${O}/cut.png ${O}/kept.jpg)
file(READ ${O}/kept.jpg kept)
if(NOT kept STREQUAL "an earlier file")
  message(FATAL_ERROR "a failed encode changed the existing ${O}/kept.jpg")
endif()

# ---------------------------------------------------------------- claims
# The sample cut to 623 bytes with a frame of 20000 x 20000 pixels, and a
# 74-byte PNG declaring 16384 x 16384: each fails at once, within 128 MB of
# address space where prlimit can say so (not under a sanitizer).
file(READ ${SAMPLE} sample_hex HEX)
string(FIND "${sample_hex}" "ffc0" frame_at)
math(EXPR odd "${frame_at} % 2")
if(frame_at EQUAL -1 OR odd)
  message(FATAL_ERROR "no frame header found in ${SAMPLE}")
endif()
math(EXPR size_at "${frame_at} / 2 + 5")
math(EXPR after "${size_at} + 4")
math(EXPR tail "623 - ${after}")
splice(${O}/claims.jpg ${SAMPLE} 0 ${size_at} "printf:\\116\\040\\116\\040" ${SAMPLE} ${after} ${tail})
expect_size(${O}/claims.jpg 623)
execute_process(COMMAND printf "\\211PNG\\015\\012\\032\\012\\000\\000\\000\\015IHDR\\000\\000\\100\\000\\000\\000\\100\\000\\010\\002\\000\\000\\000\\046\\252\\207\\323\\000\\000\\000\\021IDAT\\170\\332\\143\\140\\030\\005\\243\\140\\024\\014\\167\\000\\000\\003\\350\\000\\001\\316\\111\\114\\130\\000\\000\\000\\000IEND\\256\\102\\140\\202"
                OUTPUT_FILE ${O}/claims.png)
expect_size(${O}/claims.png 74)
set(bounded ${VORNIMG})
if(PRLIMIT AND LIMIT_ADDRESS_SPACE)
  set(bounded ${PRLIMIT} --as=134217728 ${VORNIMG})
endif()
foreach(kind ppm bmp png)
  run_command(1 ${bounded} decode ${O}/claims.jpg ${O}/claimed.${kind})
  expect_nothing_left(${O}/claimed.${kind})
endforeach()
run_command(1 ${bounded} encode ${O}/claims.png ${O}/claimed.jpg)
expect("${last_error}" "claims.png: PNG: Not enough image data")
expect_nothing_left(${O}/claimed.jpg)
run_command(1 ${bounded} encode --format tiff-420 ${O}/claims.png ${O}/claimed.tif)
expect_nothing_left(${O}/claimed.tif)
run_command(1 ${bounded} encode --stream ${O}/claims.png ${O}/claimed-stream.jpg)
expect_nothing_left(${O}/claimed-stream.jpg)
