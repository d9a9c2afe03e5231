# qx_program_path(<var> <target>)
#
# What a test runs to start a program of this build: the program file itself,
# or, in a cross build whose tests run under an emulator, a small script
# beside it that starts the program under the emulator, so that the test's
# fork and exec work without the kernel knowing the foreign binary format.
function(qx_program_path var target)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(script ${CMAKE_BINARY_DIR}/emulated/${target})
    # One script per program: tests in several folders name the same one,
    # and a file may be generated only once.
    get_property(done GLOBAL PROPERTY QX_EMULATED_${target})
    if(NOT done)
      set_property(GLOBAL PROPERTY QX_EMULATED_${target} TRUE)
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
      file(GENERATE OUTPUT ${script}
        CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${target}>\" \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
    set(${var} ${script} PARENT_SCOPE)
  else()
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  endif()
endfunction()
