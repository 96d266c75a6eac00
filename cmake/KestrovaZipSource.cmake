# Run by cpack after it made the Windows ZIPs (CPACK_POST_BUILD_SCRIPTS):
# FFmpeg's source package, the files that scripts/build-ffmpeg-win32.sh's
# apt-get source fetched and the DLLs were built from (.dsc, .orig.tar.xz,
# .debian.tar.xz), in a ZIP of its own beside the others, as the LGPL asks
# of whoever ships FFmpeg's DLLs.
if(NOT CPACK_KESTROVA_FFMPEG_SOURCE_PACKAGE)
  return()
endif()
set(work ${CPACK_TOPLEVEL_DIRECTORY}/kestrova-ffmpeg-source)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
set(names "")
foreach(f IN LISTS CPACK_KESTROVA_FFMPEG_SOURCE_PACKAGE)
  get_filename_component(name ${f} NAME)
  file(COPY ${f} DESTINATION ${work})
  list(APPEND names ${name})
endforeach()
file(REMOVE ${CPACK_KESTROVA_FFMPEG_SOURCE_ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${CPACK_KESTROVA_FFMPEG_SOURCE_ZIP} --format=zip ${names}
                WORKING_DIRECTORY ${work} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not make ${CPACK_KESTROVA_FFMPEG_SOURCE_ZIP}")
endif()
file(REMOVE_RECURSE ${work})
message(STATUS "FFmpeg's source package: ${CPACK_KESTROVA_FFMPEG_SOURCE_ZIP}")
