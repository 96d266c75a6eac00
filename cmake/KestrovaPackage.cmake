# What ships, and the packages made of it (cpack --preset <name>):
#  - the version in kestrova.h, checked against the project's;
#  - on Windows: a version resource in each of our DLLs; stripped copies of
#    the DLLs that ship (ours and FFmpeg's) with their debug files apart
#    (ship/bin, ship/debug); the MSVC import library Kestrova.lib (ship/lib);
#    FFmpeg's licence and source notice (ship/doc). A ZIP of bin/, include/,
#    lib/ and share/doc/kestrova/, and a second one of the debug files.
#  - elsewhere: Debian packages of the install tree under /usr, one per
#    install component (runtime, development, tools, python), their debug
#    information in -dbgsym packages.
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
set(CPACK_PACKAGE_CONTACT "Kestrova <packages@kestrova.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES OFF)

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Camera audio/video packet decoder module")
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
    # FFmpeg's source package itself goes beside the ZIP (cpack's post-build
    # step: <ZIP name>-ffmpeg-source.zip).
    file(GLOB KESTROVA_FFMPEG_SOURCE_PACKAGE ${ffmpeg_cache}/source/ffmpeg_*)
  endif()

  # The notices of what every DLL links statically: the MinGW-w64 runtime
  # and winpthreads (Debian's record of their licences).
  set(mingw_notices /usr/share/doc/mingw-w64-common/copyright)
  if(NOT EXISTS ${mingw_notices})
    message(FATAL_ERROR "${mingw_notices} is missing (Debian package mingw-w64-common): the ZIP ships it")
  endif()
  configure_file(${mingw_notices} ${KESTROVA_SHIP_DIR}/doc/MINGW-W64-NOTICES.txt COPYONLY)
  list(APPEND KESTROVA_SHIP_DOCS ${KESTROVA_SHIP_DIR}/doc/MINGW-W64-NOTICES.txt
       ${PROJECT_SOURCE_DIR}/docs/companions.md)

  # The ZIP's own README, CMake package and pkg-config file.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KESTROVA_PACKAGE_ARCH "64-bit Windows, x64")
    set(KESTROVA_PACKAGE_BITS 64)
    set(KESTROVA_PACKAGE_VS_PLATFORM x64)
  else()
    set(KESTROVA_PACKAGE_ARCH "32-bit Windows, x86")
    set(KESTROVA_PACKAGE_BITS 32)
    set(KESTROVA_PACKAGE_VS_PLATFORM "Win32 (x86)")
  endif()
  set(windows_templates ${PROJECT_SOURCE_DIR}/cmake/templates/windows)
  configure_file(${windows_templates}/README.md.in ${KESTROVA_SHIP_DIR}/README.md @ONLY)
  configure_file(${windows_templates}/KestrovaConfig.cmake.in ${KESTROVA_SHIP_DIR}/cmake/KestrovaConfig.cmake @ONLY)
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${KESTROVA_SHIP_DIR}/cmake/KestrovaConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  configure_file(${windows_templates}/kestrova.pc.in ${KESTROVA_SHIP_DIR}/pkgconfig/kestrova.pc @ONLY)

  add_custom_target(kestrova_ship ALL DEPENDS ${kestrova_ship_outputs})

  # ---- the ZIPs ----
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Kestrova-${PROJECT_VERSION}-${KESTROVA_PACKAGE_SUFFIX})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL runtime development documentation debug)
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/kestrova)
    list(APPEND CPACK_COMPONENTS_ALL python)
  endif()
  set(CPACK_ARCHIVE_SHIP_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-debug)
  # No top folder in either: both unpack into the same folder, and the debug
  # files land beside their DLLs, where gdb looks for them.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/KestrovaZipSource.cmake)
  set(CPACK_KESTROVA_FFMPEG_SOURCE_PACKAGE ${KESTROVA_FFMPEG_SOURCE_PACKAGE})
  set(CPACK_KESTROVA_FFMPEG_SOURCE_ZIP ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}-ffmpeg-source.zip)
else()
  # ---- Debian packages, split by role (docs/packaging.md) ----
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(kestrova_deb_arch amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(kestrova_deb_arch arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    set(kestrova_deb_arch i386)
  else()
    set(kestrova_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(runtime_package libkestrova${PROJECT_VERSION_MAJOR})
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tools)
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/kestrova)
    list(APPEND CPACK_COMPONENTS_ALL python)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${kestrova_deb_arch})
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestrova.invalid/")
  # The dependencies (FFmpeg's libraries, the C and C++ runtimes) from
  # dpkg-shlibdeps; our own libraries are found in the build tree (the
  # packages name each other by version themselves).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  # A shlibs file for the libraries with a SONAME (the run-time package's).
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The debug information apart: a -dbgsym package of build-id files for
  # each package with programs or libraries.
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_package})
  string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "Camera audio/video packet decoder module\n"
      "The Kestrova module (libKestrova.so.1) decodes the packets of a camera's\n"
      "audio/video stream into planar YUV 4:2:0 pictures and an audio block,\n"
      "deinterlacing field-coded video. This package holds the module, its\n"
      "logging library and its companion libraries for H.264 (on FFmpeg's\n"
      "libavcodec) and audio.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkestrova-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${runtime_package} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DEBUGINFO_PACKAGE OFF)
  string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
      "Camera audio/video packet decoder module (development files)\n"
      "The client header of the Kestrova module (kestrova/kestrova.h), the\n"
      "link to the library, a CMake package (find_package(Kestrova)) and a\n"
      "pkg-config file (kestrova).")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kestrova-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${runtime_package} (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
      "Camera stream tools on the Kestrova module\n"
      "kestrova-pack turns recordings and live cameras into Kestrova stream\n"
      "files, kestrova-decode decodes them through the module into Y4M,\n"
      "Matroska, WAV and logs, kestrova-compare compares decodings and\n"
      "kestrova-deint runs the deinterlacer on Y4M pictures.")

  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kestrova)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PYTHON_DEBUGINFO_PACKAGE OFF)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, python3-numpy, ${runtime_package} (>= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
      "Camera stream pictures as numpy arrays through the Kestrova module\n"
      "The Python package kestrova decodes Kestrova stream files, live\n"
      "recordings and a client's own packets into numpy pictures, with the\n"
      "packets' audio and user data.")

  if(CMAKE_OBJCOPY)
    set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
  endif()
  if(CMAKE_READELF)
    set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
  endif()
  # A cross build's package: dpkg-shlibdeps resolves the target's libraries.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/KestrovaCPackOptions.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} ${kestrova_deb_arch})\n")
  # What CPack cannot say itself, mended in the packages it made: the
  # Multi-Arch fields, ldconfig through a trigger, the -dbgsym packages'
  # md5sums, copyright and changelog.
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/KestrovaDebFinish.cmake)
  set(CPACK_KESTROVA_DEB_MULTIARCH "${runtime_package}=same;libkestrova-dev=same;kestrova-tools=foreign;python3-kestrova=foreign")
endif()

include(CPack)

if(WIN32)
  cpack_add_component_group(ship)
  cpack_add_component_group(debug)
  cpack_add_component(runtime GROUP ship)
  cpack_add_component(development GROUP ship)
  cpack_add_component(documentation GROUP ship)
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/kestrova)
    cpack_add_component(python GROUP ship)
  endif()
  cpack_add_component(debug GROUP debug)
endif()
