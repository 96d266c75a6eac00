# FFmpeg's libavcodec and libavutil for the companions (and libswscale for
# Lumacorde's format conversion), through pkg-config:
# the system's, or, when KESTROVA_FFMPEG_PREFIX names one, the installed
# tree of scripts/build-ffmpeg-win32.sh (a cross build's FFmpeg). With a
# prefix, its DLLs are copied beside the programs (kestrova_ffmpeg_dlls);
# cmake/KestrovaInstall.cmake installs them.
set(KESTROVA_FFMPEG_PREFIX "" CACHE PATH "FFmpeg installed for this build's target (empty: the system's)")

if(KESTROVA_FFMPEG_PREFIX)
  if(NOT EXISTS ${KESTROVA_FFMPEG_PREFIX}/lib/pkgconfig/libavcodec.pc)
    message(FATAL_ERROR "${KESTROVA_FFMPEG_PREFIX} holds no FFmpeg (KESTROVA_FFMPEG_PREFIX); "
                        "scripts/build-ffmpeg-win32.sh builds it there")
  endif()
  # Only the prefix's .pc files; its libraries lie outside the cross
  # compiler's root, so the prefix becomes one more root to find them in.
  set(ENV{PKG_CONFIG_LIBDIR} ${KESTROVA_FFMPEG_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  list(APPEND CMAKE_FIND_ROOT_PATH ${KESTROVA_FFMPEG_PREFIX})
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(FFMPEG_SWSCALE REQUIRED IMPORTED_TARGET libswscale)

add_custom_target(kestrova_ffmpeg_dlls)
if(KESTROVA_FFMPEG_PREFIX AND WIN32)
  file(GLOB kestrova_ffmpeg_dll_files ${KESTROVA_FFMPEG_PREFIX}/bin/*.dll)
  if(NOT kestrova_ffmpeg_dll_files)
    message(FATAL_ERROR "no DLLs in ${KESTROVA_FFMPEG_PREFIX}/bin")
  endif()
  # The build notice (version, licence, configure line) travels with them.
  file(GLOB kestrova_ffmpeg_notice ${KESTROVA_FFMPEG_PREFIX}/FFMPEG-BUILD.txt)
  add_custom_command(TARGET kestrova_ffmpeg_dlls POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${kestrova_ffmpeg_dll_files} ${kestrova_ffmpeg_notice}
            ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    COMMENT "FFmpeg's DLLs beside the programs")
endif()
