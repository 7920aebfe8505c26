# Cross-builds for Windows x86-64 with Debian's MinGW-w64 (posix thread
# model: std::thread and std::mutex work). Programs run under Wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DCMAKE_FIND_ROOT_PATH=<folder of the cross-built libraries>
#
# scripts/windows.sh does all of this. CMAKE_FIND_ROOT_PATH is appended to,
# never set here, so that a folder given with -D is searched too.
#
# VL_MINGW_SHARED_RUNTIME=ON (a -D or the environment) links libgcc and
# libstdc++ as DLLs; the default links every program statically, so that a
# program runs from any folder without MinGW's DLLs beside it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# try_compile projects see the same choice.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VL_MINGW_SHARED_RUNTIME)
if(NOT DEFINED VL_MINGW_SHARED_RUNTIME AND DEFINED ENV{VL_MINGW_SHARED_RUNTIME})
  set(VL_MINGW_SHARED_RUNTIME $ENV{VL_MINGW_SHARED_RUNTIME})
endif()
if(NOT VL_MINGW_SHARED_RUNTIME)
  # -static also takes winpthread; Windows' own libraries stay import
  # libraries, so only system DLLs are imported.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
endif()

# Tests run through Wine. VL_MINGW_NO_WINE=1 in the environment leaves the
# emulator out: third-party builds must not start a wineserver outside the
# tests' network namespace (and their checks do not need one).
if(NOT "$ENV{VL_MINGW_NO_WINE}" STREQUAL "1")
  find_program(VL_WINE wine)
  if(VL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VL_WINE})
  endif()
endif()
