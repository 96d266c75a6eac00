# Install layout: lib/, include/, bin/, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kestrova DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET Kestrova)
  install(TARGETS Kestrova brantel EXPORT KestrovaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT KestrovaTargets NAMESPACE Kestrova:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrova)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestrovaConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KestrovaConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrova)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestrovaConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/KestrovaConfig.cmake ${PROJECT_BINARY_DIR}/KestrovaConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrova)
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
  install(FILES ${PROJECT_BINARY_DIR}/kestrova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  # The same for the build tree: PKG_CONFIG_PATH=build/pkgconfig.
  set(KESTROVA_PC_PREFIX "${PROJECT_BINARY_DIR}")
  set(KESTROVA_PC_LIBDIR "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  set(KESTROVA_PC_INCLUDEDIR "${PROJECT_SOURCE_DIR}/include")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrova.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/kestrova.pc @ONLY)
endif()
