#include "framework/FloatingPointEnvironment.h"

#include <gtest/gtest.h>

#include "RecordingEffect.h"

namespace {

#if TOVRIN_HAS_X87
using tovrin::readX87ControlWord;
using tovrin::writeX87ControlWord;

TEST(ConstructionSetup, MasksExceptionsAndRaisesPrecisionOnTheConstructingThread) {
    const struct {
        std::uint16_t before, after;
    } cases[] = {
        {0x027F, 0x037F},                    // 53-bit precision becomes 64-bit
        {0x1332, 0x133F},                    // unmasked exceptions get masked; other bits stay
        {0x037F, 0x037F}, {0x007F, 0x017F},  // 24-bit precision ends at the reserved value
        {0x0F7F, 0x0F7F},                    // rounding toward zero is kept
    };
    const std::uint16_t original = readX87ControlWord();
    for (const auto& c : cases) {
        writeX87ControlWord(c.before);
        { RecordingEffect fx; }
        const std::uint16_t after = readX87ControlWord();
        writeX87ControlWord(original);
        // Bit 6 is reserved: the processor reads it back as 1 whatever was written.
        EXPECT_EQ(after & ~0x40, c.after & ~0x40) << std::hex << c.before;
    }
}
#endif

TEST(ProcessingScope, SetsWhatTheArithmeticNeedsAndRestoresTheCallersState) {
#if TOVRIN_HAS_X87
    const std::uint16_t originalX87 = readX87ControlWord();
    for (std::uint16_t hostile :
         {std::uint16_t(0x027F), std::uint16_t(0x007F), std::uint16_t(0x0F7F), std::uint16_t(0x0372)}) {
        writeX87ControlWord(hostile);
        {
            const tovrin::ProcessingFloatingPointScope scope;
            EXPECT_EQ(readX87ControlWord(), tovrin::kProcessingX87ControlWord);
        }
        EXPECT_EQ(readX87ControlWord(), hostile);
    }
    writeX87ControlWord(originalX87);
#endif
#if TOVRIN_HAS_MXCSR
    const std::uint32_t originalMxcsr = tovrin::readMxcsr();
    // Flush-to-zero + denormals-are-zero, round toward zero, a sticky flag set.
    for (std::uint32_t hostile : {0x9FC0u | 0x6000u, 0x1F80u | 0x8040u, 0x1F81u}) {
        tovrin::writeMxcsr(hostile);
        {
            const tovrin::ProcessingFloatingPointScope scope;
            EXPECT_EQ(tovrin::readMxcsr() & ~0x3Fu, tovrin::kProcessingMxcsr);
        }
        EXPECT_EQ(tovrin::readMxcsr(), hostile);
    }
    tovrin::writeMxcsr(originalMxcsr);
#endif
}

}  // namespace
