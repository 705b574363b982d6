# Runs `vornimg info` on the sample JPEG (text and JSON) and on a file that is
# not an image, and checks what it reports.
execute_process(COMMAND ${VORNIMG} info --json ${SAMPLE} RESULT_VARIABLE status OUTPUT_VARIABLE json)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "vornimg info --json exited with ${status}:\n${json}")
endif()
foreach(expected "\"format\": 21" "\"name\": \"JPEG\"" "\"width\": 227" "\"height\": 149"
                 "\"bitsPerPixel\": 24" "\"result\": 1" "\"pageNumber\": 1" "\"totalPages\": 1")
  string(FIND "${json}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing ${expected} in:\n${json}")
  endif()
endforeach()

execute_process(COMMAND ${VORNIMG} info ${SAMPLE} RESULT_VARIABLE status OUTPUT_VARIABLE text)
if(NOT status EQUAL 0 OR NOT text MATCHES "format 21 JPEG, 227x149, 24 bits")
  message(FATAL_ERROR "unexpected text report (${status}):\n${text}")
endif()

execute_process(COMMAND ${VORNIMG} info ${SAMPLE} ${NOT_AN_IMAGE} RESULT_VARIABLE status
                OUTPUT_VARIABLE text ERROR_VARIABLE errors)
if(status EQUAL 0 OR NOT errors MATCHES "not a JPEG, TIFF or VORN file \\(kResultBadStream\\)")
  message(FATAL_ERROR "a failing file must name its result and fail the run (${status}):\n${errors}")
endif()
