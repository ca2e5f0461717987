# The public header from plain C, and the shared library's dynamic symbols.
# (The Windows host program covers the DLL's side.)

# The formatting writers are checked like printf, by this build's compilers
# (on Windows the cross compilers, which need no Wine for it).
foreach(language C CXX)
  add_test(NAME abi.format_checked.${language}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/format_check.sh ${CMAKE_${language}_COMPILER}
            ${PROJECT_SOURCE_DIR}/include ${language})
endforeach()

if(WIN32)
  return()
endif()

add_executable(c_header_test ${CMAKE_CURRENT_LIST_DIR}/c_header_test.c)
set_target_properties(c_header_test PROPERTIES C_STANDARD 90 C_EXTENSIONS OFF)
target_compile_options(c_header_test PRIVATE -Wall -Wextra -pedantic -Werror)
target_link_libraries(c_header_test PRIVATE rimla)
add_test(NAME abi.c_header
  COMMAND ${RIMLA_NEEDS_PRIVATE_SHM} $<TARGET_FILE:c_header_test> ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(abi.c_header PROPERTIES SKIP_RETURN_CODE 77)

find_program(NM_PROGRAM nm REQUIRED)
add_test(NAME abi.exported_symbols
  COMMAND ${CMAKE_COMMAND} -DNM=${NM_PROGRAM} -DLIBRARY=$<TARGET_FILE:rimla>
          -P ${CMAKE_CURRENT_LIST_DIR}/exported_symbols.cmake)
