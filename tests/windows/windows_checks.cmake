# Checks of the Windows build that read its binaries instead of running them.
add_test(NAME avx2_stack_alignment
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DBINARY=$<TARGET_FILE:vornflt>
                 -DLISTING=${CMAKE_CURRENT_BINARY_DIR}/vornflt_disassembly.txt
                 -P ${CMAKE_CURRENT_LIST_DIR}/avx2_stack_scan.cmake)
