# Cross-compiling for another Linux processor with Debian's cross compilers (g++-TRIPLE) and the
# multiarch libraries of the target's dpkg architecture (/usr/lib/TRIPLE, /usr/include/TRIPLE).
# KAVRO_CROSS_TRIPLE names the target: aarch64-linux-gnu or mipsel-linux-gnu.
# scripts/cross-build.sh installs both and uses this file.
if(NOT KAVRO_CROSS_TRIPLE)
  message(FATAL_ERROR "set KAVRO_CROSS_TRIPLE (aarch64-linux-gnu, mipsel-linux-gnu)")
endif()
# try_compile projects run this file again: they get the triple too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVRO_CROSS_TRIPLE)
string(REGEX REPLACE "-.*" "" _kavro_cpu "${KAVRO_CROSS_TRIPLE}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_kavro_cpu})
set(CMAKE_C_COMPILER ${KAVRO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KAVRO_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KAVRO_CROSS_TRIPLE})
# Libraries and headers only from the target's side; programs (git, the code generators) from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVRO_CROSS_TRIPLE} /usr/lib/${KAVRO_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Test programs run under qemu-user with the target's loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${_kavro_cpu} -L /usr/${KAVRO_CROSS_TRIPLE})
