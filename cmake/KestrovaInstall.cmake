# Install layout. Everywhere: include/kestrova/kestrova.h (the client
# contract; it includes only the C library's headers) and
# share/doc/kestrova/ (README, licences).
# Linux: lib/ (the module, the logging library, the companions), bin/ (the
# tools), a CMake package and a pkg-config file; the Debian package.
# Windows: what a client ships and links (the ZIP): bin/ the stripped DLLs,
# ours and FFmpeg's; lib/ the MinGW and the MSVC import library and the
# module definition file; share/doc/kestrova/ also docs/windows.md and
# FFmpeg's licence and source notice; the debug files apart (component
# debug, the second ZIP). The tools install into bin/ outside the ZIP.
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/KestrovaPackage.cmake)

set(KESTROVA_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrova)
install(FILES ${PROJECT_SOURCE_DIR}/include/kestrova/kestrova.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrova COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KESTROVA_DOCDIR} COMPONENT documentation)

if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/docs/windows.md ${KESTROVA_SHIP_DOCS}
    DESTINATION ${KESTROVA_DOCDIR} COMPONENT documentation)
  install(FILES ${KESTROVA_SHIP_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${KESTROVA_SHIP_DEBUG_FILES} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT debug)
  install(FILES $<TARGET_LINKER_FILE:Kestrova> ${KESTROVA_MSVC_IMPORT_LIB} ${PROJECT_SOURCE_DIR}/src/Kestrova.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  return()
endif()

# Debian's name for the licence file.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KESTROVA_DOCDIR} RENAME copyright
  COMPONENT documentation)
foreach(companion IN ITEMS lumacorde tonivale)
  if(TARGET ${companion})
    install(TARGETS ${companion} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
  endif()
endforeach()

if(TARGET Kestrova)
  install(TARGETS Kestrova brantel EXPORT KestrovaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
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
  # The pkg-config file finds its prefix from its own place, so the tree can
  # move. Clients get a run path to the library folder and name the logging
  # library themselves (the module carries no run path of its own), so they
  # run without LD_LIBRARY_PATH.
  # From the pkgconfig folder up to the prefix: one ".." per component of
  # its path below the prefix. Folders given as absolute paths stay as given
  # (such a tree cannot move anyway).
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
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrova.pc.in ${PROJECT_BINARY_DIR}/kestrova.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kestrova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
  # The same for the build tree: PKG_CONFIG_PATH=build/pkgconfig.
  set(KESTROVA_PC_PREFIX "${PROJECT_BINARY_DIR}")
  set(KESTROVA_PC_LIBDIR "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  set(KESTROVA_PC_INCLUDEDIR "${PROJECT_SOURCE_DIR}/include")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrova.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/kestrova.pc @ONLY)
endif()
