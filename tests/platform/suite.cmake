rimla_test_suite(platform_tests platform INTERNAL CODEPAGES 932 1252)

if(NOT WIN32)
  # Reports the code page taken at load; the tests start it with chosen
  # environments.
  add_executable(platform_codepage_probe
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/probe/codepage_probe.cpp)
  target_link_libraries(platform_codepage_probe PRIVATE rimla_internal)
  add_dependencies(platform_tests platform_codepage_probe)
  target_compile_definitions(platform_tests PRIVATE
    RIMLA_CODEPAGE_PROBE="$<TARGET_FILE:platform_codepage_probe>")
endif()
