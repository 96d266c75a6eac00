# Cross build for 64-bit Windows with Debian's mingw-w64 x86-64 compilers
# (g++-mingw-w64-x86-64). As for 32-bit, the -posix variants are chosen by
# name (GCC 12's win32 thread model has no std::thread or std::mutex), and
# the C, C++ and thread runtimes are linked statically, so no MinGW DLL
# travels with ours. The x64 calling convention keeps the stack aligned to 16
# bytes, so unlike 32-bit no realignment is asked for.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTROVA_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KESTROVA_MINGW_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KESTROVA_MINGW_PREFIX}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KESTROVA_MINGW_PREFIX}-windres)
find_program(CMAKE_OBJDUMP NAMES ${KESTROVA_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTROVA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C, C++ and thread runtimes for every DLL and program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and gtest_discover_tests run the programs under Wine's 64-bit loader
# (Debian's wine64 package; the wine wrapper would pick the 32-bit one when
# wine32 is installed too), in a 64-bit prefix (WINEARCH=win64, made by
# test.sh). The test lists are read when ctest runs, so building needs no Wine.
find_program(KESTROVA_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KESTROVA_WINE NAMES wine64)
if(KESTROVA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVA_WINE})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
