// The shaping kernel built on the integer emulation (forced by the build, also where an
// x87 unit exists) renders the reference rendering bit for bit.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "effect/SaturationKernel.h"
#include "support/RenderChecksum.h"

static_assert(!TOVRIN_EXTENDED_IS_X87, "this program must be built with TOVRIN_FORCE_SOFT_EXTENDED");

namespace {

std::uint64_t kernelChecksum() {
    tovrin::DriveCoefficients coefficients{};
    return tovrin_test::renderChecksum(
        [&](float drive) { coefficients = tovrin::coefficientsForDrive(drive, coefficients); },
        [&](bool accumulate, const float* inL, const float* inR, float* outL, float* outR, std::int32_t frames) {
            using tovrin::OutputMode;
            if (coefficients.twoStage) {
                accumulate ? tovrin::shapeBlock<OutputMode::Accumulate, 2>(coefficients, inL, inR, outL, outR, frames)
                           : tovrin::shapeBlock<OutputMode::Replace, 2>(coefficients, inL, inR, outL, outR, frames);
            } else {
                accumulate ? tovrin::shapeBlock<OutputMode::Accumulate, 1>(coefficients, inL, inR, outL, outR, frames)
                           : tovrin::shapeBlock<OutputMode::Replace, 1>(coefficients, inL, inR, outL, outR, frames);
            }
        });
}

TEST(SoftExtendedKernel, RendersTheReferenceChecksum) {
    const std::uint64_t checksum = kernelChecksum();
    std::printf("soft-kernel render checksum: 0x%016" PRIx64 "\n", checksum);
    EXPECT_EQ(checksum, tovrin_test::kReferenceRenderChecksum);
}

}  // namespace
