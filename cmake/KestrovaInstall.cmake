# Install layout (docs/packaging.md). Everywhere: include/kestrova/kestrova.h
# (the client contract; it includes only the C library's headers).
# Linux, in components that are the Debian packages: runtime (libkestrova1:
# lib/<triplet>/libKestrova.so.1 and libbrantel.so.1, the companions in the
# private folder lib/<triplet>/kestrova/), development (libkestrova-dev: the
# header, the .so links, a CMake package, a pkg-config file), tools
# (kestrova-tools: bin/, manual pages, completion), python (python3-kestrova,
# when python/kestrova is in the tree); each with its copyright and changelog
# in share/doc/<package>/.
# Windows: what a client ships and links (the ZIP): README.md for its reader;
# bin/ the stripped DLLs, ours and FFmpeg's; lib/ the MinGW and the MSVC
# import library, the module definition file, a CMake package and a
# pkg-config file; python/kestrova when the tree has it; share/doc/kestrova/
# the licences and notices (FFmpeg's, MinGW-w64's), the companions page and
# the example client; the debug files apart (component debug, the second
# ZIP), FFmpeg's source package in a third. The tools install into bin/
# outside the ZIP.
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/KestrovaPackage.cmake)

set(KESTROVA_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrova)
install(FILES ${PROJECT_SOURCE_DIR}/include/kestrova/kestrova.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrova COMPONENT development)

if(WIN32)
  # The ZIP's own README at its top, for its reader (the tree's README and
  # docs/windows.md are about building).
  install(FILES ${KESTROVA_SHIP_DIR}/README.md DESTINATION . COMPONENT documentation)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${KESTROVA_SHIP_DOCS} DESTINATION ${KESTROVA_DOCDIR}
    COMPONENT documentation)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/windows-client/client.c
    DESTINATION ${KESTROVA_DOCDIR}/examples/windows-client COMPONENT documentation)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/templates/windows/example-CMakeLists.txt
    DESTINATION ${KESTROVA_DOCDIR}/examples/windows-client RENAME CMakeLists.txt COMPONENT documentation)
  install(FILES ${KESTROVA_SHIP_DIR}/cmake/KestrovaConfig.cmake ${KESTROVA_SHIP_DIR}/cmake/KestrovaConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrova COMPONENT development)
  install(FILES ${KESTROVA_SHIP_DIR}/pkgconfig/kestrova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/kestrova)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/kestrova DESTINATION python COMPONENT python
      PATTERN __pycache__ EXCLUDE PATTERN "*.py[co]" EXCLUDE)
  endif()
  install(FILES ${KESTROVA_SHIP_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${KESTROVA_SHIP_DEBUG_FILES} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT debug)
  install(FILES $<TARGET_LINKER_FILE:Kestrova> ${KESTROVA_MSVC_IMPORT_LIB} ${PROJECT_SOURCE_DIR}/src/Kestrova.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  return()
endif()

# ---- Linux ----
# The companions lie in a private folder, found by plain name through the
# module's run path ($ORIGIN/kestrova): the system's search order (with
# LD_LIBRARY_PATH first) still decides, and a companion put beside the
# module is still found there. The logging library is a dependency of the
# module's, beside it.
set(KESTROVA_COMPANION_DIR ${CMAKE_INSTALL_LIBDIR}/kestrova)
foreach(companion IN ITEMS lumacorde tonivale)
  if(TARGET ${companion})
    install(TARGETS ${companion} LIBRARY DESTINATION ${KESTROVA_COMPANION_DIR} COMPONENT runtime NAMELINK_SKIP)
  endif()
endforeach()

# The per-package documents: the DEP-5 copyright and the changelog
# (compressed as dpkg wants it, byte for byte the same on every
# architecture).
set(KESTROVA_DEB_PACKAGES libkestrova${PROJECT_VERSION_MAJOR} libkestrova-dev kestrova-tools)
set(KESTROVA_DEB_COMPONENTS runtime development tools)
set(KESTROVA_HAVE_PYTHON OFF)
if(EXISTS ${PROJECT_SOURCE_DIR}/python/kestrova)
  set(KESTROVA_HAVE_PYTHON ON)
  list(APPEND KESTROVA_DEB_PACKAGES python3-kestrova)
  list(APPEND KESTROVA_DEB_COMPONENTS python)
endif()
find_program(KESTROVA_GZIP gzip REQUIRED)
set(changelog_in ${PROJECT_SOURCE_DIR}/cmake/templates/changelog.in)
set(changelog ${PROJECT_BINARY_DIR}/debian/changelog)
configure_file(${changelog_in} ${changelog} @ONLY)
set(changelog_gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${KESTROVA_GZIP} -9nc ${changelog} > ${changelog_gz}
  DEPENDS ${changelog_in}
  COMMENT "changelog.gz"
  VERBATIM)
set(kestrova_doc_outputs ${changelog_gz})
foreach(package component IN ZIP_LISTS KESTROVA_DEB_PACKAGES KESTROVA_DEB_COMPONENTS)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/templates/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
  install(FILES ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkestrova-dev
  COMPONENT development)

# The manual pages, compressed at build time.
file(GLOB kestrova_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
foreach(page IN LISTS kestrova_man_pages)
  get_filename_component(name ${page} NAME)
  set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${KESTROVA_GZIP} -9nc ${page} > ${gz}
    DEPENDS ${page}
    COMMENT "${name}.gz"
    VERBATIM)
  list(APPEND kestrova_doc_outputs ${gz})
  if(TARGET kestrova-decode OR TARGET kestrova-deint)
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endforeach()
add_custom_target(kestrova_package_docs ALL DEPENDS ${kestrova_doc_outputs})

# The Python package: pure Python, loading libKestrova.so.1 by plain name.
if(KESTROVA_HAVE_PYTHON)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/kestrova DESTINATION lib/python3/dist-packages COMPONENT python
    PATTERN __pycache__ EXCLUDE PATTERN "*.py[co]" EXCLUDE)
endif()

if(TARGET Kestrova)
  # libKestrova.so.1 -> libKestrova.so.1.0.0 (and libbrantel.so.1 the same):
  # the major version is the client ABI of kestrova.h.
  set_target_properties(Kestrova brantel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  # The same run path in the build tree (where the folder does not exist):
  # a run path changed at install time would need the build tree's padded
  # with empty entries, which the dynamic linker takes for the current
  # folder.
  set_target_properties(Kestrova PROPERTIES INSTALL_RPATH "$ORIGIN/kestrova" BUILD_WITH_INSTALL_RPATH ON)
  # The private folder also links to the logging library: the module finds
  # it through its own run path wherever the tree lies, also for a client
  # that does not name it.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/private-links)
  file(CREATE_LINK ../libbrantel.so.${PROJECT_VERSION_MAJOR}
       ${PROJECT_BINARY_DIR}/private-links/libbrantel.so.${PROJECT_VERSION_MAJOR} SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/private-links/libbrantel.so.${PROJECT_VERSION_MAJOR}
    DESTINATION ${KESTROVA_COMPANION_DIR} COMPONENT runtime)
  install(TARGETS Kestrova brantel EXPORT KestrovaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT KestrovaTargets NAMESPACE Kestrova:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrova
    COMPONENT development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestrovaConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KestrovaConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrova)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestrovaConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/KestrovaConfig.cmake ${PROJECT_BINARY_DIR}/KestrovaConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrova COMPONENT development)
  # The build tree is a CMake package too (CMAKE_PREFIX_PATH=build or
  # Kestrova_DIR=build): its own targets file beside the same config file.
  export(EXPORT KestrovaTargets NAMESPACE Kestrova:: FILE ${PROJECT_BINARY_DIR}/KestrovaTargets.cmake)

  # The installed pkg-config file finds its prefix from its own place, so the
  # tree can move; it names only the module (the module finds the logging
  # library and the companions itself), no run path. From the pkgconfig
  # folder up to the prefix: one ".." per component of its path below the
  # prefix. Folders given as absolute paths stay as given (such a tree
  # cannot move anyway).
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(KESTROVA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(KESTROVA_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  else()
    string(REPLACE "/" ";" kestrova_pc_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
    set(KESTROVA_PC_PREFIX "\${pcfiledir}")
    foreach(kestrova_pc_part IN LISTS kestrova_pc_parts)
      if(NOT kestrova_pc_part STREQUAL "" AND NOT kestrova_pc_part STREQUAL ".")
        string(APPEND KESTROVA_PC_PREFIX "/..")
      endif()
    endforeach()
    set(KESTROVA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(KESTROVA_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(KESTROVA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  set(KESTROVA_PC_LIBS "-L\${libdir} -lKestrova")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrova.pc.in ${PROJECT_BINARY_DIR}/kestrova.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kestrova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
  # The build tree's (PKG_CONFIG_PATH=build/pkgconfig): the module there has
  # no run path, so a client gets one to build/lib and names the logging
  # library itself.
  set(KESTROVA_PC_PREFIX "${PROJECT_BINARY_DIR}")
  set(KESTROVA_PC_LIBDIR "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  set(KESTROVA_PC_INCLUDEDIR "${PROJECT_SOURCE_DIR}/include")
  set(KESTROVA_PC_LIBS
      "-L\${libdir} -Wl,-rpath,\${libdir} -lKestrova -Wl,--push-state,--no-as-needed -lbrantel -Wl,--pop-state")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrova.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/kestrova.pc @ONLY)
endif()
