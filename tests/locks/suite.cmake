# Locks under whatever a machine does to them: holders that die at any
# instruction or inside a signal handler, /dev/shm full, read-only or
# cleaned, lock objects that must not pile up, another user squatting the
# names, filling /dev/shm or locking the log, log paths that are no files,
# standard outputs that block or break, cancelled threads.  Linux only; the
# Windows side lives in the Windows suite.  The suite runs alone: it kills
# processes in tight loops and mounts file systems of its own.
if(NOT WIN32)
  file(GLOB lock_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/locks/*_test.cpp)
  add_executable(lock_tests ${lock_sources} ${RIMLA_PRIVATE_SHM_CHECK})
  target_include_directories(lock_tests PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(lock_tests PRIVATE rimla_internal GTest::gtest_main)
  add_dependencies(lock_tests rimla_writer)
  target_compile_definitions(lock_tests PRIVATE RIMLA_WRITER="$<TARGET_FILE:rimla_writer>")
  gtest_discover_tests(lock_tests
    TEST_PREFIX "lock_tests.cp1252."
    PROPERTIES ENVIRONMENT "RIMLA_CODEPAGE=1252" RUN_SERIAL TRUE
    DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endif()
