# The project's version reaches the code through one generated header,
# vornflt/version.h, which vornflt/vornflt.h includes. It is written into the
# build tree's include folder, which every target here sees, and installed
# beside the other public headers.
include(GNUInstallDirs)

foreach(part MAJOR MINOR PATCH)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    set(VORN_VERSION_${part} 0)
  else()
    set(VORN_VERSION_${part} ${PROJECT_VERSION_${part}})
  endif()
endforeach()

set(VORN_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${VORN_GENERATED_INCLUDE_DIR}/vornflt/version.h @ONLY)
include_directories(${VORN_GENERATED_INCLUDE_DIR})
