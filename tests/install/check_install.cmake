# Installs the build into a scratch prefix and builds a client against it.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/kestrova/kestrova.h lib/libKestrova.so lib/libbrantel.so lib/cmake/Kestrova/KestrovaConfig.cmake
          lib/pkgconfig/kestrova.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The installed module carries no run path of its own.
find_program(READELF readelf)
if(READELF)
  run(${READELF} -d ${prefix}/lib/libKestrova.so)
  if(last_output MATCHES "RPATH|RUNPATH")
    message(FATAL_ERROR "the installed module has a run path:\n${last_output}")
  endif()
  if(NOT last_output MATCHES "NEEDED[^\n]*libbrantel.so")
    message(FATAL_ERROR "the module does not name libbrantel.so:\n${last_output}")
  endif()
endif()

# The README's C example, exactly as it stands there.
file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCH "```c\n(.*)\n```" found "${readme}")
if(NOT found)
  message(FATAL_ERROR "README.md has no C example")
endif()
string(REGEX REPLACE "```c\n" "" example "${found}")
string(REGEX REPLACE "\n```.*" "\n" example "${example}")
file(WRITE ${WORK_DIR}/client.c "${example}")

# 1. Plain compiler line.
# A prefix outside the system's folders: the linker finds the module's own
# dependency there through LD_LIBRARY_PATH, as the loader does at run time.
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror -I${prefix}/include ${WORK_DIR}/client.c
    -L${prefix}/lib -lKestrova -o ${WORK_DIR}/client)
run(${WORK_DIR}/client)

# 2. pkg-config.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG} --cflags --libs kestrova)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} -std=c11 -Wall -Werror ${WORK_DIR}/client.c ${flags} -o ${WORK_DIR}/client-pc)
endif()

# 3. find_package(Kestrova).
file(WRITE ${WORK_DIR}/consumer/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(Kestrova REQUIRED)
add_executable(client ${WORK_DIR}/client.c)
target_link_libraries(client PRIVATE Kestrova::Kestrova)
")
run(${CMAKE_COMMAND} -S ${WORK_DIR}/consumer -B ${WORK_DIR}/consumer/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer/build)
run(${WORK_DIR}/consumer/build/client)
