# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS):
# mends in each .deb and .ddeb what CPack cannot say itself, and builds it
# again with dpkg-deb:
#  - the Multi-Arch field (CPACK_KESTROVA_DEB_MULTIARCH: package=value;...),
#    a -dbgsym package "same" when its package is (as dh_strip does);
#  - ldconfig through a trigger instead of CPack's postinst and postrm, which
#    only call it;
#  - md5sums of the files the package holds, named relative to the root
#    (CPack's -dbgsym md5sums name the builder's staging paths);
#  - a -dbgsym package's copyright and changelog: its doc folder is a link
#    to its package's.
find_program(DPKG_DEB dpkg-deb REQUIRED)

set(packages ${CPACK_PACKAGE_FILES})
file(GLOB ddebs ${CPACK_PACKAGE_DIRECTORY}/*.ddeb)
list(APPEND packages ${ddebs})
list(REMOVE_DUPLICATES packages)

set(work ${CPACK_TOPLEVEL_DIRECTORY}/kestrova-finish)
foreach(package IN LISTS packages)
  if(NOT package MATCHES "\\.d?deb$" OR NOT EXISTS ${package})
    continue()
  endif()
  file(REMOVE_RECURSE ${work})
  execute_process(COMMAND ${DPKG_DEB} -R ${package} ${work} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${package} failed")
  endif()
  file(READ ${work}/DEBIAN/control control)
  string(REGEX MATCH "(^|\n)Package: ([^\n]+)" found "${control}")
  set(name ${CMAKE_MATCH_2})
  string(REGEX REPLACE "-dbgsym$" "" parent ${name})

  # Multi-Arch, after Architecture.
  set(multiarch "")
  foreach(entry IN LISTS CPACK_KESTROVA_DEB_MULTIARCH)
    if(entry MATCHES "^${parent}=(.+)$" AND (name STREQUAL parent OR CMAKE_MATCH_1 STREQUAL "same"))
      set(multiarch ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(multiarch AND NOT control MATCHES "(^|\n)Multi-Arch:")
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]+)" "\\1\\2\nMulti-Arch: ${multiarch}" control "${control}")
  endif()
  file(WRITE ${work}/DEBIAN/control "${control}")

  # ldconfig by trigger.
  set(ldconfig OFF)
  foreach(script postinst postrm)
    if(EXISTS ${work}/DEBIAN/${script})
      file(STRINGS ${work}/DEBIAN/${script} lines)
      list(FILTER lines EXCLUDE REGEX "^(#.*|set -e|if .*|fi|then|[ \t]*ldconfig|[ \t]*)$")
      if(NOT lines)
        file(REMOVE ${work}/DEBIAN/${script})
        set(ldconfig ON)
      endif()
    endif()
  endforeach()
  if(ldconfig)
    file(WRITE ${work}/DEBIAN/triggers "activate-noawait ldconfig\n")
  endif()

  # A -dbgsym package's documents are its package's, as dh_strip makes
  # them: the doc folder a link to the package's (which it depends on).
  if(NOT name STREQUAL parent)
    file(REMOVE_RECURSE ${work}/usr/share/doc/${name})
    file(MAKE_DIRECTORY ${work}/usr/share/doc)
    file(CREATE_LINK ${parent} ${work}/usr/share/doc/${name} SYMBOLIC)
  endif()

  # md5sums of every file but the control area, relative to the root.
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${work} ${work}/*)
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(md5sums "")
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK ${work}/${f})
      file(MD5 ${work}/${f} sum)
      string(APPEND md5sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE ${work}/DEBIAN/md5sums "${md5sums}")

  # The installed size, which the documents may have changed (KiB, as dpkg
  # counts it: per file rounded up).
  set(size 0)
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK ${work}/${f})
      file(SIZE ${work}/${f} bytes)
      math(EXPR size "${size} + (${bytes} + 1023) / 1024")
    else()
      math(EXPR size "${size} + 1")
    endif()
  endforeach()
  file(READ ${work}/DEBIAN/control control)
  string(REGEX REPLACE "(^|\n)Installed-Size: [0-9]+" "\\1Installed-Size: ${size}" control "${control}")
  file(WRITE ${work}/DEBIAN/control "${control}")

  file(REMOVE ${package})
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build ${work} ${package}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${package} failed")
  endif()
endforeach()
file(REMOVE_RECURSE ${work})
