// The vector kernel compiled for SVE (aarch64): the same source as LaneKernel.cpp,
// in a translation unit of its own that the build compiles with SVE enabled, since
// clang has no per-function SVE target. KernelPaths calls it only where the kernel
// and the system report SVE (HWCAP). Its dispatch part is LaneKernel.cpp's.
#define TOVRIN_LANE_KERNEL_SVE_UNIT 1
#include "effect/kernels/LaneKernel.cpp"
