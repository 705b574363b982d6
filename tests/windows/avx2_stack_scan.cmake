# Scans the disassembly of a 32-bit Windows binary for 256-bit stack traffic
# that could fault. A function is entered with a stack aligned to 4 bytes
# only, so an aligned-form 256-bit move (vmovaps, vmovdqa, a non-temporal
# move) on an esp- or ebp-based slot faults unless the function realigned
# its frame; every function that keeps 256-bit values on the stack must
# realign it to 32 bytes, and none may use an aligned-form move there.
# Usage: cmake -DOBJDUMP=tool -DBINARY=file -DLISTING=file -P avx2_stack_scan.cmake
foreach(name OBJDUMP BINARY LISTING)
  if(NOT ${name})
    message(FATAL_ERROR "avx2_stack_scan: ${name} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${BINARY} OUTPUT_FILE ${LISTING} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "avx2_stack_scan: ${OBJDUMP} could not disassemble ${BINARY}")
endif()

set(function_pattern "^[0-9a-f]+ <[^>]+>:$")
set(realign_pattern "and +\\$0xffffff(e0|c0|80|00),%esp")
set(stack_pattern "%[yz]mm[0-9]+.*\\(%e[sb]p|\\(%e[sb]p.*%[yz]mm[0-9]+")
set(aligned_pattern ":[ \t]+vmov(aps|apd|dqa|dqa32|dqa64|ntps|ntpd|ntdq|ntdqa)[ \t]")
file(STRINGS ${LISTING} lines REGEX "${function_pattern}|${realign_pattern}|%[yz]mm[0-9]")

set(function "")
set(realigned OFF)
set(stack_uses 0)
set(wide_instructions 0)
set(realigned_functions 0)
set(faults "")

# Closes the function read so far: 256-bit stack slots need a realigned frame.
macro(close_function)
  if(stack_uses GREATER 0)
    if(realigned)
      math(EXPR realigned_functions "${realigned_functions} + 1")
    else()
      string(APPEND faults "\n  ${function}: ${stack_uses} 256-bit stack accesses without realigning the frame")
    endif()
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "${function_pattern}")
    close_function()
    string(REGEX REPLACE "^[0-9a-f]+ <([^>]+)>:$" "\\1" function "${line}")
    set(realigned OFF)
    set(stack_uses 0)
  elseif(line MATCHES "${realign_pattern}")
    set(realigned ON)
  else()
    math(EXPR wide_instructions "${wide_instructions} + 1")
    if(line MATCHES "${stack_pattern}")
      math(EXPR stack_uses "${stack_uses} + 1")
      if(line MATCHES "${aligned_pattern}")
        string(STRIP "${line}" instruction)
        string(APPEND faults "\n  ${function}: aligned-form move on the stack: ${instruction}")
      endif()
    endif()
  endif()
endforeach()
close_function()

if(faults)
  message(FATAL_ERROR "256-bit stack traffic in ${BINARY} that may fault or use misaligned slots:${faults}")
endif()
# Without the AVX2 twins the scan would pass on nothing.
if(wide_instructions EQUAL 0 OR realigned_functions EQUAL 0)
  message(FATAL_ERROR "${BINARY} has no 256-bit code kept on a realigned stack: are the AVX2 twins built?")
endif()
message(STATUS "${wide_instructions} 256-bit instructions; ${realigned_functions} functions keep 256-bit values on a realigned stack, none with an aligned-form move there")
