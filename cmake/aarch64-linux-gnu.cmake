# Cross-build for 64-bit ARM Linux with Debian's cross compilers
# (g++-aarch64-linux-gnu, libc6-dev-arm64-cross):
#   cmake -S . -B build/aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The programs it builds run under qemu-user, which CMake and CTest use as the
# emulator (so `ctest` runs the tests under it):
#   qemu-aarch64 -L /usr/aarch64-linux-gnu build/aarch64/tests/digest_host ...
# SDPMINF_AARCH64_SYSROOT is the ARM64 C library's root, Debian's by default.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(SDPMINF_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "The ARM64 C library's root")
set(CMAKE_FIND_ROOT_PATH ${SDPMINF_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${SDPMINF_AARCH64_SYSROOT})
