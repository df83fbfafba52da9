// A host's view of the built plug-in on every platform we ship: Linux on x86-64,
// x86-32, aarch64 and 32-bit ARM, Windows on x86-64 and x86-32. Loads the library with
// the platform's own loader, reaches the effect only through "main" and the record, and
// checks that every platform renders the same bits, whatever floating-point state the
// calling thread has.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "plugin/HostView.h"
#include "support/RenderChecksum.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using host_view::Instance;
using host_view::Library;

// ---- The calling thread's floating-point control, set as hosts leave it ------------

struct ThreadFloatingPointState {
    std::uint64_t x87 = 0, mxcsr = 0, fpcr = 0;  // fpcr: FPSCR's control bits on 32-bit ARM
    bool operator==(const ThreadFloatingPointState&) const = default;
};

ThreadFloatingPointState readThreadState() {
    ThreadFloatingPointState s;
#if defined(__i386__) || defined(__x86_64__)
    std::uint16_t cw;
    std::uint32_t csr;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    __asm__ volatile("stmxcsr %0" : "=m"(csr));
    s.x87 = cw;
    s.mxcsr = csr;
#elif defined(__aarch64__)
    std::uint64_t word;
    __asm__ volatile("mrs %0, fpcr" : "=r"(word));
    s.fpcr = word;
#elif defined(__arm__)
    std::uint32_t word;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(word));
    s.fpcr = word & ~0xF800009Fu;  // the control bits, without the condition and exception flags
#endif
    return s;
}

void writeThreadState(const ThreadFloatingPointState& s) {
#if defined(__i386__) || defined(__x86_64__)
    const std::uint16_t cw = static_cast<std::uint16_t>(s.x87);
    const std::uint32_t csr = static_cast<std::uint32_t>(s.mxcsr);
    __asm__ volatile("fldcw %0" : : "m"(cw));
    __asm__ volatile("ldmxcsr %0" : : "m"(csr));
#elif defined(__aarch64__)
    __asm__ volatile("msr fpcr, %0" : : "r"(s.fpcr));
#elif defined(__arm__)
    const std::uint32_t word = static_cast<std::uint32_t>(s.fpcr);
    __asm__ volatile("vmsr fpscr, %0" : : "r"(word));
#else
    (void)s;
#endif
}

// What an audio thread may be left with: 53-bit x87 precision rounding down (exceptions
// still masked, so that the test's own arithmetic cannot trap); SSE flush-to-zero,
// denormals-are-zero, rounding toward zero; on aarch64 flush-to-zero (FZ, FZ16),
// default NaN and rounding toward zero; on 32-bit ARM the same three in FPSCR.
ThreadFloatingPointState hostileState() {
    ThreadFloatingPointState s;
#if defined(__i386__) || defined(__x86_64__)
    s.x87 = 0x067F;
    s.mxcsr = 0x1F80 | 0x8000 | 0x6000 | 0x0040;
#elif defined(__aarch64__)
    s.fpcr = (1u << 25) | (1u << 24) | (3u << 22) | (1u << 19);
#elif defined(__arm__)
    s.fpcr = (1u << 25) | (1u << 24) | (3u << 22);
#endif
    return s;
}

// ---- Rendering through the record --------------------------------------------------

// Renders the checksum recipe through one instance, checking after every call that the
// plug-in left the thread's floating-point control as it found it.
std::uint64_t renderThroughRecord(const Instance& effect, const ThreadFloatingPointState& callerState) {
    int notRestored = 0;
    const std::uint64_t checksum = tovrin_test::renderChecksum(
        [&](float drive) { effect.setParameter(0, drive); },
        [&](bool accumulate, const float* inL, const float* inR, float* outL, float* outR, std::int32_t frames) {
            float* inputs[2] = {const_cast<float*>(inL), const_cast<float*>(inR)};
            float* outputs[2] = {outL, outR};
            writeThreadState(callerState);
            if (accumulate)
                effect.process(inputs, outputs, frames);
            else
                effect.processReplacing(inputs, outputs, frames);
            if (!(readThreadState() == callerState)) ++notRestored;
        });
    EXPECT_EQ(notRestored, 0) << "calls that left the floating-point control changed";
    return checksum;
}

class PortableHost : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library.loaded()) << "cannot load " << library.path() << ": " << library.error();
        effect = Instance::adopt(library.create());
        ASSERT_TRUE(effect.valid());
    }
    void TearDown() override {
        if (effect.valid()) {
            EXPECT_EQ(effect.close(), 1);
        }
    }
    Library library;
    Instance effect;
};

TEST_F(PortableHost, RecordDescribesTheStereoDriveEffect) {
    using namespace host_view;
    EXPECT_EQ(effect.read<std::int32_t>(kMagic), 0x56737450);     // "VstP"
    EXPECT_EQ(effect.read<std::int32_t>(kUniqueId), 0x7476726E);  // "tvrn"
    EXPECT_EQ(effect.read<std::int32_t>(kNumInputs), 2);
    EXPECT_EQ(effect.read<std::int32_t>(kNumOutputs), 2);
    EXPECT_EQ(effect.read<std::int32_t>(kNumParams), 1);
    EXPECT_EQ(effect.read<std::int32_t>(kFlags), 16);
    EXPECT_EQ(effect.getParameter(0), 0.25f);
}

TEST_F(PortableHost, RendersTheReferenceChecksum) {
    const std::uint64_t checksum = renderThroughRecord(effect, readThreadState());
    std::printf("render checksum: 0x%016" PRIx64 "\n", checksum);
    EXPECT_EQ(checksum, tovrin_test::kReferenceRenderChecksum);
}

TEST_F(PortableHost, HostileThreadStateChangesNoBitAndIsRestored) {
    const ThreadFloatingPointState original = readThreadState();
    const std::uint64_t checksum = renderThroughRecord(effect, hostileState());
    writeThreadState(original);
    EXPECT_EQ(checksum, tovrin_test::kReferenceRenderChecksum);
}

// Construction sets the x87 exception masks and the low precision bit of the calling
// thread and nothing else: no SSE bit, and on ARM (no x87 unit) nothing at all.
TEST(PortableHostConstruction, ChangesOnlyTheX87ControlWordOfTheCallingThread) {
    Library library;
    ASSERT_TRUE(library.loaded()) << library.error();
    const ThreadFloatingPointState original = readThreadState();
    ThreadFloatingPointState hostile = hostileState();
#if defined(__i386__) || defined(__x86_64__)
    // Every x87 exception unmasked: clear any pending flag first, or the next x87
    // instruction would trap on it.
    hostile.x87 = 0x0640;
    __asm__ volatile("fnclex");
#endif
    writeThreadState(hostile);
    Instance effect = Instance::adopt(library.create());
    const ThreadFloatingPointState after = readThreadState();
    writeThreadState(original);
    ASSERT_TRUE(effect.valid());
    EXPECT_EQ(after.mxcsr, hostile.mxcsr);
    EXPECT_EQ(after.fpcr, hostile.fpcr);
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_EQ(after.x87, 0x077Fu);  // 0x0640 with the six masks and bit 8 set
#endif
    EXPECT_EQ(effect.close(), 1);
}

#if defined(_WIN32)
// Windows starts every thread made with CreateThread at 53-bit x87 precision; hosts
// process on such threads.
struct ThreadRun {
    const Instance* effect = nullptr;
    std::uint16_t startingControlWord = 0;
    std::uint64_t checksum = 0;
};

DWORD WINAPI renderOnNewThread(LPVOID argument) {
    ThreadRun& run = *static_cast<ThreadRun*>(argument);
#if defined(__i386__) || defined(__x86_64__)
    __asm__ volatile("fnstcw %0" : "=m"(run.startingControlWord));
#endif
    run.checksum = renderThroughRecord(*run.effect, readThreadState());
    return 0;
}

TEST_F(PortableHost, ThreadFromCreateThreadRendersTheReferenceChecksum) {
    ThreadRun run;
    run.effect = &effect;
    HANDLE thread = CreateThread(nullptr, 0, renderOnNewThread, &run, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    std::printf("CreateThread x87 control word at start: 0x%04x\n", run.startingControlWord);
    EXPECT_EQ(run.startingControlWord & 0x0300, 0x0200) << "the thread did not start at 53-bit precision";
    EXPECT_EQ(run.checksum, tovrin_test::kReferenceRenderChecksum);
}
#endif

}  // namespace
