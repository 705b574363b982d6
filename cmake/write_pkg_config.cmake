# Run by `cmake --install`: writes vornflt.pc for the prefix being installed
# to and installs it under LIBDIR/pkgconfig. Paths under the prefix are
# written relative to ${prefix}, as pkg-config users expect.
function(vorn_pc_path variable directory)
  if(IS_ABSOLUTE "${directory}")
    set(${variable} "${directory}" PARENT_SCOPE)
  else()
    set(${variable} "\${prefix}/${directory}" PARENT_SCOPE)
  endif()
endfunction()

set(VORN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
vorn_pc_path(VORN_PC_LIBDIR_FULL "${VORN_PC_LIBDIR}")
vorn_pc_path(VORN_PC_INCLUDEDIR_FULL "${VORN_PC_INCLUDEDIR}")
configure_file("${VORN_PC_TEMPLATE}" "${VORN_PC_OUTPUT}" @ONLY)
if(IS_ABSOLUTE "${VORN_PC_LIBDIR}")
  set(VORN_PC_DESTINATION "${VORN_PC_LIBDIR}/pkgconfig")
else()
  set(VORN_PC_DESTINATION "${CMAKE_INSTALL_PREFIX}/${VORN_PC_LIBDIR}/pkgconfig")
endif()
file(INSTALL DESTINATION "${VORN_PC_DESTINATION}" TYPE FILE FILES "${VORN_PC_OUTPUT}")
