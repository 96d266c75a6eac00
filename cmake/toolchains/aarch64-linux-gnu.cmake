# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu,
# against Debian's own arm64 libraries installed through multiarch
# (dpkg --add-architecture arm64; libavcodec-dev:arm64 and the others put
# their files under /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu,
# beside the amd64 ones).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KESTROVA_CROSS_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${KESTROVA_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KESTROVA_CROSS_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${KESTROVA_CROSS_TRIPLE}-objdump)
find_program(CMAKE_READELF NAMES ${KESTROVA_CROSS_TRIPLE}-readelf)

# The cross compiler's own root, then the multiarch one: CMake's library
# architecture (aarch64-linux-gnu, from the compiler) steers find_library to
# /usr/lib/aarch64-linux-gnu, never to the host's /usr/lib/x86_64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTROVA_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the arm64 .pc files only (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KESTROVA_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest and gtest_discover_tests run the programs through qemu-user; the
# programs that tests start themselves go through a wrapper of the same
# command (kestrova_runnable, cmake/KestrovaEmulator.cmake). The programs
# find their loader, C and C++ runtimes and FFmpeg where multiarch put them
# (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu: libc6:arm64 and
# libstdc++6:arm64 come with the arm64 FFmpeg). No -L /usr/aarch64-linux-gnu:
# that root's loader with the multiarch C library (two builds of one glibc
# version) hangs every threaded program at its exit.
find_program(KESTROVA_QEMU NAMES qemu-${CMAKE_SYSTEM_PROCESSOR} qemu-${CMAKE_SYSTEM_PROCESSOR}-static)
if(KESTROVA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVA_QEMU})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
