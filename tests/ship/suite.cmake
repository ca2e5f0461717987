# rimla ship and show against a real receiver: every test that needs one
# starts its own rsyslogd on 127.0.0.1 with free ports and a configuration of
# its own, and stops it whatever happens.  The JSON lines run once per code
# page; the shipping cases once.
if(TARGET rimla_tool AND WIN32)
  # rimla.exe under Wine against rsyslogd on Linux's 127.0.0.1 (a Wine
  # process reaches it): the shipping cases, the writers rimla.exe too.
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/ship)
    add_test(NAME windows_ship.end_to_end
      COMMAND sh ${dir}/wine_once_more.sh ${Python3_EXECUTABLE} -m unittest discover -s ${dir} -p "test_*.py" -k Ship -k Bad)
    set_tests_properties(windows_ship.end_to_end PROPERTIES
      ENVIRONMENT "RIMLA_CODEPAGE=1252;RIMLA_TOOL=$<TARGET_FILE:rimla_tool>;RIMLA_TOOL_RUNNER=${CMAKE_CROSSCOMPILING_EMULATOR}"
      TIMEOUT 1200)
    # TLS through Wine's Schannel against rsyslogd's gtls driver, with the
    # test's own certificates.
    add_test(NAME windows_ship.tls
      COMMAND sh ${dir}/wine_once_more.sh ${Python3_EXECUTABLE} -m unittest discover -s ${dir} -p "test_tls.py" -k OverTls)
    set_tests_properties(windows_ship.tls PROPERTIES SKIP_RETURN_CODE 77
      ENVIRONMENT "RIMLA_CODEPAGE=1252;RIMLA_TOOL=$<TARGET_FILE:rimla_tool>;RIMLA_TOOL_RUNNER=${CMAKE_CROSSCOMPILING_EMULATOR}"
      TIMEOUT 1200)
  endif()
elseif(TARGET rimla_tool)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/ship)
    add_test(NAME ship.end_to_end
      COMMAND ${RIMLA_NEEDS_PRIVATE_SHM}
              ${Python3_EXECUTABLE} -m unittest discover -s ${dir} -p "test_*.py" -k Ship -k Bad)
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
  # The systemd unit template as cmake --install writes it.
  add_test(NAME ship.systemd_unit
    COMMAND ${RIMLA_NEEDS_PRIVATE_SHM} sh ${CMAKE_CURRENT_SOURCE_DIR}/ship/unit_test.sh ${CMAKE_COMMAND}
            ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/ship-unit)
  set_tests_properties(ship.systemd_unit PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# The shipper's units, each alone and without a network: targets and
# options, the state file, the formats, RELP frames, the causes of a loss.
if(TARGET rimla_ship)
  rimla_test_suite(ship_tests ship CODEPAGES 1252 932)
  target_link_libraries(ship_tests PRIVATE rimla_ship)
endif()
