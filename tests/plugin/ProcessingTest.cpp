// Processing as a host does it: through the record, with every buffer arrangement
// hosts use, on threads whose floating-point state the host chose.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "plugin/HostView.h"
#include "support/DriveGoldenValues.h"
#include "support/FloatBits.h"
#include "support/X87Reference.h"

namespace {

using namespace host_view;
using testing_support::bitsOf;
using testing_support::floatFromBits;
using testing_support::sameResult;

// Sends one frame with x on the left and its negation on the right, so each call also checks the
// odd symmetry and the caller needs to look only at the left result. The drive set here stays in
// the instance after the return.
float replacedAt(Instance& fx, float drive, float x) {
    fx.setParameter(0, drive);
    float in[2] = {x, -x}, out[2] = {};
    float* inputs[2] = {&in[0], &in[1]};
    float* outputs[2] = {&out[0], &out[1]};
    fx.processReplacing(inputs, outputs, 1);
    EXPECT_TRUE(sameResult(out[1], -out[0])) << "the curve is odd";
    return out[0];
}

TEST(Processing, GivesTheExactValuesOfTheModel) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    for (const auto& k : golden::kOutputs) {
        SCOPED_TRACE(testing::Message() << k.what << ": drive bits 0x" << std::hex << k.drive << " input 0x"
                                        << k.input);
        fx.setParameter(0, floatFromBits(k.drive));
        const float x = floatFromBits(k.input), prior = floatFromBits(k.prior);
        // The old right output is the negated left one as well. Accumulating then gives -prior +
        // -f(x) on the right, the exact negation of the left sum, so one expected value serves
        // both channels in both modes.
        float in[2] = {x, -x}, out[2] = {prior, -prior};
        float* inputs[2] = {&in[0], &in[1]};
        float* outputs[2] = {&out[0], &out[1]};
        if (k.accumulate)
            fx.process(inputs, outputs, 1);
        else
            fx.processReplacing(inputs, outputs, 1);
        EXPECT_TRUE(sameResult(out[0], floatFromBits(k.expected))) << std::hex << bitsOf(out[0]);
        EXPECT_TRUE(sameResult(out[1], -floatFromBits(k.expected))) << "the curve is odd";
    }
}

// Left and right buffers of four samples each, with the arrangement under test.
struct Buffers {
    std::vector<float> a{0.5f, -0.25f, 0.9f, 2.0f}, b{0.1f, 0.75f, -1.0f, 0.3f};
    std::vector<float> c{0.25f, 0.125f, -0.5f, 1.0f}, d{-0.3f, 0.2f, 0.6f, -0.7f};
};

// Each arrangement starts from fresh Buffers and keeps a copy, because processing may overwrite
// the very samples from which the expected values are computed.
TEST(Processing, EveryBufferArrangementFollowsTheSampleOrder) {
#if TOVRIN_TEST_HAS_X87_REFERENCE
    for (const float drive : {0.25f, 0.8f}) {
        const reference::Curve curve = reference::curveForDrive(drive);
        for (const bool replacing : {true, false}) {
            SCOPED_TRACE(testing::Message() << "drive " << drive << (replacing ? " replacing" : " accumulating"));
            // Gives the value one output sample must hold afterwards. Replacing ignores the old
            // content, accumulating builds on it, so the checks below can name the old sample in
            // both modes.
            const auto write = [&](float x, float old) {
                return replacing ? reference::replacing(curve, x) : reference::accumulating(curve, x, old);
            };
            Instance fx;
            ASSERT_TRUE(fx.valid());
            fx.setParameter(0, drive);
            const auto run = [&](float** in, float** out) {
                if (replacing)
                    fx.processReplacing(in, out, 4);
                else
                    fx.process(in, out, 4);
            };
            {  // separate buffers
                Buffers buf;
                const Buffers before = buf;
                float* in[2] = {buf.a.data(), buf.b.data()};
                float* out[2] = {buf.c.data(), buf.d.data()};
                run(in, out);
                for (int i = 0; i < 4; ++i) {
                    EXPECT_TRUE(sameResult(buf.c[i], write(before.a[i], before.c[i])));
                    EXPECT_TRUE(sameResult(buf.d[i], write(before.b[i], before.d[i])));
                    EXPECT_EQ(buf.a[i], before.a[i]);
                }
            }
            {  // in place: one pointer array for inputs and outputs
                // Here the old output is the input sample itself, so accumulating must use
                // before.a[i] both as x and as the value added to.
                Buffers buf;
                const Buffers before = buf;
                float* io[2] = {buf.a.data(), buf.b.data()};
                run(io, io);
                for (int i = 0; i < 4; ++i) {
                    EXPECT_TRUE(sameResult(buf.a[i], write(before.a[i], before.a[i])));
                    EXPECT_TRUE(sameResult(buf.b[i], write(before.b[i], before.b[i])));
                }
            }
            {  // crossed: left output on the right input and the reverse
                // This passes only if both inputs of a frame are read before either output is
                // written. Were the left result stored into b first, the right channel would take
                // that result as its input instead of before.b[i].
                Buffers buf;
                const Buffers before = buf;
                float* in[2] = {buf.a.data(), buf.b.data()};
                float* out[2] = {buf.b.data(), buf.a.data()};
                run(in, out);
                for (int i = 0; i < 4; ++i) {
                    EXPECT_TRUE(sameResult(buf.b[i], write(before.a[i], before.b[i])));
                    EXPECT_TRUE(sameResult(buf.a[i], write(before.b[i], before.a[i])));
                }
            }
            {  // one buffer for both outputs: left written first, then right
                Buffers buf;
                const Buffers before = buf;
                float* in[2] = {buf.a.data(), buf.b.data()};
                float* out[2] = {buf.c.data(), buf.c.data()};
                run(in, out);
                for (int i = 0; i < 4; ++i) {
                    // The inner write is the left result and becomes the old value for the right
                    // one. Accumulating therefore leaves both contributions in c, while replacing
                    // leaves the right channel's result alone.
                    EXPECT_TRUE(sameResult(buf.c[i], write(before.b[i], write(before.a[i], before.c[i]))));
                }
            }
        }
    }
#else
    GTEST_SKIP() << "no x87 reference on this processor";
#endif
}

TEST(Processing, NoFramesTouchesNoSample) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    // A negative count must behave like zero. INT32_MIN is the extreme case: it has no positive
    // counterpart in 32 bits, and read as unsigned it would be a count of 2^31 frames.
    for (const std::int32_t frames : {0, -5, INT32_MIN}) {
        Buffers buf;
        const Buffers before = buf;
        float* in[2] = {buf.a.data(), buf.b.data()};
        float* out[2] = {buf.c.data(), buf.d.data()};
        fx.processReplacing(in, out, frames);
        fx.process(in, out, frames);
        EXPECT_EQ(buf.c, before.c) << frames;
        EXPECT_EQ(buf.d, before.d) << frames;
    }
}

// The third call repeats the first, so anything kept from the 0.75 setting would show. Both
// expected values are exact in a float (19/32 and 12749/16384), which is why plain equality needs
// no tolerance.
TEST(Processing, ADriveChangeTakesEffectAtTheNextCall) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    EXPECT_EQ(replacedAt(fx, 0.25f, 0.5f), 0.59375f);
    EXPECT_EQ(replacedAt(fx, 0.75f, 0.5f), 0.77813720703125f);
    EXPECT_EQ(replacedAt(fx, 0.25f, 0.5f), 0.59375f);
}

#if TOVRIN_TEST_HAS_X87_REFERENCE

// The form without a wait does not check for pending x87 exceptions, so reading the control word
// cannot itself trap.
std::uint16_t x87ControlWord() {
    std::uint16_t w;
    __asm__ volatile("fnstcw %0" : "=m"(w));
    return w;
}
void setX87ControlWord(std::uint16_t w) { __asm__ volatile("fldcw %0" : : "m"(w)); }
// MXCSR holds the SSE control bits and, in its low six bits, the sticky exception flags. Comparing
// the whole word therefore also detects a flag that was newly raised.
std::uint32_t mxcsr() {
    std::uint32_t w;
    __asm__ volatile("stmxcsr %0" : "=m"(w));
    return w;
}
void setMxcsr(std::uint32_t w) { __asm__ volatile("ldmxcsr %0" : : "m"(w)); }

struct RandomBlock {
    std::vector<float> left, right, outLeft, outRight;
};

// The output buffers get random content too, since accumulating adds to what is there. The four
// draws per frame have a fixed order; changing it would change the samples that a seed stands for.
RandomBlock randomBlock(std::uint32_t seed, int frames) {
    testing_support::SampleSource source(seed);
    RandomBlock b;
    for (int i = 0; i < frames; ++i) {
        b.left.push_back(source.next());
        b.right.push_back(source.next());
        b.outLeft.push_back(source.next());
        b.outRight.push_back(source.next());
    }
    return b;
}

// Processes one random block at `drive` and counts the samples that differ from the
// reference computed under a clean floating-point state.
long mismatchesAgainstReference(Instance& fx, float drive, std::uint32_t seed, bool replacing) {
    // An odd length is no multiple of any even group size, so a loop working on several frames at
    // a time would have a remainder to handle.
    const int frames = 1023;
    RandomBlock block = randomBlock(seed, frames);
    const RandomBlock before = block;
    float* in[2] = {block.left.data(), block.right.data()};
    float* out[2] = {block.outLeft.data(), block.outRight.data()};
    fx.setParameter(0, drive);
    // Both words are read after setParameter and directly before the call, so the two checks that
    // follow cover processing alone.
    const std::uint16_t callerX87 = x87ControlWord();
    const std::uint32_t callerMxcsr = mxcsr();
    if (replacing)
        fx.processReplacing(in, out, frames);
    else
        fx.process(in, out, frames);
    EXPECT_EQ(x87ControlWord(), callerX87) << "x87 control word not restored";
    EXPECT_EQ(mxcsr(), callerMxcsr) << "MXCSR not restored, flags included";
    // The reference needs a known SSE state: under the caller's flush-to-zero or rounding mode it
    // could go wrong in the same way as the code under test.
    setMxcsr(0x1F80);
    const reference::Curve curve = reference::curveForDrive(drive);
    long mismatches = 0;
    for (int i = 0; i < frames; ++i) {
        const float wantL = replacing ? reference::replacing(curve, before.left[i])
                                      : reference::accumulating(curve, before.left[i], before.outLeft[i]);
        const float wantR = replacing ? reference::replacing(curve, before.right[i])
                                      : reference::accumulating(curve, before.right[i], before.outRight[i]);
        // Differences are counted instead of reported one by one, as a single call compares 2046
        // samples.
        mismatches += !sameResult(block.outLeft[i], wantL);
        mismatches += !sameResult(block.outRight[i], wantR);
    }
    // The caller's state comes back, sticky flags included, so the next block on this thread again
    // runs under the setting being tested.
    setMxcsr(callerMxcsr);
    setX87ControlWord(callerX87);
    return mismatches;
}

TEST(Processing, MatchesTheReferenceOnManyRandomSamples) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    std::mt19937 engine(4242);
    long mismatches = 0;
    for (int block = 0; block < 400; ++block) {
        // Every third block draws a drive beyond 0 to 1 on either side. Even blocks replace and
        // odd ones accumulate, so both ranges meet both modes: block 0 is wide and replacing,
        // block 3 wide and accumulating. The drive is drawn in its own statement before the seed,
        // which keeps the random sequence fixed.
        const float drive = (block % 3 == 0) ? std::uniform_real_distribution<float>(-2.0f, 3.0f)(engine)
                                             : std::uniform_real_distribution<float>(0.0f, 1.0f)(engine);
        mismatches += mismatchesAgainstReference(fx, drive, engine(), (block & 1) == 0);
    }
    EXPECT_EQ(mismatches, 0);
}

// Hosts' threads arrive in many states; each must give the same bits, and get its own
// state back.
TEST(Processing, IsBitExactAndRestoresTheStateOnHostileThreads) {
    const struct {
        const char* what;
        std::uint16_t x87;
        std::uint32_t mxcsr;
    } states[] = {
        {"flush-to-zero and denormals-are-zero", 0x037F, 0x9FC0},
        {"x87 at 53-bit precision", 0x027F, 0x1F80},
        {"x87 at 24-bit precision", 0x007F, 0x1F80},
        {"rounding toward zero everywhere", 0x0F7F, 0x7F80},
        {"rounding up, sticky flags set", 0x0B7F, 0x5FBF},
        {"everything at once", 0x0C7F, 0xFFC0},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.what);
        // Control words belong to a thread, so one thread per state keeps the settings away from
        // the test runner.
        std::thread audioThread([&] {
            Instance fx;
            ASSERT_TRUE(fx.valid());
            // The state is loaded after the instance is created, so the blocks run under exactly
            // these words whatever creation did to them.
            setX87ControlWord(s.x87);
            setMxcsr(s.mxcsr);
            long mismatches = 0;
            for (int block = 0; block < 40; ++block) {
                // Odd blocks use 0.9, even ones climb from 0.3 to 0.68 at block 38. With the mode
                // changing every two blocks, each kind of drive is both replaced and accumulated.
                const float drive = block % 2 ? 0.9f : 0.3f + 0.01f * static_cast<float>(block);
                mismatches += mismatchesAgainstReference(fx, drive, 77 + block, block % 4 < 2);
                // Bit 6 of the x87 control word is reserved and is left out of the comparison.
                EXPECT_EQ(x87ControlWord() & ~0x40, s.x87 & ~0x40);
                // The six flag bits are ignored here, because the test's own arithmetic, such as
                // computing the drive, may raise them.
                EXPECT_EQ(mxcsr() & ~0x3Fu, s.mxcsr & ~0x3Fu);
            }
            EXPECT_EQ(mismatches, 0);
            setMxcsr(0x1F80);
            setX87ControlWord(0x037F);
        });
        audioThread.join();
    }
}

// Like fnstcw, this form does not wait, so a pending exception can be read here instead of
// trapping.
std::uint16_t x87StatusWord() {
    std::uint16_t w;
    __asm__ volatile("fnstsw %0" : "=m"(w));
    return w;
}

// A host that runs with x87 exceptions unmasked must not find one pending when the
// block returns: its next x87 instruction would trap.
TEST(Processing, LeavesNoPendingTrapForACallerWithUnmaskedExceptions) {
    std::thread audioThread([] {
        Instance fx;
        ASSERT_TRUE(fx.valid());
        fx.setParameter(0, 0.0f);  // 0 x infinity in the cubic term: an invalid operation
        float in[2] = {std::numeric_limits<float>::infinity(), 1e-45f}, out[2] = {};
        float* inputs[2] = {&in[0], &in[1]};
        float* outputs[2] = {&out[0], &out[1]};
        // Old flags must go before the masks are opened; a flag left from earlier would become a
        // pending trap as soon as its exception is unmasked.
        __asm__ volatile("fnclex");
        const std::uint16_t unmasked = 0x0360;  // every exception unmasked but inexact
        setX87ControlWord(unmasked);
        fx.processReplacing(inputs, outputs, 1);
        fx.process(inputs, outputs, 1);
        const std::uint16_t status = x87StatusWord();
        const std::uint16_t control = x87ControlWord();
        // Flags are cleared and exceptions masked again before the checks, so that no later x87
        // instruction in the test can trap.
        __asm__ volatile("fnclex");
        setX87ControlWord(0x037F);
        EXPECT_EQ(control & ~0x40, unmasked & ~0x40);
        // The mask leaves 0x1F, the five unmasked exceptions. The inexact flag may stay raised,
        // since it is masked and cannot trap.
        EXPECT_EQ(status & 0x3F & ~unmasked, 0) << "pending unmasked x87 exception, status " << std::hex << status;
        // A NaN shows that the invalid operation really took place, so the status check was not
        // passed for lack of an exception.
        EXPECT_TRUE(std::isnan(out[0]));
    });
    audioThread.join();
}

TEST(Processing, SubnormalsAreKeptUnderFlushToZero) {
    std::thread audioThread([] {
        Instance fx;
        ASSERT_TRUE(fx.valid());
        setMxcsr(0x9FC0);
        // At drive 0 the sample must come back bit for bit. Flushing at any step would turn it
        // into a zero and lose the 3 in the low bits.
        const float tiny = floatFromBits(0x00000003);  // 3 x 2^-149
        fx.setParameter(0, 0.0f);
        float in[2] = {tiny, -tiny}, out[2] = {};
        float* inputs[2] = {&in[0], &in[1]};
        float* outputs[2] = {&out[0], &out[1]};
        fx.processReplacing(inputs, outputs, 1);
        setMxcsr(0x1F80);
        EXPECT_EQ(bitsOf(out[0]), 0x00000003u);
        EXPECT_EQ(bitsOf(out[1]), 0x80000003u);
    });
    audioThread.join();
}

#endif

}  // namespace
