# Cross build for 32-bit Windows with Debian's mingw-w64 i686 compilers
# (g++-mingw-w64-i686). The -posix variants are chosen by name: GCC 12's
# win32 thread model has no std::thread or std::mutex, which the logging
# library and the tests use. Their thread library (winpthreads) is linked
# statically with the C and C++ runtimes, so no MinGW DLL travels with ours.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KESTROVA_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KESTROVA_MINGW_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KESTROVA_MINGW_PREFIX}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KESTROVA_MINGW_PREFIX}-windres)
find_program(CMAKE_OBJDUMP NAMES ${KESTROVA_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTROVA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A Windows x86 caller guarantees a stack aligned to 4 bytes only (MSVC keeps
# no more), while GCC assumes 16: code with 16-byte aligned locals (the
# FXSAVE area of the SIMD probe, SSE spills) realigns its own frame instead.
set(CMAKE_C_FLAGS_INIT "-mincoming-stack-boundary=2")
set(CMAKE_CXX_FLAGS_INIT "-mincoming-stack-boundary=2")

# Static C, C++ and thread runtimes for every DLL and program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and gtest_discover_tests run the programs under Wine. The test lists
# are read when ctest runs, so building needs no Wine.
find_program(KESTROVA_WINE NAMES wine)
if(KESTROVA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVA_WINE})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
