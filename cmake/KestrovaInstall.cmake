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
  file(RELATIVE_PATH KESTROVA_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  set(KESTROVA_PC_PREFIX "\${pcfiledir}/${KESTROVA_PC_TO_PREFIX}")
  set(KESTROVA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KESTROVA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrova.pc.in ${PROJECT_BINARY_DIR}/kestrova.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kestrova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  # The same for the build tree: PKG_CONFIG_PATH=build/pkgconfig.
  set(KESTROVA_PC_PREFIX "${PROJECT_BINARY_DIR}")
  set(KESTROVA_PC_LIBDIR "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  set(KESTROVA_PC_INCLUDEDIR "${PROJECT_SOURCE_DIR}/include")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrova.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/kestrova.pc @ONLY)
endif()
