# Google Highway for the vector kernel, header-only: the kernel does its own dispatch
# (KernelPaths.cpp), so no libhwy is linked, and the plug-in needs none at run time.
#
# A native build finds Debian's libhwy-dev with find_package and takes only its include
# directory (its hwy::hwy target is the shared library). The cross toolchains search
# only their own root, where Debian has no Highway: they get a directory of the build
# tree that holds only a link to hwy/, never /usr/include itself, whose C library
# headers would stand in for the target's.
set(TOVRIN_LANE_KERNEL OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|aarch64|arm64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TOVRIN_LANE_KERNEL ON)
endif()
if(NOT TOVRIN_LANE_KERNEL)
  return()
endif()

set(TOVRIN_HWY_INCLUDE "" CACHE PATH "Directory holding hwy/highway.h (empty: found by find_package, or /usr/include/hwy linked into the build tree)")
if(NOT TOVRIN_HWY_INCLUDE)
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(hwy 1.0 CONFIG QUIET)
  endif()
  if(hwy_FOUND)
    get_target_property(tovrin_hwy_include hwy::hwy INTERFACE_INCLUDE_DIRECTORIES)
  elseif(EXISTS /usr/include/hwy/highway.h)
    set(tovrin_hwy_include ${CMAKE_BINARY_DIR}/hwy-headers)
    file(MAKE_DIRECTORY ${tovrin_hwy_include})
    if(NOT EXISTS ${tovrin_hwy_include}/hwy)
      file(CREATE_LINK /usr/include/hwy ${tovrin_hwy_include}/hwy SYMBOLIC)
    endif()
  else()
    message(FATAL_ERROR "Highway headers not found: install libhwy-dev (tools/install-deps.sh)")
  endif()
else()
  set(tovrin_hwy_include ${TOVRIN_HWY_INCLUDE})
endif()

target_sources(tovrin_core PRIVATE effect/kernels/LaneKernel.cpp)
target_compile_definitions(tovrin_core PRIVATE TOVRIN_LANE_KERNEL=1)
target_include_directories(tovrin_core SYSTEM PRIVATE ${tovrin_hwy_include})
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  # SVE from a translation unit of its own, compiled for SVE (clang has no per-function
  # SVE target); only KernelPaths calls into it, and only where HWCAP reports SVE.
  set_source_files_properties(effect/kernels/LaneKernelSve.cpp PROPERTIES COMPILE_OPTIONS "-march=armv8.2-a+sve")
  target_sources(tovrin_core PRIVATE effect/kernels/LaneKernelSve.cpp)
  target_compile_definitions(tovrin_core PRIVATE TOVRIN_LANE_KERNEL_WITH_SVE=1)
endif()
set(TOVRIN_KERNEL_BITE 0 CACHE STRING "Tests only: weaken one bound or rule of the vector kernel (LaneKernel.cpp); 0 for every real build")
if(NOT TOVRIN_KERNEL_BITE STREQUAL "0")
  message(WARNING "TOVRIN_KERNEL_BITE=${TOVRIN_KERNEL_BITE}: the vector kernel is deliberately inexact")
  target_compile_definitions(tovrin_core PRIVATE TOVRIN_KERNEL_BITE=${TOVRIN_KERNEL_BITE})
endif()
