# Runs `vornimg decode` on the bundled 227x149 colour sample into each picture
# format and checks the files' headers and sizes, then the usage errors.
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})

# PNG: signature, then IHDR with width 227, height 149, 8-bit RGB.
run(0 decode ${SAMPLE} ${OUT_DIR}/sample.png)
expect_hex(${OUT_DIR}/sample.png 0 8 "89504e470d0a1a0a")
expect_hex(${OUT_DIR}/sample.png 16 10 "000000e3000000950802")

# PPM: "P6\n227 149\n255\n" and three bytes per pixel.
run(0 decode ${SAMPLE} ${OUT_DIR}/sample.ppm)
expect_hex(${OUT_DIR}/sample.ppm 0 15 "50360a323237203134390a3235350a")
expect_size(${OUT_DIR}/sample.ppm 101484)

# BMP: 24-bit rows padded to 684 bytes, 54 header bytes.
run(0 decode ${SAMPLE} ${OUT_DIR}/sample.bmp)
expect_hex(${OUT_DIR}/sample.bmp 0 2 "424d")
expect_hex(${OUT_DIR}/sample.bmp 28 2 "1800")
expect_size(${OUT_DIR}/sample.bmp 101970)

# A region gives a picture of the region's size; every kernel level the processor runs works.
run(0 decode --region 16,8,32,24 --level 0 ${SAMPLE} ${OUT_DIR}/region.ppm)
expect_hex(${OUT_DIR}/region.ppm 0 8 "50360a3332203234")
expect_size(${OUT_DIR}/region.ppm 2317)
run(0 decode --level 1 ${SAMPLE} ${OUT_DIR}/level1.ppm)
expect_size(${OUT_DIR}/level1.ppm 101484)

run(2 decode ${SAMPLE} ${OUT_DIR}/sample.gif)
run(2 decode --level 3 ${SAMPLE} ${OUT_DIR}/sample.png)
run(2 decode --region 1,2,3 ${SAMPLE} ${OUT_DIR}/sample.png)
run(2 decode ${SAMPLE})
run(1 decode ${OUT_DIR}/missing.jpg ${OUT_DIR}/missing.png)
if(NOT last_error MATCHES "missing.jpg: No such file or directory \\(kResultCannotOpen\\)")
  message(FATAL_ERROR "a missing input must be named with the reason and its result:\n${last_error}")
endif()
run(1 decode ${SAMPLE} ${OUT_DIR}/no/such/folder/out.png)

# A 12-bit grey stream (from the corpus, when present): 16-bit grey PNG with an
# sBIT chunk of 12 right after the header, and a PGM with maxval 4095.
if(TWELVE_BIT_SAMPLE)
  run(0 decode ${TWELVE_BIT_SAMPLE} ${OUT_DIR}/twelve.png)
  expect_hex(${OUT_DIR}/twelve.png 16 10 "00000100000004001000")
  expect_hex(${OUT_DIR}/twelve.png 33 9 "00000001734249540c")
  run(0 decode ${TWELVE_BIT_SAMPLE} ${OUT_DIR}/twelve.pgm)
  expect_hex(${OUT_DIR}/twelve.pgm 0 17 "50350a32353620313032340a343039350a")
  expect_size(${OUT_DIR}/twelve.pgm 524305)
  run(1 decode ${TWELVE_BIT_SAMPLE} ${OUT_DIR}/twelve.bmp)
  run(1 decode --region 1,0,8,8 ${TWELVE_BIT_SAMPLE} ${OUT_DIR}/twelve_odd.png)
  if(NOT last_error MATCHES "does not start on a byte \\(kResultBadRegion\\)")
    message(FATAL_ERROR "a 12-bit region starting inside a byte must be refused by name:\n${last_error}")
  endif()
endif()

# Progressive display: one picture per delivered pass, OUT-1, OUT-2, ...
run(0 decode --passes 3 ${PROGRESSIVE_SAMPLE} ${OUT_DIR}/pass.png)
foreach(pass 1 2 3)
  expect_hex(${OUT_DIR}/pass-${pass}.png 16 10 "000000e3000000950802")
endforeach()
if(EXISTS ${OUT_DIR}/pass-4.png OR EXISTS ${OUT_DIR}/pass.png)
  message(FATAL_ERROR "--passes 3 must write exactly pass-1 to pass-3")
endif()
run(0 decode --passes 1 ${PROGRESSIVE_SAMPLE} ${OUT_DIR}/end.png)
if(NOT EXISTS ${OUT_DIR}/end-1.png OR EXISTS ${OUT_DIR}/end-2.png)
  message(FATAL_ERROR "--passes 1 must write the finished picture only")
endif()
run(2 decode --passes -3 ${PROGRESSIVE_SAMPLE} ${OUT_DIR}/bad.png)
