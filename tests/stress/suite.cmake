# Many writers on one log, and the independent checker of the file.  The
# writers are processes of their own (rimla_writer), linked with the static
# library so that the killed-writer and lock-scope suites can copy and run
# them anywhere.  The suite runs alone: it measures nothing, but it loads
# every core and should not slow the timed waits of other suites.
if(NOT WIN32)
  add_executable(rimla_writer ${CMAKE_CURRENT_SOURCE_DIR}/stress/writer/rimla_writer.cpp)
  target_include_directories(rimla_writer PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(rimla_writer PRIVATE rimla_internal)

  add_executable(stress_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/stress/stress_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/stress/checker_test.cpp
    ${RIMLA_PRIVATE_SHM_CHECK})
  target_include_directories(stress_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(stress_tests PRIVATE GTest::gtest_main)
  add_dependencies(stress_tests rimla_writer)
  target_compile_definitions(stress_tests PRIVATE RIMLA_WRITER="$<TARGET_FILE:rimla_writer>")
  gtest_discover_tests(stress_tests
    TEST_PREFIX "stress_tests.cp1252."
    PROPERTIES ENVIRONMENT "RIMLA_CODEPAGE=1252" RUN_SERIAL TRUE
    DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endif()
