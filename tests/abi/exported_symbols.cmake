# Only the two families leave the shared library: every other symbol of ours
# is hidden.  Run as: cmake -DNM=nm -DLIBRARY=librimla.so -P exported_symbols.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
set(expected
  PORDU_CreateLine PORDU_FreeID PORDU_GetErrorNo PORDU_GetFieldAsString
  PORDU_GetFieldCount PORDU_GetID PORDU_SetDelimiter PORDU_SetEscape
  PORDU_SetOption PORDU_SetQuot
  RIMLA_FreeID RIMLA_GetErrorNo RIMLA_GetID RIMLA_Init RIMLA_Write
  RIMLA_Write2 RIMLA_Write3 RIMLA_WriteHex RIMLA_WriteHexVB RIMLA_WriteVB
  RIMLA_WriteVB2 RIMLA_WriteVB3)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "dynamic symbols differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
message(STATUS "exactly the 22 exported functions are visible")
