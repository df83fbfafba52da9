// The x87 reference, which the kernel's tests and the host tests compare with, checked
// itself against the values worked out by hand: a mistake in it would otherwise pass
// for the curve in every test that trusts it.
#include "support/X87Reference.h"

#include <gtest/gtest.h>

#include "support/DriveGoldenValues.h"
#include "support/FloatBits.h"

#if !TOVRIN_TEST_HAS_X87_REFERENCE
#error "built only where the x87 reference exists (tests/CMakeLists.txt)"
#endif

namespace {

using testing_support::bitsOf;
using testing_support::floatFromBits;
using testing_support::sameResult;

TEST(X87Reference, CoefficientsAreTheHandWorkedValues) {
    for (const auto& k : golden::kCoefficients) {
        SCOPED_TRACE(testing::Message() << "drive bits 0x" << std::hex << k.drive);
        const reference::Curve c = reference::curveForDrive(floatFromBits(k.drive));
        EXPECT_EQ(c.twoStage, k.twoStage);
        EXPECT_TRUE(sameResult(c.linear1, floatFromBits(k.linear1))) << std::hex << bitsOf(c.linear1);
        EXPECT_TRUE(sameResult(c.cubic1, floatFromBits(k.cubic1))) << std::hex << bitsOf(c.cubic1);
        if (k.twoStage) {
            EXPECT_EQ(bitsOf(c.linear2), k.linear2);
            EXPECT_EQ(bitsOf(c.cubic2), k.cubic2);
        }
    }
}

TEST(X87Reference, OutputsAreTheHandWorkedValues) {
    for (const auto& k : golden::kOutputs) {
        SCOPED_TRACE(testing::Message() << k.what << ": drive bits 0x" << std::hex << k.drive << " input 0x"
                                        << k.input);
        const reference::Curve c = reference::curveForDrive(floatFromBits(k.drive));
        const float x = floatFromBits(k.input);
        const float got =
            k.accumulate ? reference::accumulating(c, x, floatFromBits(k.prior)) : reference::replacing(c, x);
        EXPECT_TRUE(sameResult(got, floatFromBits(k.expected))) << std::hex << bitsOf(got);
    }
}

}  // namespace
