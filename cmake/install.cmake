# Install rules: the header, the shared library with its SONAME links, the
# rimla tool, a CMake package (find_package(Rimla) gives Rimla::rimla) and a
# pkg-config file.  Both package files find the tree relative to themselves,
# so an installed tree may be moved or installed with --prefix or DESTDIR.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RIMLA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Rimla)

install(TARGETS rimla EXPORT RimlaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/rimla.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET rimla_reader)
  # The ring reader: a library and a header of its own, which the tool needs.
  install(TARGETS rimla_reader
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/rimla_reader.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
if(TARGET rimla_tool)
  install(TARGETS rimla_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT RimlaTargets NAMESPACE Rimla:: DESTINATION ${RIMLA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/RimlaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/RimlaConfig.cmake
  INSTALL_DESTINATION ${RIMLA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/RimlaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/RimlaConfig.cmake ${PROJECT_BINARY_DIR}/RimlaConfigVersion.cmake
  DESTINATION ${RIMLA_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH RIMLA_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" RIMLA_PC_TO_PREFIX "${RIMLA_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/rimla.pc.in ${PROJECT_BINARY_DIR}/rimla.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rimla.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
