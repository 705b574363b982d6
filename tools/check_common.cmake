# What the command-line checks share: running vornimg (or another program)
# with the status expected, and comparing what came out. Included by the
# check_*.cmake scripts, which are run with -DVORNIMG=... (and their own
# variables) in script mode.
cmake_policy(VERSION 3.20)

# Runs COMMAND... and fails unless it exits with expected_status; its
# standard output and error are left in last_output and last_error.
function(run_command expected_status)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "${ARGN} exited with ${status}, expected ${expected_status}:\n${out}${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
  set(last_error "${err}" PARENT_SCOPE)
endfunction()

# vornimg ARGUMENTS...: as run_command; off a terminal, as here, no command
# may draw a progress line.
function(run expected_status)
  run_command(${expected_status} ${VORNIMG} ${ARGN})
  if(last_error MATCHES "\r")
    message(FATAL_ERROR "vornimg ${ARGN} wrote a progress line off a terminal:\n${last_error}")
  endif()
  set(last_output "${last_output}" PARENT_SCOPE)
  set(last_error "${last_error}" PARENT_SCOPE)
endfunction()

# cat INPUT | vornimg ARGUMENTS... > OUTPUT, which must succeed.
function(run_piped input output)
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${input} COMMAND ${VORNIMG} ${ARGN}
                  OUTPUT_FILE ${output} ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cat ${input} | vornimg ${ARGN} > ${output} exited with ${status}:\n${err}")
  endif()
endfunction()

# The text matches the regular expression.
function(expect text pattern)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "expected ${pattern} in:\n${text}")
  endif()
endfunction()

# The text holds the words as they are.
function(expect_text text expected)
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected '${expected}' in:\n${text}")
  endif()
endfunction()

function(expect_same_file actual expected)
  if(NOT EXISTS ${actual})
    message(FATAL_ERROR "${actual} was not written")
  endif()
  file(SHA256 ${actual} actual_hash)
  file(SHA256 ${expected} expected_hash)
  if(NOT actual_hash STREQUAL expected_hash)
    message(FATAL_ERROR "${actual} differs from ${expected}")
  endif()
endfunction()

function(expect_size file expected)
  file(SIZE ${file} size)
  if(NOT size EQUAL expected)
    message(FATAL_ERROR "${file}: ${size} bytes, expected ${expected}")
  endif()
endfunction()

# length bytes of the file from offset, in lower-case hexadecimal.
function(expect_hex file offset length expected)
  file(READ ${file} bytes OFFSET ${offset} LIMIT ${length} HEX)
  if(NOT bytes STREQUAL expected)
    message(FATAL_ERROR "${file}: bytes ${offset}+${length} are ${bytes}, expected ${expected}")
  endif()
endfunction()
