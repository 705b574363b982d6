# Runs the examples on the bundled sample and on the files they write:
# read_info and decode_bitmap on the JPEG sample, save_bitmap into a JPEG
# file whose pixels decode_bitmap reads back, and a two-page TIFF file that
# delete_page cuts down to one, whose width read_tag reads; rotate_file
# turning the sample.
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})

function(run expected_status program)
  execute_process(COMMAND ${EMULATOR} ${${program}} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "${program} ${ARGN} exited with ${status}, expected ${expected_status}:\n${out}${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_output pattern)
  if(NOT last_output MATCHES "${pattern}")
    message(FATAL_ERROR "expected '${pattern}' in:\n${last_output}")
  endif()
endfunction()

# One pixel of a PPM file with a 15-byte header, as "R G B".
function(pixel_of file width x y variable)
  math(EXPR offset "15 + 3 * (${y} * ${width} + ${x})")
  file(READ ${file} hex OFFSET ${offset} LIMIT 3 HEX)
  set(values)
  foreach(at 0 2 4)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR value "0x${byte}")
    list(APPEND values ${value})
  endforeach()
  set(${variable} ${values} PARENT_SCOPE)
endfunction()

function(expect_near actual expected)
  foreach(channel 0 1 2)
    list(GET actual ${channel} a)
    list(GET expected ${channel} e)
    math(EXPR difference "${a} - ${e}")
    if(difference GREATER 12 OR difference LESS -12)
      message(FATAL_ERROR "pixel ${actual} is not near ${expected}")
    endif()
  endforeach()
endfunction()

run(0 read_info ${SAMPLE})
expect_output("format 21 \\(JPEG\\), 227 x 149 pixels, 24 bits per pixel, page 1 of 1")
run(0 decode_bitmap ${SAMPLE} ${OUT_DIR}/sample.ppm)
file(READ ${OUT_DIR}/sample.ppm header LIMIT 15)
file(SIZE ${OUT_DIR}/sample.ppm size)
if(NOT header STREQUAL "P6\n227 149\n255\n" OR NOT size EQUAL 101484)
  message(FATAL_ERROR "decode_bitmap wrote ${size} bytes starting '${header}'")
endif()
if(VORNIMG)
  execute_process(COMMAND ${VORNIMG} decode ${SAMPLE} ${OUT_DIR}/vornimg.ppm RESULT_VARIABLE status)
  file(SHA256 ${OUT_DIR}/sample.ppm ours)
  file(SHA256 ${OUT_DIR}/vornimg.ppm theirs)
  if(NOT status EQUAL 0 OR NOT ours STREQUAL theirs)
    message(FATAL_ERROR "decode_bitmap and vornimg decode the sample differently")
  endif()
endif()

# Red grows to the right, green downwards, blue is 160 everywhere.
run(0 save_bitmap ${OUT_DIR}/painted.jpg)
run(0 read_info ${OUT_DIR}/painted.jpg)
expect_output("format 21 \\(JPEG\\), 160 x 120 pixels, 24 bits per pixel")
run(0 decode_bitmap ${OUT_DIR}/painted.jpg ${OUT_DIR}/painted.ppm)
pixel_of(${OUT_DIR}/painted.ppm 160 150 10 right_top)
expect_near("${right_top}" "240;21;160")
pixel_of(${OUT_DIR}/painted.ppm 160 8 110 left_bottom)
expect_near("${left_bottom}" "12;235;160")

run(0 save_bitmap ${OUT_DIR}/pages.tif 22)
run(0 save_bitmap ${OUT_DIR}/pages.tif 22 append)
run(0 read_info ${OUT_DIR}/pages.tif)
expect_output("format 22 .*160 x 120 pixels.*page 1 of 2")
run(0 read_tag ${OUT_DIR}/pages.tif 256)
expect_output("tag 256 = 160")
run(0 delete_page ${OUT_DIR}/pages.tif 2)
run(0 read_info ${OUT_DIR}/pages.tif)
expect_output("page 1 of 1")
run(1 delete_page ${OUT_DIR}/pages.tif 1)
# A quarter turn of the 4:2:0 sample drops its partial MCUs: 224 x 144
# becomes 144 x 224. The plain JFIF sample has no directory to read a tag from.
run(0 rotate_file ${SAMPLE} ${OUT_DIR}/turned.jpg)
run(0 read_info ${OUT_DIR}/turned.jpg)
expect_output("format 21 \\(JPEG\\), 144 x 224 pixels")
run(1 read_tag ${SAMPLE} 274)

run(2 read_info)
