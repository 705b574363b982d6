# The conventions of the command line: --version, --help for the program and
# for every command it lists, standard input and output as "-" (a decode
# through two pipes gives the bytes of a decode between files), and messages
# that name the file and the reason in words before the result code's name.
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})

# The version is the project's.
run(0 --version)
if(NOT last_output STREQUAL "vornimg ${VERSION}\n")
  message(FATAL_ERROR "vornimg --version printed '${last_output}', expected 'vornimg ${VERSION}'")
endif()

# --help lists every command; each command's --help is its own usage, on
# standard output, with status 0.
run(0 --help)
string(REGEX MATCHALL "\n  [a-z][a-z-]*" command_lines "${last_output}")
set(commands)
foreach(line IN LISTS command_lines)
  string(STRIP "${line}" command)
  list(APPEND commands ${command})
endforeach()
list(REMOVE_DUPLICATES commands)
foreach(command info decode encode pages delete-page)
  if(NOT command IN_LIST commands)
    message(FATAL_ERROR "vornimg --help does not list ${command}")
  endif()
endforeach()
foreach(command IN LISTS commands)
  run(0 ${command} --help)
  string(FIND "${last_output}" "usage: vornimg ${command} " at)
  if(NOT at EQUAL 0 OR NOT last_error STREQUAL "")
    message(FATAL_ERROR "vornimg ${command} --help printed:\n${last_output}${last_error}")
  endif()
endforeach()
run(2 no-such-command)
run(2)

# Messages: the file, the reason in words, the result code's name.
set(missing ${OUT_DIR}/missing.jpg)
run(1 info ${missing})
expect_text("${last_error}" "${missing}: No such file or directory (kResultCannotOpen)")
run(1 decode ${missing} ${OUT_DIR}/missing.png)
expect_text("${last_error}" "${missing}: No such file or directory (kResultCannotOpen)")
run(1 pages ${missing})
expect_text("${last_error}" "${missing}: No such file or directory (kResultCannotOpen)")
run(1 info ${NOT_AN_IMAGE})
expect_text("${last_error}" "${NOT_AN_IMAGE}: not a JPEG, TIFF or VORN file (kResultBadStream)")
run(1 info ${OUT_DIR})
expect_text("${last_error}" "${OUT_DIR}: Is a directory (kResultReadFailed)")

# Decoding: standard input and output give the bytes of files.
run(0 decode ${SAMPLE} ${OUT_DIR}/sample.ppm)
run(0 decode ${SAMPLE} ${OUT_DIR}/sample.png)
run_piped(${SAMPLE} ${OUT_DIR}/piped.ppm decode - - --to ppm)
expect_same_file(${OUT_DIR}/piped.ppm ${OUT_DIR}/sample.ppm)
run_piped(${SAMPLE} ${OUT_DIR}/piped.png decode - - --to png)
expect_same_file(${OUT_DIR}/piped.png ${OUT_DIR}/sample.png)
run_piped(${SAMPLE} ${OUT_DIR}/ignored.txt decode - ${OUT_DIR}/from_stdin.ppm)
expect_same_file(${OUT_DIR}/from_stdin.ppm ${OUT_DIR}/sample.ppm)
# --to chooses the format whatever the name says.
run(0 decode --to ppm ${SAMPLE} ${OUT_DIR}/named.png)
expect_same_file(${OUT_DIR}/named.png ${OUT_DIR}/sample.ppm)
run_piped(${SAMPLE} ${OUT_DIR}/info.txt info -)
file(READ ${OUT_DIR}/info.txt info)
expect_text("${info}" "-: format 21 JPEG, 227x149, 24 bits")

# Encoding: a picture on standard input, the file on standard output.
run(0 encode ${OUT_DIR}/sample.ppm ${OUT_DIR}/sample.jpg)
run_piped(${OUT_DIR}/sample.ppm ${OUT_DIR}/piped.jpg encode - -)
expect_same_file(${OUT_DIR}/piped.jpg ${OUT_DIR}/sample.jpg)
run(0 encode --format tiff-444 ${OUT_DIR}/sample.png ${OUT_DIR}/sample.tif)
run_piped(${OUT_DIR}/sample.png ${OUT_DIR}/piped.tif encode --format tiff-444 - -)
expect_same_file(${OUT_DIR}/piped.tif ${OUT_DIR}/sample.tif)
run_piped(${OUT_DIR}/piped.tif ${OUT_DIR}/pages.txt pages -)
file(READ ${OUT_DIR}/pages.txt pages)
expect_text("${pages}" "-: format 11 JPEG, 227x149, 24 bits")

# What "-" cannot do is a usage error.
run(2 decode ${SAMPLE} -)
expect_text("${last_error}" "standard output (-) takes its picture format from --to")
run(2 decode --passes 2 --to png ${SAMPLE} -)
run(2 decode -o ${OUT_DIR} -)
run(2 info - -)
run(2 delete-page - 1)
run(2 encode --append --format tiff-444 ${OUT_DIR}/sample.ppm -)
run(2 encode --thumbnail - - ${OUT_DIR}/x.jpg)
