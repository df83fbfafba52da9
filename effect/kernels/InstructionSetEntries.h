// The per-instruction-set entry points, each defined in its own file and reached only
// through KernelPaths.cpp, which calls one only where the processor has its
// instruction set. Each is the lane skeleton (LaneSkeleton.h) filled in.
#pragma once

#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/kernels/KernelConstants.h"

namespace tovrin::kernels {

// Stamps out one shared signature for the vector entry points, so that a caller can switch between
// them without changing its arguments. Only declarations come from here: a caller links against
// the explicit instantiations made by the second macro below, eight per entry (2 modes x 2 stage
// counts x 2 tallies). That macro spells out the parameter list again by hand, so a change to the
// signature has to be made in both places, and a new mode, stage count or tally type needs its own
// instantiation.
#define TOVRIN_DECLARE_KERNEL_ENTRY(name)                                                                      \
    template <OutputMode Mode, int Stages, class Tally>                                                        \
    void name(const DriveCoefficients& c, const KernelConstants& k, const float* inLeft, const float* inRight, \
              float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint, Tally& tally) noexcept;
// No semicolon follows these uses because the macro body ends with one. The macro is undefined
// right after them, while the instantiation macros stay defined for the files that define the
// entries; they must be expanded after the template's definition, inside this namespace, since
// they name it unqualified.
TOVRIN_DECLARE_KERNEL_ENTRY(shapeBlockSse2)
TOVRIN_DECLARE_KERNEL_ENTRY(shapeBlockAvx2)
TOVRIN_DECLARE_KERNEL_ENTRY(shapeBlockAvx512)
#undef TOVRIN_DECLARE_KERNEL_ENTRY

// Instantiates an entry for both modes, both stage counts and both tallies.
#define TOVRIN_INSTANTIATE_KERNEL_ENTRY(name)          \
    TOVRIN_INSTANTIATE_KERNEL_ENTRY_FOR(name, NoTally) \
    TOVRIN_INSTANTIATE_KERNEL_ENTRY_FOR(name, LaneTally)
#define TOVRIN_INSTANTIATE_KERNEL_ENTRY_FOR(name, Tally)                                                              \
    template void name<OutputMode::Replace, 1, Tally>(const DriveCoefficients&, const KernelConstants&, const float*, \
                                                      const float*, float*, float*, std::int32_t, KernelHint&,        \
                                                      Tally&) noexcept;                                               \
    template void name<OutputMode::Replace, 2, Tally>(const DriveCoefficients&, const KernelConstants&, const float*, \
                                                      const float*, float*, float*, std::int32_t, KernelHint&,        \
                                                      Tally&) noexcept;                                               \
    template void name<OutputMode::Accumulate, 1, Tally>(const DriveCoefficients&, const KernelConstants&,            \
                                                         const float*, const float*, float*, float*, std::int32_t,    \
                                                         KernelHint&, Tally&) noexcept;                               \
    template void name<OutputMode::Accumulate, 2, Tally>(const DriveCoefficients&, const KernelConstants&,            \
                                                         const float*, const float*, float*, float*, std::int32_t,    \
                                                         KernelHint&, Tally&) noexcept;

}  // namespace tovrin::kernels
