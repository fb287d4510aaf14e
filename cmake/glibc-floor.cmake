# The packaged programs' build: Debian 12's GCC 12 (for arm64 the cross
# compiler of crossbuild-essential-arm64) against a Debian 11 sysroot of
# glibc 2.31 made by scripts/bullseye-sysroot, so that the program runs on
# every glibc from 2.28 on. scripts/prebuilt passes the sysroot as
# BRIDGE_SYSROOT and the architecture as BRIDGE_SYSROOT_ARCH (x64, arm64).
#
# --sysroot alone is not enough: Debian's GCC also searches the machine's
# own library folders, and would take the start-up files (crt1.o) of the
# machine's glibc, which pass no constructor list to __libc_start_main, as
# glibc 2.34 and later expect; an older glibc would then silently run no
# constructor. -B and -L put the sysroot's folders first.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRIDGE_SYSROOT BRIDGE_SYSROOT_ARCH)
if(NOT BRIDGE_SYSROOT OR NOT BRIDGE_SYSROOT_ARCH MATCHES "^(x64|arm64)$")
  message(FATAL_ERROR "BRIDGE_SYSROOT must name the sysroot (scripts/bullseye-sysroot) "
                      "and BRIDGE_SYSROOT_ARCH its architecture, x64 or arm64")
endif()

if(BRIDGE_SYSROOT_ARCH STREQUAL arm64)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
  set(triplet aarch64-linux-gnu)
else()
  set(triplet x86_64-linux-gnu)
endif()
set(CMAKE_SYSROOT "${BRIDGE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# pkg-config reads the sysroot's dbus-1.pc and prefixes its paths with it.
set(ENV{PKG_CONFIG_LIBDIR} "${BRIDGE_SYSROOT}/usr/lib/${triplet}/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${BRIDGE_SYSROOT}")
set(libraries "${BRIDGE_SYSROOT}/usr/lib/${triplet}")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-B${libraries} -L${libraries} -L${BRIDGE_SYSROOT}/lib/${triplet} \
-Wl,-rpath-link,${BRIDGE_SYSROOT}/lib/${triplet}:${libraries}")

# cmake/link_choices.cmake keeps libgcc_s shared and adds our own
# __libc_single_threaded (src/libc_single_threaded.cpp).
set(BRIDGE_GLIBC_FLOOR ON)
