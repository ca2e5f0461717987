# The rimla tool: the header codec it calls (the reader library's) checked
# against the library's own reading, and the commands run as a user runs
# them (a Python unittest driving the program, once per code page).
if(TARGET rimla_tool)
  rimla_test_suite(tool_tests tool INTERNAL)
  target_link_libraries(tool_tests PRIVATE rimla_reader)
  target_include_directories(tool_tests PRIVATE ${PROJECT_SOURCE_DIR})

  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND AND WIN32)
    # rimla.exe under Wine through the table of commands that the Linux
    # tool runs too (test_table.py), at both ANSI code pages.
    foreach(page 932 1252)
      add_test(NAME tool.table.cp${page}
        COMMAND ${Python3_EXECUTABLE} -m unittest discover -s ${CMAKE_CURRENT_SOURCE_DIR}/tool
                -p test_table.py)
      set_tests_properties(tool.table.cp${page} PROPERTIES
        ENVIRONMENT "RIMLA_CODEPAGE=${page};RIMLA_TOOL=$<TARGET_FILE:rimla_tool>;RIMLA_TOOL_RUNNER=${CMAKE_CROSSCOMPILING_EMULATOR}"
        TIMEOUT 300)
    endforeach()
  elseif(Python3_Interpreter_FOUND)
    foreach(page 932 1252 65001)
      add_test(NAME tool.commands.cp${page}
        COMMAND ${RIMLA_NEEDS_PRIVATE_SHM}
                ${Python3_EXECUTABLE} -m unittest discover -s ${CMAKE_CURRENT_SOURCE_DIR}/tool)
      set_tests_properties(tool.commands.cp${page} PROPERTIES
        ENVIRONMENT "RIMLA_CODEPAGE=${page};RIMLA_TOOL=$<TARGET_FILE:rimla_tool>"
        TIMEOUT 120 SKIP_RETURN_CODE 77)
    endforeach()
  endif()
endif()
