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
# Windows: -lRimla finds the import library libRimla.dll.a.
if(WIN32)
  set(RIMLA_PC_LIB Rimla)
else()
  set(RIMLA_PC_LIB rimla)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/rimla.pc.in ${PROJECT_BINARY_DIR}/rimla.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rimla.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The installed DLL carries no debugging symbols: hosts ship that one file.
if(WIN32 AND CMAKE_STRIP)
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/Rimla.dll\")")
endif()

# The Python module, where the prefix's Python finds it: the folder is asked
# at install time, of the prefix's own python3 when it has one (a venv),
# else of the Python found here, so `cmake --install --prefix` is honoured.
# RIMLA_PYTHON_DIR (relative to the prefix) overrides the question.  The
# module learns where the library lies relative to itself.
if(NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter)
  set(RIMLA_PYTHON_DIR "" CACHE STRING
    "Folder for rimla.py, relative to the install prefix (empty: ask the prefix's Python)")
  if(Python3_Interpreter_FOUND OR RIMLA_PYTHON_DIR)
    install(CODE "
      set(rimla_prefix \"\${CMAKE_INSTALL_PREFIX}\")
      set(rimla_pydir \"${RIMLA_PYTHON_DIR}\")
      if(rimla_pydir STREQUAL \"\")
        set(rimla_python \"${Python3_EXECUTABLE}\")
        if(EXISTS \"\${rimla_prefix}/bin/python3\")
          set(rimla_python \"\${rimla_prefix}/bin/python3\")
        endif()
        execute_process(COMMAND \"\${rimla_python}\" \"${PROJECT_SOURCE_DIR}/cmake/python_dir.py\"
          \"\${rimla_prefix}\" OUTPUT_VARIABLE rimla_pydir OUTPUT_STRIP_TRAILING_WHITESPACE
          RESULT_VARIABLE rimla_failed)
        if(rimla_failed)
          message(FATAL_ERROR \"cannot ask \${rimla_python} where modules go; set RIMLA_PYTHON_DIR\")
        endif()
      endif()
      file(RELATIVE_PATH rimla_libdir \"\${rimla_prefix}/\${rimla_pydir}\"
        \"\${rimla_prefix}/${CMAKE_INSTALL_LIBDIR}\")
      file(READ \"${PROJECT_SOURCE_DIR}/python/rimla.py\" rimla_module)
      string(REPLACE \"\\n_LIBDIR = None\\n\" \"\\n_LIBDIR = \\\"\${rimla_libdir}\\\"\\n\"
        rimla_module \"\${rimla_module}\")
      string(REGEX REPLACE \"\\n__version__ = [^\\n]*\" \"\\n__version__ = \\\"${PROJECT_VERSION}\\\"\"
        rimla_module \"\${rimla_module}\")
      file(WRITE \"${PROJECT_BINARY_DIR}/python/rimla.py\" \"\${rimla_module}\")
      file(INSTALL \"${PROJECT_BINARY_DIR}/python/rimla.py\"
        DESTINATION \"\${rimla_prefix}/\${rimla_pydir}\")
    ")
  endif()
endif()

# The shipper as a systemd service, one instance a log: the unit names the
# tool by its installed path, so it is written at install time, when the
# prefix (cmake --install --prefix) is known.
if(TARGET rimla_tool AND NOT WIN32)
  set(RIMLA_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "where rimla-ship@.service is installed (relative: under the prefix)")
  set(unit_in ${PROJECT_SOURCE_DIR}/packaging/rimla-ship@.service.in)
  set(unit_out ${PROJECT_BINARY_DIR}/packaging/rimla-ship@.service)
  install(CODE "
    file(READ \"${unit_in}\" unit)
    string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
    file(WRITE \"${unit_out}\" \"\${unit}\")")
  install(FILES ${unit_out} DESTINATION ${RIMLA_SYSTEMD_UNIT_DIR})
endif()
