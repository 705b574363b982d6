# What `cmake --install` puts under the prefix: the public headers, the
# filter, our imaging-kernel layer and colour library, vornimg with its
# manual page (tools/), a CMake package (find_package(vornflt CONFIG) gives
# vornflt::vornflt, vornflt::kernel and vornflt::colour) and a pkg-config
# file. The filter loads the colour library from its own folder at run
# time, so the two are installed side by side.
include(CMakePackageConfigHelpers)

set(VORN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornflt)
set(VORN_PUBLIC_INCLUDE_DIRS
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${VORN_GENERATED_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Host developers know the libraries by what they are; in this tree the
# same names stand for the targets themselves.
set_target_properties(vornflt PROPERTIES EXPORT_NAME vornflt)
set_target_properties(vornkrn PROPERTIES EXPORT_NAME kernel)
set_target_properties(vorncnv PROPERTIES EXPORT_NAME colour)
add_library(vornflt::vornflt ALIAS vornflt)
add_library(vornflt::kernel ALIAS vornkrn)
add_library(vornflt::colour ALIAS vorncnv)
target_include_directories(vornflt INTERFACE ${VORN_PUBLIC_INCLUDE_DIRS})
target_include_directories(vornkrn INTERFACE ${VORN_PUBLIC_INCLUDE_DIRS})

if(NOT WIN32)
  # libvornflt.so.0 and libvornkrn.so.0: the soname changes with the major
  # version. The colour library is a plug-in that the filter opens by its
  # file name, libvorncnv.so, and that nothing links, so it has no soname.
  set_target_properties(vornflt vornkrn PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${VORN_VERSION_MAJOR})
  # Installed, the filter finds our kernel layer in its own folder.
  set_target_properties(vornflt PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

if(WIN32)
  # DLLs beside each other in bin (the colour library is a module, which
  # CMake counts as a LIBRARY artefact), import libraries in lib.
  set(VORN_MODULE_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(VORN_MODULE_DIR ${CMAKE_INSTALL_LIBDIR})
endif()
install(TARGETS vornflt vornkrn vorncnv EXPORT vornfltTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${VORN_MODULE_DIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vornflt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${VORN_GENERATED_INCLUDE_DIR}/vornflt/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vornflt)
if(WIN32)
  # The export table with its ordinals, and the one that maps the decorated
  # standard-call names onto it, for hosts that make their own import library.
  install(FILES ${PROJECT_SOURCE_DIR}/src/frame/vornflt.def ${PROJECT_SOURCE_DIR}/src/frame/vornflt_imports.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT vornfltTargets NAMESPACE vornflt:: DESTINATION ${VORN_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vornfltConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/vornfltConfig.cmake INSTALL_DESTINATION ${VORN_PACKAGE_DIR})
# The soname promises compatibility within a major version; so does the package.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vornfltConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/vornfltConfig.cmake ${PROJECT_BINARY_DIR}/package/vornfltConfigVersion.cmake
  DESTINATION ${VORN_PACKAGE_DIR})

# The pkg-config file names the prefix it is installed under, which
# `cmake --install --prefix` may choose only then: it is written at install time.
get_target_property(VORN_PC_FILTER vornflt OUTPUT_NAME)
get_target_property(VORN_PC_KERNEL vornkrn OUTPUT_NAME)
if(NOT VORN_PC_FILTER)
  set(VORN_PC_FILTER vornflt)
endif()
if(NOT VORN_PC_KERNEL)
  set(VORN_PC_KERNEL vornkrn)
endif()
install(CODE "
  set(VORN_PC_VERSION \"${PROJECT_VERSION}\")
  set(VORN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VORN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VORN_PC_FILTER \"${VORN_PC_FILTER}\")
  set(VORN_PC_KERNEL \"${VORN_PC_KERNEL}\")
  set(VORN_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/vornflt.pc.in\")
  set(VORN_PC_OUTPUT \"${PROJECT_BINARY_DIR}/package/vornflt.pc\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/write_pkg_config.cmake\")
")

if(VORN_BUILD_TESTS)
  enable_testing()
  set(VORN_INSTALL_CHECK_TOOLS OFF)
  if(TARGET vornimg)
    set(VORN_INSTALL_CHECK_TOOLS ON)
  endif()
  add_test(NAME package_installs_its_files
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${PROJECT_BINARY_DIR}/install-check
            -DVERSION=${PROJECT_VERSION} -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DMANDIR=${CMAKE_INSTALL_MANDIR}
            -DWINDOWS=${WIN32} -DWITH_TOOLS=${VORN_INSTALL_CHECK_TOOLS}
            -DSAMPLE=${PROJECT_SOURCE_DIR}/tests/data/testorig.jpg
            -P ${PROJECT_SOURCE_DIR}/cmake/check_install.cmake)
endif()
