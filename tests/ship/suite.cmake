# rimla ship and show against a real receiver: every test that needs one
# starts its own rsyslogd on 127.0.0.1 with free ports and a configuration of
# its own, and stops it whatever happens.  The JSON lines run once per code
# page; the shipping cases once.
# rimla.exe has no ship (see tools/os.h).
if(TARGET rimla_tool AND NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/ship)
    add_test(NAME ship.end_to_end
      COMMAND ${RIMLA_NEEDS_PRIVATE_SHM}
              ${Python3_EXECUTABLE} -m unittest discover -s ${dir} -p "test_*.py" -k Ship)
    set_tests_properties(ship.end_to_end PROPERTIES SKIP_RETURN_CODE 77
      ENVIRONMENT "RIMLA_CODEPAGE=1252;RIMLA_TOOL=$<TARGET_FILE:rimla_tool>"
      TIMEOUT 300)
    # TLS: certificates of the test's own, rsyslogd's gtls driver.
    add_test(NAME ship.tls
      COMMAND ${RIMLA_NEEDS_PRIVATE_SHM}
              ${Python3_EXECUTABLE} -m unittest discover -s ${dir} -p "test_tls.py" -k OverTls)
    set_tests_properties(ship.tls PROPERTIES SKIP_RETURN_CODE 77
      ENVIRONMENT "RIMLA_CODEPAGE=1252;RIMLA_TOOL=$<TARGET_FILE:rimla_tool>"
      TIMEOUT 300)
    foreach(page 932 1252)
      add_test(NAME ship.json_lines.cp${page}
        COMMAND ${RIMLA_NEEDS_PRIVATE_SHM}
                ${Python3_EXECUTABLE} -m unittest discover -s ${dir} -p "test_*.py" -k Reading)
      set_tests_properties(ship.json_lines.cp${page} PROPERTIES SKIP_RETURN_CODE 77
        ENVIRONMENT "RIMLA_CODEPAGE=${page};RIMLA_TOOL=$<TARGET_FILE:rimla_tool>"
        TIMEOUT 120)
    endforeach()
  endif()
endif()

# The shipper's units, each alone and without a network: targets and
# options, the state file, the formats, RELP frames, the causes of a loss.
if(TARGET rimla_ship)
  rimla_test_suite(ship_tests ship CODEPAGES 1252 932)
  target_link_libraries(ship_tests PRIVATE rimla_ship)
endif()
