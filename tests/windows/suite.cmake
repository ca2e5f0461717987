# Rimla.dll as a Windows host meets it; built only for Windows, run under Wine.

# The export table and the imports, read from the file itself.
add_test(NAME windows_dll.exports
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_exports.sh
          ${CMAKE_OBJDUMP} $<TARGET_FILE:rimla>
          ${CMAKE_CURRENT_SOURCE_DIR}/windows/exports.txt)

# A C host against the import library.  Built without optimisation: its
# stack-pointer checks around direct calls rely on nothing moving across them.
add_executable(windows_host ${CMAKE_CURRENT_SOURCE_DIR}/windows/host.c)
target_link_libraries(windows_host PRIVATE rimla version)
target_compile_options(windows_host PRIVATE -O0 -Wall -Wextra)
foreach(check conventions version twoprocess)
  add_test(NAME windows_host.${check} COMMAND windows_host ${check})
  set_tests_properties(windows_host.${check} PROPERTIES
    ENVIRONMENT "RIMLA_CODEPAGE=932" TIMEOUT 180)
endforeach()

# The backend's own tests, at both code pages Wine gives.
rimla_test_suite(windows_backend_tests windows INTERNAL CODEPAGES 932 1252)
# The per-log lock's tests start the C host's writers as other processes.
add_dependencies(windows_backend_tests windows_host)
target_compile_definitions(windows_backend_tests PRIVATE
  RIMLA_WINDOWS_HOST="$<TARGET_FILE:windows_host>")

# The registries with their lock names taken by events, which makes every
# other process of the Wine session lose those mutexes too: run alone.
add_executable(windows_squatted_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/squatted/registries_win32_test.cpp)
target_link_libraries(windows_squatted_tests PRIVATE rimla_internal GTest::gtest_main)
gtest_discover_tests(windows_squatted_tests
  TEST_PREFIX "windows_squatted_tests.cp1252."
  PROPERTIES ENVIRONMENT "RIMLA_CODEPAGE=1252" RUN_SERIAL TRUE
  DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)

# The Visual Basic declarations against the export table and the header.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME windows_kit.declarations
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_declarations.py
          ${CMAKE_OBJDUMP} $<TARGET_FILE:rimla> ${PROJECT_SOURCE_DIR}/windows/Rimla.bas
          ${PROJECT_SOURCE_DIR}/include/rimla.h)

# The zip as its user meets it: unpacked, two hosts built against it (mingw
# and lld-link), run, and their log read with its rimla.exe.
add_test(NAME windows_kit.package
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/kit/package_test.sh ${RIMLA_PACKAGE_ZIP}
          ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_OBJDUMP} ${CMAKE_C_COMPILER}
          ${PROJECT_SOURCE_DIR})
set_tests_properties(windows_kit.package PROPERTIES ENVIRONMENT "RIMLA_CODEPAGE=1252" TIMEOUT 300)

# Logs of both systems read with both tools; the Linux tool is the native
# build's (make test builds it first), its locks in a /dev/shm of its own.
set(RIMLA_NATIVE_TOOL ${PROJECT_SOURCE_DIR}/build/native/tools/rimla CACHE FILEPATH
  "the Linux rimla tool that the cross-reading test runs beside rimla.exe")
add_test(NAME windows_kit.cross_read
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/private_shm.sh
          ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/cross_read_test.py)
set_tests_properties(windows_kit.cross_read PROPERTIES
  ENVIRONMENT "RIMLA_NATIVE_TOOL=${RIMLA_NATIVE_TOOL};RIMLA_TOOL=$<TARGET_FILE:rimla_tool>;RIMLA_TOOL_RUNNER=${CMAKE_CROSSCOMPILING_EMULATOR}"
  TIMEOUT 300)
