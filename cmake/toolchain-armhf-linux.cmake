# 32-bit ARM Linux (Debian armhf), cross-built on an x86-64 Debian machine with clang
# and Debian's armhf cross libraries (libstdc++-12-dev-armhf-cross,
# libgcc-12-dev-armhf-cross, libc6-dev-armhf-cross, binutils-arm-linux-gnueabihf).
# Programs run under qemu's user-mode emulator, called directly so that no binfmt
# registration is needed.
#
# The baseline is Debian's armhf port itself: ARMv7-A, Thumb-2, VFPv3 with 16 double
# registers, hard-float calling convention, and no NEON (armhf does not require it).
# Stated here rather than taken from the compiler's defaults. Float and double
# arithmetic then runs on VFP only, which is IEEE arithmetic with subnormals as long
# as the thread's FPSCR has flush-to-zero clear; NEON's float arithmetic always
# flushes subnormals, so it must never carry the plug-in's floats. The kernel's
# extended intermediates are integer-emulated anyway (effect/ExtendedEmulation.h).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
set(tovrin_armhf_flags "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${tovrin_armhf_flags}")
set(CMAKE_CXX_FLAGS_INIT "${tovrin_armhf_flags}")
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static -L /usr/arm-linux-gnueabihf)
