// Processing with arbitrary sample bits, drive bits and block lengths, on buffers
// laid out in any way a host could: separate, in place, crossed, one buffer for
// both outputs, one pointer array for inputs and outputs, or partly overlapping,
// and from a thread whose floating-point control the host left in any state.
// The result must equal the scalar kernel run on a copy of the same memory, and
// the caller's control words must come back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzHost.h"
#include "effect/SaturationKernel.h"
#include "framework/FloatingPointEnvironment.h"

using namespace tovrin_fuzz;

namespace {

constexpr std::int32_t kMaxFrames = 512;

struct Layout {
    std::size_t channelOffset[4];  // left in, right in, left out, right out
    bool sharedPointerArray;       // inputs and outputs are one array (outputs as inputs)
};

// Equal bits, or both NaN: the arithmetic fixes that a result is NaN, not which one.
bool sameSample(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

template <tovrin::OutputMode Mode>
void referenceBlock(const tovrin::DriveCoefficients& c, float** inputs, float** outputs, std::int32_t frames) {
    if (frames > 0) tovrin::shapeStereoBlock<Mode>(c, inputs[0], inputs[1], outputs[0], outputs[1], frames);
}

// Any rounding, precision, flush-to-zero and denormals-are-zero setting the host
// may have left; exceptions stay masked, as the fuzzer's own code needs them.
struct CallerFloatingPoint {
    std::uint16_t x87 = tovrin::kProcessingX87ControlWord;
    std::uint32_t mxcsr = tovrin::kProcessingMxcsr;

    explicit CallerFloatingPoint(FuzzedDataProvider& input) {
        const auto bits = input.ConsumeIntegral<std::uint16_t>();
        // Exception masks and the bit that always reads as set; precision and rounding vary.
        x87 = static_cast<std::uint16_t>(0x007F | ((bits & 0x0F) << 8));
        mxcsr = 0x1F80u | ((bits >> 4) & 0x3u) << 13 | ((bits >> 6) & 1u) << 15 | ((bits >> 7) & 1u) << 6;
    }
    void apply() const {
#if TOVRIN_HAS_X87
        tovrin::writeX87ControlWord(x87);
#endif
#if TOVRIN_HAS_MXCSR
        tovrin::writeMxcsr(mxcsr);
#endif
    }
    void checkUnchanged() const {
#if TOVRIN_HAS_X87
        check(tovrin::readX87ControlWord() == x87, "the caller's x87 control word changed");
#endif
#if TOVRIN_HAS_MXCSR
        check(tovrin::readMxcsr() == mxcsr, "the caller's MXCSR changed");
#endif
    }
};

void restoreDefaultFloatingPoint() {
#if TOVRIN_HAS_X87
    tovrin::writeX87ControlWord(tovrin::kProcessingX87ControlWord);
#endif
#if TOVRIN_HAS_MXCSR
    tovrin::writeMxcsr(tovrin::kProcessingMxcsr);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    AEffect* const effect = openInstance();
    tovrin::DriveCoefficients referenceCoefficients;  // what the kernel keeps between blocks

    // A few blocks per input on one instance, so that coefficient changes between
    // blocks (two stages, then one) are covered as well.
    for (int block = 0; block < 4 && input.remaining_bytes() > 0; ++block) {
        const float drive = std::bit_cast<float>(input.ConsumeIntegral<std::uint32_t>());
        const bool replacing = input.ConsumeBool();
        const std::int32_t frames = input.ConsumeIntegralInRange<std::int32_t>(-3, kMaxFrames);
        const std::size_t length = frames > 0 ? static_cast<std::size_t>(frames) : 0;
        const std::size_t arenaSize = input.ConsumeIntegralInRange<std::size_t>(length, 4 * length + 8);
        Layout layout{};
        for (std::size_t& offset : layout.channelOffset) {
            offset = input.ConsumeIntegralInRange<std::size_t>(0, arenaSize - length);
        }
        layout.sharedPointerArray = input.ConsumeIntegralInRange<int>(0, 7) == 0;
        const CallerFloatingPoint caller(input);

        // The memory the host hands over, exactly as large as the layout needs, so
        // that AddressSanitizer sees any access beyond it.
        std::vector<float> arena(arenaSize);
        for (float& sample : arena) sample = std::bit_cast<float>(input.ConsumeIntegral<std::uint32_t>());
        std::vector<float> expected = arena;

        auto channels = [&layout, frames](std::vector<float>& memory, float*(&in)[2], float*(&out)[2]) {
            for (int c = 0; c < 2; ++c) {
                in[c] = frames > 0 ? memory.data() + layout.channelOffset[c] : nullptr;
                out[c] = frames > 0 ? memory.data() + layout.channelOffset[2 + c] : nullptr;
            }
        };
        float* in[2];
        float* out[2];
        channels(arena, in, out);
        float** const inputs = layout.sharedPointerArray ? out : in;

        effect->setParameter(effect, 0, drive);
        caller.apply();
        if (replacing)
            effect->processReplacing(effect, inputs, out, frames);
        else
            effect->process(effect, inputs, out, frames);
        caller.checkUnchanged();
        restoreDefaultFloatingPoint();

        float* refIn[2];
        float* refOut[2];
        channels(expected, refIn, refOut);
        {
            const tovrin::ProcessingFloatingPointScope floatingPoint;
            referenceCoefficients = tovrin::coefficientsForDrive(drive, referenceCoefficients);
            float** const refInputs = layout.sharedPointerArray ? refOut : refIn;
            if (replacing)
                referenceBlock<tovrin::OutputMode::Replace>(referenceCoefficients, refInputs, refOut, frames);
            else
                referenceBlock<tovrin::OutputMode::Accumulate>(referenceCoefficients, refInputs, refOut, frames);
        }
        for (std::size_t i = 0; i < arenaSize; ++i) {
            check(sameSample(arena[i], expected[i]), "processing differs from the scalar kernel");
        }
    }
    check(dispatch(effect, effClose) == 1, "effClose answers 1");
    return 0;
}
