# Runs `vornimg info` on the sample JPEG (text and JSON) and on a file that is
# not an image, and checks what it reports.
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)

run(0 info --json ${SAMPLE})
foreach(expected "\"format\": 21" "\"name\": \"JPEG\"" "\"width\": 227" "\"height\": 149"
                 "\"bitsPerPixel\": 24" "\"result\": 1" "\"pageNumber\": 1" "\"totalPages\": 1")
  expect_text("${last_output}" "${expected}")
endforeach()

run(0 info ${SAMPLE})
expect("${last_output}" "format 21 JPEG, 227x149, 24 bits")

# A failing file names its result and fails the run.
run(1 info ${SAMPLE} ${NOT_AN_IMAGE})
expect("${last_error}" "not a JPEG, TIFF or VORN file \\(kResultBadStream\\)")
