# The build as a user meets it: `make demo` in a build folder of its own, and
# `make test` narrowed to one suite, and the summary over made-up results.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND NOT WIN32)
  add_test(NAME build.user
    COMMAND ${RIMLA_NEEDS_PRIVATE_SHM}
            ${Python3_EXECUTABLE} -m unittest discover -s ${CMAKE_CURRENT_SOURCE_DIR}/build)
  # The demo runs the tool, which makes locks.
  set_tests_properties(build.user PROPERTIES
    ENVIRONMENT "RIMLA_SOURCE_DIR=${PROJECT_SOURCE_DIR};RIMLA_BINARY_DIR=${PROJECT_BINARY_DIR}" TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()
