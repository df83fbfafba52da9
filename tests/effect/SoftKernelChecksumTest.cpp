// The shaping kernel built on the integer emulation (forced by the build, also where an
// x87 unit exists) renders the reference rendering bit for bit, and where there is an x87
// unit gives its bits where NaNs meet.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include <cstring>
#include <vector>

#include "effect/SaturationKernel.h"
#include "support/NaNOperands.h"
#include "support/RenderChecksum.h"
#include "support/X87Reference.h"

// On the x87 unit the tests below would no longer exercise the integer emulation, so such a build
// is refused at compile time.
static_assert(!TOVRIN_EXTENDED_IS_X87, "this program must be built with TOVRIN_FORCE_SOFT_EXTENDED");

namespace {

// Hands renderChecksum two callbacks that share the coefficients by reference: one replaces them
// for a new drive, the other shapes with whatever was set last. A drive must therefore be set
// before the blocks meant for it.
std::uint64_t kernelChecksum() {
    // These also serve as the previous coefficients of each drive change, so stage-2 values can
    // carry over from one drive to the next.
    tovrin::DriveCoefficients coefficients{};
    return tovrin_test::renderChecksum(
        [&](float drive) { coefficients = tovrin::coefficientsForDrive(drive, coefficients); },
        [&](bool accumulate, const float* inL, const float* inR, float* outL, float* outR, std::int32_t frames) {
            using tovrin::OutputMode;
            // The stage count is a template argument, so the runtime flag has to pick between
            // separate instantiations.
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
    // Printed before the check, so the value appears in the log whether the test passes or fails.
    std::printf("soft-kernel render checksum: 0x%016" PRIx64 "\n", checksum);
    EXPECT_EQ(checksum, tovrin_test::kReferenceRenderChecksum);
}

#if TOVRIN_TEST_HAS_X87_REFERENCE
// Seeded inputs and old outputs of which about half are quiet or signalling NaNs, under
// ordinary and NaN drives, against the x87 instruction sequence bit for bit.
TEST(SoftExtendedKernel, GivesTheX87UnitsNaNsWhereNaNsMeet) {
    // One generator supplies the extra drives and then all samples in turn, so adding a drive or a
    // draw changes everything generated after it.
    tovrin_test::SplitMix64 random(0x4E614E5061697273u);
    std::vector<std::uint32_t> driveBits = tovrin_test::checksumDriveBits();
    for (int i = 0; i < 8; ++i) driveBits.push_back(tovrin_test::nanOperandBits(random));
    constexpr std::int32_t kFrames = 4096;
    std::vector<std::uint32_t> words(kFrames);
    std::vector<float> input(kFrames), prior(kFrames);
    for (std::uint32_t bits : driveBits) {
        float drive;
        std::memcpy(&drive, &bits, sizeof drive);
        // Each drive starts from default coefficients here, unlike in the checksum, so the result
        // does not depend on the order of the drives.
        const tovrin::DriveCoefficients c = tovrin::coefficientsForDrive(drive, tovrin::DriveCoefficients{});
        const reference::Curve curve = reference::curveForDrive(drive);
        ASSERT_EQ(c.twoStage, curve.twoStage);
        for (std::vector<float>* buffer : {&input, &prior}) {
            for (std::uint32_t& w : words) {
                // The first draw decides between the two kinds of pattern and the second makes the
                // pattern itself. Input and prior are filled separately, so a NaN can meet a NaN
                // or an ordinary value on either side.
                w = random.next() % 2 == 0 ? tovrin_test::nanOperandBits(random)
                                           : tovrin_test::awkwardSampleBits(random);
            }
            // Samples are built as integers and copied as bytes, because passing a signalling NaN
            // through a floating-point register can turn it into a quiet one.
            std::memcpy(buffer->data(), words.data(), kFrames * sizeof(float));
        }
        for (bool accumulate : {false, true}) {
            // Both channels get the same input and the same prior values, so their outputs must
            // agree and only the left one needs comparing with the reference.
            std::vector<float> outLeft = prior, outRight = prior;
            using tovrin::OutputMode;
            if (c.twoStage) {
                accumulate ? tovrin::shapeBlock<OutputMode::Accumulate, 2>(c, input.data(), input.data(),
                                                                           outLeft.data(), outRight.data(), kFrames)
                           : tovrin::shapeBlock<OutputMode::Replace, 2>(c, input.data(), input.data(), outLeft.data(),
                                                                        outRight.data(), kFrames);
            } else {
                accumulate ? tovrin::shapeBlock<OutputMode::Accumulate, 1>(c, input.data(), input.data(),
                                                                           outLeft.data(), outRight.data(), kFrames)
                           : tovrin::shapeBlock<OutputMode::Replace, 1>(c, input.data(), input.data(), outLeft.data(),
                                                                        outRight.data(), kFrames);
            }
            // Results are compared as integers because a NaN is unequal even to itself as a float.
            // As words, two NaNs match only if sign, quiet bit and payload all agree.
            std::vector<std::uint32_t> got(kFrames), gotRight(kFrames), inputBits(kFrames), priorBits(kFrames);
            std::memcpy(got.data(), outLeft.data(), kFrames * sizeof(float));
            std::memcpy(gotRight.data(), outRight.data(), kFrames * sizeof(float));
            ASSERT_EQ(got, gotRight) << "the channels differ";
            std::memcpy(inputBits.data(), input.data(), kFrames * sizeof(float));
            std::memcpy(priorBits.data(), prior.data(), kFrames * sizeof(float));
            for (std::int32_t i = 0; i < kFrames; ++i) {
                // The reference works sample by sample from the untouched prior buffer, as the
                // kernel wrote only to its copies.
                const float want = accumulate ? reference::accumulating(curve, input[i], prior[i])
                                              : reference::replacing(curve, input[i]);
                std::uint32_t wantBits;
                std::memcpy(&wantBits, &want, sizeof wantBits);
                // The first difference ends the test, and the message gives the bits needed to
                // repeat that one sample. The prior value affects the result only when
                // accumulating.
                ASSERT_EQ(got[i], wantBits) << std::hex << "drive 0x" << bits << " accumulate " << accumulate
                                            << " input 0x" << inputBits[i] << " prior 0x" << priorBits[i];
            }
        }
    }
}
#endif

}  // namespace
