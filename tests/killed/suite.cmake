# Writers and lock holders killed with SIGKILL, and the reach of a lock
# across users.  The writers are the stress suite's rimla_writer.  The suite
# runs alone: it holds the CSV registry lock that every test process shares,
# and it times how soon the others go on.
if(NOT WIN32)
  add_executable(killed_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/killed/killed_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/killed/lock_scope_test.cpp
    ${RIMLA_PRIVATE_SHM_CHECK})
  target_include_directories(killed_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(killed_tests PRIVATE GTest::gtest_main)
  add_dependencies(killed_tests rimla_writer)
  target_compile_definitions(killed_tests PRIVATE RIMLA_WRITER="$<TARGET_FILE:rimla_writer>")
  gtest_discover_tests(killed_tests
    TEST_PREFIX "killed_tests.cp1252."
    PROPERTIES ENVIRONMENT "RIMLA_CODEPAGE=1252" RUN_SERIAL TRUE
    DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endif()
