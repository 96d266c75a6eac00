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
set(libdir ${prefix}/${LIBDIR})
foreach(f include/kestrova/kestrova.h ${LIBDIR}/libKestrova.so ${LIBDIR}/libKestrova.so.1 ${LIBDIR}/libbrantel.so.1
          ${LIBDIR}/kestrova/libLumacorde.so ${LIBDIR}/kestrova/libTonivale.so
          ${LIBDIR}/cmake/Kestrova/KestrovaConfig.cmake ${LIBDIR}/pkgconfig/kestrova.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The client header alone: no companion's header beside it.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT headers STREQUAL "kestrova/kestrova.h")
  message(FATAL_ERROR "include/ holds [${headers}], not just kestrova/kestrova.h")
endif()

# The installed module: the versioned SONAME, the logging library by its
# SONAME, and a run path to its private folder of companions only (their
# plain-name loads go through the system's search order, which includes
# it, then beside the module).
find_program(READELF readelf)
if(READELF)
  run(${READELF} -d ${libdir}/libKestrova.so.1)
  if(NOT last_output MATCHES "RUNPATH[^\n]*\\[\\$ORIGIN/kestrova\\]" OR last_output MATCHES "\\(RPATH\\)")
    message(FATAL_ERROR "the installed module's run path is not $ORIGIN/kestrova alone:\n${last_output}")
  endif()
  if(NOT last_output MATCHES "SONAME[^\n]*\\[libKestrova\\.so\\.1\\]")
    message(FATAL_ERROR "the module's SONAME is not libKestrova.so.1:\n${last_output}")
  endif()
  if(NOT last_output MATCHES "NEEDED[^\n]*\\[libbrantel\\.so\\.1\\]")
    message(FATAL_ERROR "the module does not name libbrantel.so.1:\n${last_output}")
  endif()
endif()

# Nothing a client builds with injects a run path or linker switches into it.
file(GLOB cmake_files ${libdir}/cmake/Kestrova/*.cmake)
foreach(f ${libdir}/pkgconfig/kestrova.pc ${cmake_files})
  file(READ ${f} text)
  if(text MATCHES "rpath|as-needed")
    message(FATAL_ERROR "${f} gives clients linker switches:\n${text}")
  endif()
endforeach()

# The README's C example, exactly as it stands there.
file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCH "```c\n(.*)\n```" found "${readme}")
if(NOT found)
  message(FATAL_ERROR "README.md has no C example")
endif()
string(REGEX REPLACE "```c\n" "" example "${found}")
string(REGEX REPLACE "\n```.*" "\n" example "${example}")
file(WRITE ${WORK_DIR}/client.c "${example}")

# Everything below runs as a user's shell would, without LD_LIBRARY_PATH.
set(noenv ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)

# 1. The README's commands: pkg-config against the installed prefix (the
#    client built and run with the prefix's library folder on
#    LD_LIBRARY_PATH, as for any library outside the system's folders) and against the build tree
#    (whose flags give the client a run path).
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is needed")
endif()
foreach(pcdir ${libdir}/pkgconfig ${BUILD_DIR}/pkgconfig)
  run(${noenv} PKG_CONFIG_PATH=${pcdir} ${PKG_CONFIG} --cflags --libs kestrova)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  if(pcdir STREQUAL "${BUILD_DIR}/pkgconfig")
    set(env ${noenv})
  else()
    set(env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir})
  endif()
  run(${env} ${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${WORK_DIR}/client.c ${flags} -o ${WORK_DIR}/client-pc)
  run(${env} ${WORK_DIR}/client-pc)
endforeach()

# 2. find_package(Kestrova), against the installed prefix and against the
#    build tree.
file(WRITE ${WORK_DIR}/consumer/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(Kestrova 1 REQUIRED)
add_executable(client ${WORK_DIR}/client.c)
target_link_libraries(client PRIVATE Kestrova::Kestrova)
")
foreach(where IN ITEMS ${prefix} ${BUILD_DIR})
  file(REMOVE_RECURSE ${WORK_DIR}/consumer/build)
  run(${CMAKE_COMMAND} -S ${WORK_DIR}/consumer -B ${WORK_DIR}/consumer/build -DCMAKE_PREFIX_PATH=${where}
      -DCMAKE_C_COMPILER=${C_COMPILER})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer/build)
  run(${noenv} ${WORK_DIR}/consumer/build/client)
endforeach()

# 3. The installed tools run where they are: a run path to the library folder.
foreach(tool kestrova-pack kestrova-decode kestrova-deint)
  if(NOT EXISTS ${prefix}/bin/${tool})
    message(FATAL_ERROR "not installed: bin/${tool}")
  endif()
  if(READELF)
    run(${READELF} -d ${prefix}/bin/${tool})
    if(NOT last_output MATCHES "R(UN)?PATH[^\n]*\\[\\$ORIGIN/../${LIBDIR}\\]")
      message(FATAL_ERROR "bin/${tool} has no run path to ../${LIBDIR} alone:\n${last_output}")
    endif()
  endif()
  run(${noenv} ${prefix}/bin/${tool} --version)
endforeach()
find_program(FFMPEG ffmpeg)
if(FFMPEG)
  run(${FFMPEG} -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=1
      -f lavfi -i sine=sample_rate=8000:duration=1 -c:v libx264 -c:a aac ${WORK_DIR}/clip.mp4)
  run(${noenv} ${prefix}/bin/kestrova-pack ${WORK_DIR}/clip.mp4 -o ${WORK_DIR}/clip.kst)
  run(${noenv} BRANTEL_LOG_FILE=${WORK_DIR}/module.log ${prefix}/bin/kestrova-decode ${WORK_DIR}/clip.kst
      -o ${WORK_DIR}/clip.y4m --wav ${WORK_DIR}/clip.wav)
  if(NOT last_output STREQUAL "" OR NOT EXISTS ${WORK_DIR}/clip.y4m)
    message(FATAL_ERROR "the installed kestrova-decode wrote no pictures")
  endif()
  file(SIZE ${WORK_DIR}/clip.y4m y4m_size)
  if(y4m_size LESS 950000)
    message(FATAL_ERROR "the installed kestrova-decode wrote ${y4m_size} bytes of pictures, not 25 frames")
  endif()
else()
  message(STATUS "ffmpeg not found: the installed tools are not run on a stream")
endif()
