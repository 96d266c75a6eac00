# GoogleTest: Debian's packaged libraries (find_package), or, when
# KESTROVA_GTEST_SOURCE_DIR names a GoogleTest source tree, built here with
# this build's own flags. Debian ships the libraries for amd64 only, so a
# 32-bit (-m32) build uses the sources that the googletest package installs
# under /usr/src/googletest.
set(KESTROVA_GTEST_SOURCE_DIR "" CACHE PATH "GoogleTest sources to build instead of find_package(GTest)")
set(kestrova_gtest_sources ${KESTROVA_GTEST_SOURCE_DIR})
if(NOT kestrova_gtest_sources AND CMAKE_SIZEOF_VOID_P EQUAL 4 AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(kestrova_gtest_sources /usr/src/googletest)
endif()

if(kestrova_gtest_sources)
  if(NOT EXISTS ${kestrova_gtest_sources}/CMakeLists.txt)
    message(FATAL_ERROR "${kestrova_gtest_sources} holds no GoogleTest sources (KESTROVA_GTEST_SOURCE_DIR)")
  endif()
  message(STATUS "GoogleTest: built from ${kestrova_gtest_sources}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${kestrova_gtest_sources} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(TARGET ${lib} AND NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
