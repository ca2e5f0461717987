# The Python module's unittest suite, once per code page, over the built
# shared library.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND NOT WIN32)
  foreach(page 932 1252 65001)
    add_test(NAME python.cp${page}
      COMMAND ${RIMLA_NEEDS_PRIVATE_SHM}
              ${Python3_EXECUTABLE} -m unittest discover -s ${CMAKE_CURRENT_SOURCE_DIR}/python)
    set_tests_properties(python.cp${page} PROPERTIES SKIP_RETURN_CODE 77
      ENVIRONMENT "RIMLA_CODEPAGE=${page};RIMLA_LIBRARY=$<TARGET_FILE:rimla>;RIMLA_READER_LIBRARY=$<TARGET_FILE:rimla_reader>;PYTHONPATH=${PROJECT_SOURCE_DIR}/python"
      TIMEOUT 60)
  endforeach()
endif()
