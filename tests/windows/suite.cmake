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
  DISCOVERY_TIMEOUT 60)
