# Prints what a target's toolchain file declares, for what does not use CMake (BusyBox,
# configure scripts, the tests that run a target's program), so that it is said in one place:
#   cmake -DTOOLCHAIN=FILE -DPRINT=flags -P toolchain-print.cmake      the C compiler and
#                                                                      linker flags, the
#                                                                      hardening's included
#   cmake -DTOOLCHAIN=FILE -DPRINT=compiler -P toolchain-print.cmake   the C compiler
#   cmake -DTOOLCHAIN=FILE -DPRINT=emulator -P toolchain-print.cmake   the command that runs
#                                                                      its programs here
#                                                                      (nothing: natively)
include(${TOOLCHAIN})
if(PRINT STREQUAL "flags")
  # One command line for every compile and link: an executable's -fPIE and -pie come with
  # them, and GCC drops -pie from a -shared or -static link, while a library's -fPIC,
  # which the build systems put after the compiler's command, overrides -fPIE.
  set(_words ${SDK_COMPILE_FLAGS} ${SDK_HARDEN_COMPILE_FLAGS} ${SDK_PIE_COMPILE_FLAGS} ${SDK_LINK_FLAGS}
    ${SDK_HARDEN_LINK_FLAGS} ${SDK_PIE_LINK_FLAGS})
  string(REPLACE "SHELL:" "" _words "${_words}")
  list(REMOVE_DUPLICATES _words)
elseif(PRINT STREQUAL "compiler")
  set(_words ${CMAKE_C_COMPILER})
elseif(PRINT STREQUAL "emulator")
  set(_words ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
  message(FATAL_ERROR "PRINT is flags, compiler or emulator, not '${PRINT}'")
endif()
string(REPLACE ";" " " _words "${_words}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${_words}")
