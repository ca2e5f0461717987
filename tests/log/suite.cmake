rimla_test_suite(log_tests log CODEPAGES 932 1252)

# A small host executable that the default-path tests copy under other
# names, since the default log path is derived from the running executable.
if(NOT WIN32)
  add_executable(log_test_host ${CMAKE_CURRENT_SOURCE_DIR}/log/default_path_host.c)
  target_link_libraries(log_test_host PRIVATE rimla)
  add_dependencies(log_tests log_test_host)
  target_compile_definitions(log_tests PRIVATE
    RIMLA_LOG_TEST_HOST="$<TARGET_FILE:log_test_host>")
endif()
