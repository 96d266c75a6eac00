# What ships, and the packages made of it (cpack --preset <name>):
#  - the version in kestrova.h, checked against the project's;
#  - on Windows: a version resource in each of our DLLs; stripped copies of
#    the DLLs that ship (ours and FFmpeg's) with their debug files apart
#    (ship/bin, ship/debug); the MSVC import library Kestrova.lib (ship/lib);
#    FFmpeg's licence and source notice (ship/doc). A ZIP of bin/, include/,
#    lib/ and share/doc/kestrova/, and a second one of the debug files.
#  - elsewhere: a Debian package of the install tree under /usr, its debug
#    information in a -dbgsym package.
# Everything keyed on the target (pointer width, processor), so that another
# Windows or Linux target needs only its configure and package presets.

# ---- the version ----
file(STRINGS ${PROJECT_SOURCE_DIR}/include/kestrova/kestrova.h kestrova_version_lines
     REGEX "^#define KESTROVA_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "KESTROVA_VERSION_${part} +([0-9]+)" found "${kestrova_version_lines}")
  if(NOT found OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "include/kestrova/kestrova.h: KESTROVA_VERSION_${part} is not ${PROJECT_VERSION_${part}}, "
                        "the project's (CMakeLists.txt: project(... VERSION ${PROJECT_VERSION}))")
  endif()
endforeach()
if(NOT kestrova_version_lines MATCHES "KESTROVA_VERSION_STRING +\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "include/kestrova/kestrova.h: KESTROVA_VERSION_STRING is not \"${PROJECT_VERSION}\"")
endif()

set(KESTROVA_COMPANY "Kestrova")
set(KESTROVA_COPYRIGHT "Copyright (C) 2026 Kestrova")

set(CPACK_PACKAGE_NAME Kestrova)
set(CPACK_PACKAGE_VENDOR ${KESTROVA_COMPANY})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Camera audio/video packet decoder module")
set(CPACK_PACKAGE_CONTACT "Kestrova <packages@kestrova.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES OFF)

if(WIN32)
  # ---- Windows: the target's names ----
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KESTROVA_PACKAGE_SUFFIX win64)
    set(kestrova_dlltool_machine i386:x86-64)
  else()
    set(KESTROVA_PACKAGE_SUFFIX win32)
    set(kestrova_dlltool_machine i386)
  endif()

  # ---- version resources ----
  function(kestrova_version_resource target description)
    if(NOT TARGET ${target})
      return()
    endif()
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    set(KESTROVA_RC_NAME ${name})
    set(KESTROVA_RC_FILE ${name}.dll)
    set(KESTROVA_RC_DESCRIPTION ${description})
    set(rc ${PROJECT_BINARY_DIR}/resources/${name}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
  endfunction()
  kestrova_version_resource(Kestrova "Kestrova camera stream decoder module")
  kestrova_version_resource(brantel "Kestrova logging library")
  kestrova_version_resource(lumacorde "Kestrova H.264 decoder library (on FFmpeg's libavcodec)")
  kestrova_version_resource(tonivale "Kestrova audio codec library")

  # ---- stripped DLLs, their debug files, the MSVC import library ----
  find_program(KESTROVA_OBJCOPY NAMES ${CMAKE_OBJCOPY} REQUIRED)
  find_program(KESTROVA_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
  if(NOT KESTROVA_LLVM_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool (Debian package llvm-14) makes the MSVC import library Kestrova.lib")
  endif()
  set(KESTROVA_SHIP_DIR ${PROJECT_BINARY_DIR}/ship)
  set(kestrova_ship_outputs "")
  set(KESTROVA_SHIP_DLLS "")
  set(KESTROVA_SHIP_DEBUG_FILES "")
  foreach(target IN ITEMS Kestrova brantel lumacorde tonivale)
    if(TARGET ${target})
      get_target_property(name ${target} OUTPUT_NAME)
      if(NOT name)
        set(name ${target})
      endif()
      list(APPEND kestrova_ship_inputs "$<TARGET_FILE:${target}>|${name}.dll|${target}")
    endif()
  endforeach()
  foreach(dll IN LISTS kestrova_ffmpeg_dll_files)
    get_filename_component(name ${dll} NAME)
    list(APPEND kestrova_ship_inputs "${dll}|${name}|")
  endforeach()
  foreach(input IN LISTS kestrova_ship_inputs)
    string(REPLACE "|" ";" input "${input}")
    list(GET input 0 from)
    list(GET input 1 name)
    list(GET input 2 target)
    set(stripped ${KESTROVA_SHIP_DIR}/bin/${name})
    if(target)
      set(debug ${KESTROVA_SHIP_DIR}/debug/${name}.debug)
      add_custom_command(OUTPUT ${stripped} ${debug}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTROVA_SHIP_DIR}/bin ${KESTROVA_SHIP_DIR}/debug
        COMMAND ${KESTROVA_OBJCOPY} --only-keep-debug ${from} ${debug}
        COMMAND ${KESTROVA_OBJCOPY} --strip-all --add-gnu-debuglink=${debug} ${from} ${stripped}
        DEPENDS ${from} ${target}
        COMMENT "${name}: stripped, debug file apart"
        VERBATIM)
      list(APPEND kestrova_ship_outputs ${debug})
      list(APPEND KESTROVA_SHIP_DEBUG_FILES ${debug})
    else()
      # FFmpeg's DLLs are built without debug information (--disable-debug):
      # stripped of their symbol tables, nothing to keep apart.
      add_custom_command(OUTPUT ${stripped}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTROVA_SHIP_DIR}/bin
        COMMAND ${KESTROVA_OBJCOPY} --strip-all ${from} ${stripped}
        DEPENDS ${from}
        COMMENT "${name}: stripped"
        VERBATIM)
    endif()
    list(APPEND kestrova_ship_outputs ${stripped})
    list(APPEND KESTROVA_SHIP_DLLS ${stripped})
  endforeach()
  # Kestrova.lib for Microsoft's linker, from the same definition file as the
  # DLL's export table (the C convention: the linker's names carry the
  # leading underscore, the DLL's do not).
  set(KESTROVA_MSVC_IMPORT_LIB ${KESTROVA_SHIP_DIR}/lib/Kestrova.lib)
  add_custom_command(OUTPUT ${KESTROVA_MSVC_IMPORT_LIB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTROVA_SHIP_DIR}/lib
    COMMAND ${KESTROVA_LLVM_DLLTOOL} -m ${kestrova_dlltool_machine} -d ${PROJECT_SOURCE_DIR}/src/Kestrova.def
            -l ${KESTROVA_MSVC_IMPORT_LIB}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/Kestrova.def
    COMMENT "Kestrova.lib (MSVC import library)"
    VERBATIM)
  list(APPEND kestrova_ship_outputs ${KESTROVA_MSVC_IMPORT_LIB})

  # FFmpeg's licence and where its source lies, from the build's cache: the
  # prefix's FFMPEG-BUILD.txt (version, configure line) and the source
  # package beside the prefix.
  set(KESTROVA_SHIP_DOCS "")
  if(KESTROVA_FFMPEG_PREFIX)
    get_filename_component(ffmpeg_cache ${KESTROVA_FFMPEG_PREFIX} DIRECTORY)
    file(GLOB ffmpeg_orig ${ffmpeg_cache}/source/ffmpeg_*.orig.tar.xz)
    file(GLOB ffmpeg_source_files RELATIVE ${ffmpeg_cache}/source ${ffmpeg_cache}/source/ffmpeg_*)
    if(NOT ffmpeg_orig OR NOT EXISTS ${KESTROVA_FFMPEG_PREFIX}/FFMPEG-BUILD.txt)
      message(FATAL_ERROR "${ffmpeg_cache} lacks FFmpeg's source package or FFMPEG-BUILD.txt: "
                          "scripts/build-ffmpeg-win32.sh makes both")
    endif()
    list(GET ffmpeg_orig 0 ffmpeg_orig)
    file(STRINGS ${KESTROVA_FFMPEG_PREFIX}/FFMPEG-BUILD.txt ffmpeg_build LIMIT_COUNT 1)
    string(REGEX MATCH "^FFmpeg ([^ ]+)" found "${ffmpeg_build}")
    set(KESTROVA_FFMPEG_VERSION ${CMAKE_MATCH_1})
    string(REGEX REPLACE "^[0-9]+:" "" KESTROVA_FFMPEG_VERSION_NO_EPOCH "${KESTROVA_FFMPEG_VERSION}")
    list(JOIN ffmpeg_source_files "\n  " KESTROVA_FFMPEG_SOURCE_FILES)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/ffmpeg-source.txt.in
                   ${KESTROVA_SHIP_DIR}/doc/FFMPEG-SOURCE.txt @ONLY)
    # The licence text as the source package carries it.
    set(lgpl ${KESTROVA_SHIP_DIR}/doc/FFMPEG-COPYING.LGPLv2.1)
    add_custom_command(OUTPUT ${lgpl}
      COMMAND ${CMAKE_COMMAND} -DARCHIVE=${ffmpeg_orig} -DMEMBER=COPYING.LGPLv2.1 -DOUTPUT=${lgpl}
              -P ${PROJECT_SOURCE_DIR}/cmake/KestrovaExtractMember.cmake
      DEPENDS ${ffmpeg_orig}
      COMMENT "FFmpeg's LGPL text from its source package"
      VERBATIM)
    list(APPEND kestrova_ship_outputs ${lgpl})
    list(APPEND KESTROVA_SHIP_DOCS ${lgpl} ${KESTROVA_SHIP_DIR}/doc/FFMPEG-SOURCE.txt
         ${KESTROVA_FFMPEG_PREFIX}/FFMPEG-BUILD.txt)
  endif()

  add_custom_target(kestrova_ship ALL DEPENDS ${kestrova_ship_outputs})

  # ---- the ZIPs ----
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Kestrova-${PROJECT_VERSION}-${KESTROVA_PACKAGE_SUFFIX})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL runtime development documentation debug)
  set(CPACK_ARCHIVE_SHIP_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-debug)
  # No top folder in either: both unpack into the same folder, and the debug
  # files land beside their DLLs, where gdb looks for them.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  # ---- Debian package ----
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(kestrova_deb_arch amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(kestrova_deb_arch arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    set(kestrova_deb_arch i386)
  else()
    set(kestrova_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME kestrova)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${kestrova_deb_arch})
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # (The summary is the first line; this is the rest.)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "The Kestrova module (libKestrova.so), its companion libraries for H.264 on FFmpeg's\n"
      "libavcodec and for audio, its logging library, the stream tools (kestrova-pack,\n"
      "kestrova-decode, kestrova-compare, kestrova-deint), the client header, a CMake\n"
      "package and a pkg-config file.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  # The dependencies (FFmpeg's libraries, the C and C++ runtimes) from
  # dpkg-shlibdeps; the package's own libraries are found in its lib folder.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
  # The debug information apart: a kestrova-dbgsym package of build-id files.
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  if(CMAKE_OBJCOPY)
    set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
  endif()
  if(CMAKE_READELF)
    set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
  endif()
  # A cross build's package: dpkg-shlibdeps resolves the target's libraries.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/KestrovaCPackOptions.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} ${kestrova_deb_arch})\n")
endif()

include(CPack)

if(WIN32)
  cpack_add_component_group(ship)
  cpack_add_component_group(debug)
  cpack_add_component(runtime GROUP ship)
  cpack_add_component(development GROUP ship)
  cpack_add_component(documentation GROUP ship)
  cpack_add_component(debug GROUP debug)
endif()
