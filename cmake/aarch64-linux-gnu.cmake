# Cross build for arm64 with Debian's crossbuild-essential-arm64 compilers,
# against the arm64 libdbus-1 of the root that scripts/arm64-root makes;
# scripts/prebuilt passes that root as BRIDGE_ARM64_ROOT.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# try_compile projects see only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRIDGE_ARM64_ROOT)
if(NOT BRIDGE_ARM64_ROOT)
  message(FATAL_ERROR "BRIDGE_ARM64_ROOT must name the arm64 root (scripts/arm64-root)")
endif()

# pkg-config reads the root's dbus-1.pc and prefixes its paths with the root.
set(ENV{PKG_CONFIG_LIBDIR} "${BRIDGE_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${BRIDGE_ARM64_ROOT}")
# libdbus-1.so.3 needs libsystemd.so.0 and its libraries: the linker finds
# them in the root to check that every symbol resolves.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${BRIDGE_ARM64_ROOT}/lib/aarch64-linux-gnu:${BRIDGE_ARM64_ROOT}/usr/lib/aarch64-linux-gnu")
