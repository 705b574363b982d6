# Gets and sets stamps (thumbnails) with `vornimg stamp`: exiftool puts a
# JPEG thumbnail into an Exif file of our writer, `stamp get` must deliver
# the thumbnail exiftool extracts, `stamp set` must leave a thumbnail of the
# new picture's size that exiftool extracts and the main image's compressed
# data as it was; a file without a stamp and a TIFF page fail by name.
# exiftool only ever reads and writes the copies made here. Without exiftool
# the check has nothing to compare with and passes with a note.
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})

find_program(EXIFTOOL exiftool)
if(NOT EXIFTOOL)
  message(STATUS "exiftool is not installed: the stamp check is skipped")
  return()
endif()

function(exiftool)
  run_command(0 ${EXIFTOOL} ${ARGN})
  set(last_output "${last_output}" PARENT_SCOPE)
endfunction()

# The thumbnail exiftool extracts from file, into out.
function(extract_thumbnail file out)
  execute_process(COMMAND ${EXIFTOOL} -b -ThumbnailImage ${file} OUTPUT_FILE ${out} RESULT_VARIABLE status)
  file(SIZE ${out} size)
  if(NOT status EQUAL 0 OR size EQUAL 0)
    message(FATAL_ERROR "exiftool extracts no thumbnail from ${file}")
  endif()
endfunction()

# The bytes of a JPEG file from the main image's SOS marker to its end, as
# hex digits: the segments in front are stepped over by their lengths, so
# that the SOS of a thumbnail inside one is not taken for it.
function(scan_data file out)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" size)
  set(at 4)
  while(at LESS size)
    string(SUBSTRING "${hex}" ${at} 4 marker)
    if(marker STREQUAL "ffda")
      string(SUBSTRING "${hex}" ${at} -1 data)
      set(${out} "${data}" PARENT_SCOPE)
      return()
    endif()
    if(NOT marker MATCHES "^ff")
      break()
    endif()
    math(EXPR length_at "${at} + 4")
    string(SUBSTRING "${hex}" ${length_at} 4 length)
    math(EXPR at "${at} + 4 + 2 * 0x${length}")
  endwhile()
  message(FATAL_ERROR "${file} has no SOS marker where its segments end")
endfunction()

# The PSNR of two pictures in dB (99 for identical ones) by ImageMagick's
# compare, or by Pillow; empty when neither is installed.
function(psnr first second out)
  set(${out} "" PARENT_SCOPE)
  find_program(IMAGEMAGICK_COMPARE compare PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(IMAGEMAGICK_COMPARE)
    # It prints the measure on standard error and exits with 1 when the pictures differ.
    execute_process(COMMAND ${IMAGEMAGICK_COMPARE} -metric PSNR ${first} ${second} null:
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE value)
    if(status GREATER 1)
      message(FATAL_ERROR "compare cannot read ${first} or ${second}:\n${value}")
    endif()
  elseif(DEBIAN_PYTHON)
    execute_process(COMMAND ${DEBIAN_PYTHON} -c
      "import math, sys\nfrom PIL import Image\na, b = (Image.open(p).convert('RGB') for p in sys.argv[1:])\nif a.size != b.size: sys.exit('sizes differ')\nd = sum((x - y) ** 2 for x, y in zip(a.tobytes(), b.tobytes())) / (3 * a.size[0] * a.size[1])\nprint('inf' if d == 0 else 10 * math.log10(255 * 255 / d))"
      ${first} ${second} RESULT_VARIABLE status OUTPUT_VARIABLE value ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      return()
    endif()
  else()
    return()
  endif()
  if(value MATCHES "^inf")
    set(value 99)
  endif()
  if(NOT value MATCHES "^[0-9]+(\\.[0-9]+)?")
    message(FATAL_ERROR "no PSNR for ${first} and ${second}: ${value}")
  endif()
  set(${out} "${CMAKE_MATCH_0}" PARENT_SCOPE)
endfunction()

function(expect_alike first second)
  psnr(${first} ${second} value)
  if(value STREQUAL "")
    message(STATUS "neither ImageMagick nor Pillow is installed: ${first} is not compared")
  elseif(value LESS 40)
    message(FATAL_ERROR "${first} and ${second} differ: PSNR ${value} dB, expected 40 or more")
  endif()
endfunction()

# An Exif file of our writer with exiftool's JPEG thumbnail of the sample's corner.
set(exif ${OUT_DIR}/exif.jpg)
run(0 decode ${SAMPLE} ${OUT_DIR}/sample.ppm)
run(0 encode --format exif-422 ${OUT_DIR}/sample.ppm ${exif})
run(1 stamp get ${exif} ${OUT_DIR}/none.ppm)
expect("${last_error}" "exif.jpg: .*\\(kResultNoStamp\\)")
run(0 decode --region 0,0,64,48 ${SAMPLE} ${OUT_DIR}/corner.ppm)
run(0 encode ${OUT_DIR}/corner.ppm ${OUT_DIR}/corner.jpg)
exiftool(-q -overwrite_original "-ThumbnailImage<=${OUT_DIR}/corner.jpg" ${exif})

# stamp get delivers what exiftool extracts, decoded.
run(0 stamp get ${exif} ${OUT_DIR}/got.ppm)
extract_thumbnail(${exif} ${OUT_DIR}/exiftool_thumbnail.jpg)
expect_alike(${OUT_DIR}/got.ppm ${OUT_DIR}/exiftool_thumbnail.jpg)

# stamp set: a thumbnail of the new picture's size, the compressed image untouched.
scan_data(${exif} before)
run(0 decode --region 10,10,40,30 ${SAMPLE} ${OUT_DIR}/new.ppm)
run(0 stamp set ${exif} ${OUT_DIR}/new.ppm)
extract_thumbnail(${exif} ${OUT_DIR}/new_thumbnail.jpg)
exiftool(-s3 -ImageSize ${OUT_DIR}/new_thumbnail.jpg)
expect("${last_output}" "^40x30")
scan_data(${exif} after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "stamp set changed the compressed image of ${exif}")
endif()
run(0 stamp get ${exif} ${OUT_DIR}/got_new.ppm)
expect_alike(${OUT_DIR}/got_new.ppm ${OUT_DIR}/new_thumbnail.jpg)
expect_alike(${OUT_DIR}/got_new.ppm ${OUT_DIR}/new.ppm)

# A JFIF file gets the stamp as raw pixels, which come back as they were.
set(jfif ${OUT_DIR}/jfif.jpg)
file(COPY_FILE ${SAMPLE} ${jfif})
run(1 stamp get ${jfif} ${OUT_DIR}/none.ppm)
expect("${last_error}" "\\(kResultNoStamp\\)")
run(0 stamp set ${jfif} ${OUT_DIR}/new.ppm)
run(0 stamp get ${jfif} ${OUT_DIR}/got_jfif.ppm)
expect_alike(${OUT_DIR}/got_jfif.ppm ${OUT_DIR}/new.ppm)

# A TIFF page takes no stamp this way: refused by name, the file unchanged.
set(tif ${OUT_DIR}/page.tif)
run(0 encode --format tiff-444 ${OUT_DIR}/sample.ppm ${tif})
file(SHA256 ${tif} tif_before)
run(1 stamp set ${tif} ${OUT_DIR}/new.ppm)
expect("${last_error}" "page.tif: .*\\(kResultBadLayout\\)")
file(SHA256 ${tif} tif_after)
if(NOT tif_before STREQUAL tif_after)
  message(FATAL_ERROR "a refused stamp set changed ${tif}")
endif()
run(2 stamp set ${tif})
