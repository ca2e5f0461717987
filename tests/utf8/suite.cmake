# Code page 65001 (UTF-8): characters of two to four bytes kept whole in the
# character logic, the slots, the cuts, the codec and the dump rows.  Under
# Wine the programs carry a manifest that asks for the UTF-8 ANSI code page.
rimla_test_suite(utf8_tests utf8 INTERNAL CODEPAGES 65001)
if(TARGET utf8_tests)
  target_include_directories(utf8_tests PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
  if(WIN32)
    target_sources(utf8_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/utf8_manifest.rc)
  endif()
endif()
