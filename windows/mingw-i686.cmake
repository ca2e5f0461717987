# Cross build of the 32-bit Windows DLL with mingw-w64 (Debian's
# g++-mingw-w64-i686).  Use: cmake --preset windows, or
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=windows/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(RIMLA_MINGW_PREFIX i686-w64-mingw32)
# The posix thread model gives test programs std::thread; everything is
# linked statically, so no program and not the DLL needs libwinpthread-1.dll.
find_program(CMAKE_C_COMPILER NAMES ${RIMLA_MINGW_PREFIX}-gcc-posix ${RIMLA_MINGW_PREFIX}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${RIMLA_MINGW_PREFIX}-g++-posix ${RIMLA_MINGW_PREFIX}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${RIMLA_MINGW_PREFIX}-windres)
find_program(CMAKE_DLLTOOL NAMES ${RIMLA_MINGW_PREFIX}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${RIMLA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their C++ runtime, so Wine needs no mingw DLLs to run them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
