# windows.cmake -- what turns the shared library into Rimla.dll, and how the
# Windows programs of the build run under Wine.  Included by the top-level
# CMakeLists.txt when the target is Windows.

# ---- the DLL -----------------------------------------------------------------
#
# Exports, ordinals and the version record come from the two files beside
# this one.  libgcc, libstdc++ and winpthread are linked in (-static), so a
# host needs Rimla.dll alone: it imports KERNEL32 and msvcrt only.  Without
# stdcall fix-up a .def line that names a missing decorated symbol is an
# error instead of a silent link to the undecorated one.
configure_file(${CMAKE_CURRENT_LIST_DIR}/Rimla.rc.in ${CMAKE_BINARY_DIR}/Rimla.rc @ONLY)
target_sources(rimla PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Rimla.def
  ${CMAKE_BINARY_DIR}/Rimla.rc)
set_target_properties(rimla PROPERTIES
  OUTPUT_NAME Rimla
  PREFIX ""
  IMPORT_PREFIX lib
  IMPORT_SUFFIX .dll.a)
target_link_options(rimla PRIVATE
  -static -static-libgcc -static-libstdc++
  -Wl,--disable-stdcall-fixup)

# The import library.  ld would write one whose symbols are named after the
# export names (__imp___PORDU_GetID@0, __imp__RIMLA_FreeID), which no C or
# C++ caller of the header refers to.  dlltool writes the right one from a
# .def whose entries name the caller's symbol and, after "==", the export:
#   _PORDU_GetID@0 = PORDU_GetID@0 @18   becomes   PORDU_GetID@0 @18 == _PORDU_GetID@0
# It replaces ld's file in the same build step.
set(rimla_def ${CMAKE_CURRENT_LIST_DIR}/Rimla.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rimla_def})
file(STRINGS ${rimla_def} def_lines)
# Its entries, without comments and blank lines, for both import libraries.
set(def_entries "")
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE ";.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(NOT line STREQUAL "")
    list(APPEND def_entries "${line}")
  endif()
endforeach()
set(import_def "")
foreach(line IN LISTS def_entries)
  if(line MATCHES "^([^ =]+) *= *([^ ]+) +(@[0-9]+)$")
    string(APPEND import_def "  ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} == ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^([^ =]+) +(@[0-9]+)$")
    string(APPEND import_def "  ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
  elseif(line MATCHES "^(LIBRARY|EXPORTS)")
    string(APPEND import_def "${line}\n")
  else()
    message(FATAL_ERROR "Rimla.def: cannot read the line \"${line}\"")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/Rimla-import.def "${import_def}")

if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${RIMLA_MINGW_PREFIX}-dlltool dlltool REQUIRED)
endif()
add_custom_command(TARGET rimla POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} --input-def ${CMAKE_BINARY_DIR}/Rimla-import.def
          --dllname Rimla.dll --output-lib $<TARGET_LINKER_FILE:rimla>
  COMMENT "Import library for C and C++ hosts: libRimla.dll.a"
  VERBATIM)

# Rimla.lib, the import library in the format of Microsoft's linker, for
# Visual C++ hosts.  llvm-dlltool reads a .def's "A == B" as a weak alias, not
# as dlltool's import name, so this .def keeps Rimla.def's export names as
# they are (a caller of RIMLA_FreeID gets the symbol _RIMLA_FreeID, one of
# _PORDU_GetID@0 gets __PORDU_GetID@0, each importing the export of that
# name) and adds each internal name as an alias of its export: the symbols
# _RIMLA_FreeID@4 and _PORDU_GetID@0 that the header's declarations make a C
# compiler ask for.
set(msvc_def "")
foreach(line IN LISTS def_entries)
  if(line MATCHES "^([^ =]+) *= *([^ ]+) +(@[0-9]+)$")
    string(APPEND msvc_def "  ${CMAKE_MATCH_1} ${CMAKE_MATCH_3}\n  ${CMAKE_MATCH_2} == ${CMAKE_MATCH_1}\n")
  else()
    string(APPEND msvc_def "${line}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/Rimla-msvc.def "${msvc_def}")
find_program(RIMLA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16
  REQUIRED)
add_custom_command(TARGET rimla POST_BUILD
  COMMAND ${RIMLA_LLVM_DLLTOOL} -m i386 -d ${CMAKE_BINARY_DIR}/Rimla-msvc.def
          -l $<TARGET_FILE_DIR:rimla>/Rimla.lib
  COMMENT "Import library for Visual C++ hosts: Rimla.lib"
  VERBATIM)

# ---- running Windows programs under Wine -------------------------------------
#
# ctest and the test discovery run every test program through wine-run,
# which finds Rimla.dll through WINEPATH.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(RIMLA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in
                 ${CMAKE_BINARY_DIR}/wine-run.configured @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/wine-run
       INPUT ${CMAKE_BINARY_DIR}/wine-run.configured
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()
