# Cross-compiling for another Linux processor with Debian's cross compilers (g++-TRIPLE) and the
# multiarch libraries of the target's dpkg architecture (/usr/lib/TRIPLE, /usr/include/TRIPLE).
# KAVRO_CROSS_TRIPLE names the target: aarch64-linux-gnu or mipsel-linux-gnu.
# scripts/cross-build.sh installs both and uses this file.
if(NOT KAVRO_CROSS_TRIPLE)
  message(FATAL_ERROR "set KAVRO_CROSS_TRIPLE (aarch64-linux-gnu, mipsel-linux-gnu)")
endif()
# KAVRO_CROSS_DEPS, when set, is a folder of the target's unpacked library packages
# (scripts/cross-build.sh fills it); without it the target's multiarch packages must be
# installed.
# try_compile projects run this file again: they get both too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVRO_CROSS_TRIPLE KAVRO_CROSS_DEPS)
string(REGEX REPLACE "-.*" "" _kavro_cpu "${KAVRO_CROSS_TRIPLE}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_kavro_cpu})
set(CMAKE_C_COMPILER ${KAVRO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KAVRO_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KAVRO_CROSS_TRIPLE})
# Libraries and headers only from the target's side; programs (git, the code generators) from
# the build machine.
set(CMAKE_FIND_ROOT_PATH ${KAVRO_CROSS_DEPS} /usr/${KAVRO_CROSS_TRIPLE} /usr/lib/${KAVRO_CROSS_TRIPLE})
# pkg-config reads the target's .pc files only, never the build machine's.
if(KAVRO_CROSS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${KAVRO_CROSS_DEPS}/usr/lib/${KAVRO_CROSS_TRIPLE}/pkgconfig:${KAVRO_CROSS_DEPS}/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${KAVRO_CROSS_DEPS})
  # The folder's own multiarch headers (opensslconf.h, curlbuild.h) as the target's system
  # would have them.
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${KAVRO_CROSS_DEPS}/usr/include/${KAVRO_CROSS_TRIPLE})
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${KAVRO_CROSS_DEPS}/usr/include/${KAVRO_CROSS_TRIPLE})
  # The libraries the unpacked ones need in turn are found there too when linking.
  set(_kavro_deps_libs ${KAVRO_CROSS_DEPS}/usr/lib/${KAVRO_CROSS_TRIPLE}:${KAVRO_CROSS_DEPS}/lib/${KAVRO_CROSS_TRIPLE})
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_kavro_deps_libs}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_kavro_deps_libs}")
  # No path of this machine's in the executables: the emulator is told where the folder is.
  set(CMAKE_SKIP_RPATH ON)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KAVRO_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Test programs run under qemu-user with the target's loader and libraries.
if(KAVRO_CROSS_DEPS)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${_kavro_cpu} -L /usr/${KAVRO_CROSS_TRIPLE}
      -E LD_LIBRARY_PATH=/usr/${KAVRO_CROSS_TRIPLE}/lib:${_kavro_deps_libs})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${_kavro_cpu} -L /usr/${KAVRO_CROSS_TRIPLE})
endif()
