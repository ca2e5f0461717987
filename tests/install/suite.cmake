# Install into a temporary prefix, then build and run a host project against
# it both ways (find_package and pkg-config).
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND TARGET rimla_tool)
  add_test(NAME install.consumers
    COMMAND ${RIMLA_NEEDS_PRIVATE_SHM} sh ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.sh
      ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/install-test ${CMAKE_C_COMPILER}
      ${Python3_EXECUTABLE})
  set_tests_properties(install.consumers PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
