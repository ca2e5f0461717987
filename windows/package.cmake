# package.cmake -- build/windows/rimla-<version>-win32.zip, what a Windows
# developer unpacks: the stripped DLLs and rimla.exe, both import libraries,
# the header, the Visual Basic declarations, README.txt and rimla-ship.cmd
# (rimla.exe ship as a scheduled task runs it).  Flat, so that
# the folder it is unpacked into is at once the program's folder.
set(RIMLA_PACKAGE_ZIP ${CMAKE_BINARY_DIR}/rimla-${PROJECT_VERSION}-win32.zip)
set(stage ${CMAKE_BINARY_DIR}/package)
# README.txt with Windows line ends, so that Notepad of any age shows its
# lines, and the kit's version in its title.
set(readme ${CMAKE_BINARY_DIR}/README-win32.txt)
configure_file(${PROJECT_SOURCE_DIR}/windows/README-win32.txt ${readme} @ONLY NEWLINE_STYLE CRLF)
find_program(RIMLA_ZIP zip REQUIRED)
add_custom_command(OUTPUT ${RIMLA_PACKAGE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${RIMLA_PACKAGE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
  COMMAND ${CMAKE_STRIP} -o ${stage}/Rimla.dll $<TARGET_FILE:rimla>
  COMMAND ${CMAKE_STRIP} -o ${stage}/RimlaReader.dll $<TARGET_FILE:rimla_reader>
  COMMAND ${CMAKE_STRIP} -o ${stage}/rimla.exe $<TARGET_FILE:rimla_tool>
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE_DIR:rimla>/Rimla.lib
          $<TARGET_LINKER_FILE:rimla> ${PROJECT_SOURCE_DIR}/include/rimla.h
          ${PROJECT_SOURCE_DIR}/windows/Rimla.bas ${PROJECT_SOURCE_DIR}/windows/rimla-ship.cmd ${stage}
  COMMAND ${CMAKE_COMMAND} -E copy ${readme} ${stage}/README.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${RIMLA_ZIP} -q -X -D ${RIMLA_PACKAGE_ZIP}
          Rimla.dll RimlaReader.dll rimla.exe Rimla.lib libRimla.dll.a rimla.h Rimla.bas
          README.txt rimla-ship.cmd
  DEPENDS rimla rimla_reader rimla_tool ${PROJECT_SOURCE_DIR}/include/rimla.h
          ${PROJECT_SOURCE_DIR}/windows/Rimla.bas ${readme}
          ${PROJECT_SOURCE_DIR}/windows/rimla-ship.cmd
  COMMENT "Windows kit: rimla-${PROJECT_VERSION}-win32.zip"
  VERBATIM)
add_custom_target(windows_package ALL DEPENDS ${RIMLA_PACKAGE_ZIP})
