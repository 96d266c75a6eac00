# Programs that a test starts itself (the tools, the loader probe). In a
# cross build that ctest runs through an emulator (CMAKE_CROSSCOMPILING_EMULATOR,
# qemu-user for aarch64) the host cannot start the target's programs
# directly unless the kernel knows the format (binfmt_misc, not present in
# every container or CI machine): such a program is started through a small
# shell wrapper that runs it under the same emulator.
#
#   kestrova_runnable(<variable> <target>)
# sets <variable> to the path a test starts: $<TARGET_FILE:target>, or the
# wrapper's path in <build>/emulated/.
#
# Windows builds need none of this: their tests run inside Wine, which
# starts the Windows programs a test starts.
function(kestrova_runnable variable target)
  if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_CROSSCOMPILING_EMULATOR OR WIN32)
    set(${variable} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(wrapper ${PROJECT_BINARY_DIR}/emulated/${target})
  set(${variable} ${wrapper} PARENT_SCOPE)
  get_property(made GLOBAL PROPERTY kestrova_runnable_${target})
  if(made)
    return()
  endif()
  set_property(GLOBAL PROPERTY kestrova_runnable_${target} ON)
  set(command "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND command "'${word}' ")
  endforeach()
  file(GENERATE OUTPUT ${wrapper}
    CONTENT "#!/bin/sh\n# ${target} under the build's emulator.\nexec ${command}'$<TARGET_FILE:${target}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
