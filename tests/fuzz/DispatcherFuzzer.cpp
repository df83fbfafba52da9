// A host gone wrong: a sequence of dispatcher calls with arbitrary opcode, index,
// value, opt and either no buffer or a 256-byte one of arbitrary content, mixed
// with parameter calls. Each answer and each byte written to the buffer is
// checked against a small model of what a host may rely on; AddressSanitizer
// reports any access beyond the buffer, which is allocated to its exact size.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzHost.h"
#include "framework/VSTUtils.h"

using namespace tovrin_fuzz;

namespace {

constexpr std::size_t kBufferSize = 256;

// What the host can know of the instance from its own calls.
struct Model {
    std::int32_t program = 0;
    std::string programName = "Default";
    float drive = 0.25f;
};

// The display of `drive`, worked out with the C library: "  " and the nearest
// integer to drive x 100, halfway cases to even; values with no 64-bit answer show
// the most negative 64-bit integer, as the conversion gives them.
std::string expectedDisplay(float drive) {
    const double hundredfold = static_cast<double>(drive) * 100.0;  // exact
    char text[32];
    if (std::isfinite(hundredfold) && std::fabs(hundredfold) < 9223372036854775808.0) {
        const double nearest = std::nearbyint(hundredfold);  // default rounding: to nearest, ties to even
        std::snprintf(text, sizeof text, "  %lld", static_cast<long long>(nearest));
    } else {
        std::snprintf(text, sizeof text, "  %lld", static_cast<long long>(INT64_MIN));
    }
    return text;
}

// Checks that the call wrote exactly `text` and its terminator at the buffer's start
// and left every later byte as it was.
void checkWritten(const char* buffer, const char* before, const std::string& text, const char* what) {
    check(std::memcmp(buffer, text.c_str(), text.size() + 1) == 0, what);
    check(std::memcmp(buffer + text.size() + 1, before + text.size() + 1, kBufferSize - text.size() - 1) == 0,
          "bytes beyond the text changed");
}

void checkUntouched(const char* buffer, const char* before, const char* what) {
    check(std::memcmp(buffer, before, kBufferSize) == 0, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    char before[kBufferSize];
    const std::vector<char> initial = input.ConsumeBytes<char>(kBufferSize);
    std::memset(buffer.get(), 0, kBufferSize);
    if (!initial.empty()) std::memcpy(buffer.get(), initial.data(), initial.size());

    AEffect* effect = openInstance();
    Model model;
    for (int call = 0; call < 64 && input.remaining_bytes() > 0; ++call) {
        const int kind = input.ConsumeIntegralInRange<int>(0, 3);
        // Mostly small indices and opcodes, so that the handled ones come up often.
        const std::int32_t index = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int32_t>(-2, 2)
                                                       : input.ConsumeIntegral<std::int32_t>();
        if (kind == 2) {
            const float value = std::bit_cast<float>(input.ConsumeIntegral<std::uint32_t>());
            effect->setParameter(effect, index, value);
            if (index == 0) model.drive = value;
            continue;
        }
        if (kind == 3) {
            const float read = effect->getParameter(effect, index);
            const float expected = index == 0 ? model.drive : 0.0f;
            check(std::bit_cast<std::uint32_t>(read) == std::bit_cast<std::uint32_t>(expected),
                  "getParameter does not give back the value set");
            continue;
        }
        const std::int32_t opcode = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int32_t>(-1, 24)
                                                        : input.ConsumeIntegral<std::int32_t>();
        const HostIntPtr value = input.ConsumeIntegral<HostIntPtr>();
        const float opt = std::bit_cast<float>(input.ConsumeIntegral<std::uint32_t>());
        char* const ptr = input.ConsumeIntegralInRange<int>(0, 3) == 0 ? nullptr : buffer.get();
        std::memcpy(before, buffer.get(), kBufferSize);

        const HostIntPtr answer = dispatch(effect, opcode, index, value, ptr, opt);

        if (opcode == effClose) {
            check(answer == 1, "effClose answers 1");
            effect = openInstance();
            model = Model{};
            continue;
        }
        // Opcode 2 compares the value narrowed to 32 bits with the one program.
        if (opcode == effSetProgram && static_cast<std::int32_t>(value) < 1)
            model.program = static_cast<std::int32_t>(value);
        const HostIntPtr expectedAnswer = opcode == effGetProgram ? model.program
                                          : opcode == effIdentify ? tovrin::fourCharCode('N', 'v', 'E', 'f')
                                                                  : 0;
        check(answer == expectedAnswer, "unexpected dispatcher answer");
        if (ptr == nullptr) continue;

        switch (opcode) {
            case effSetProgramName:
                checkUntouched(buffer.get(), before, "effSetProgramName wrote into the host's text");
                model.programName.assign(before, strnlen(before, 63));
                break;
            case effGetProgramName:
                checkWritten(buffer.get(), before, model.programName, "program name");
                break;
            case effGetParamLabel:
                checkWritten(buffer.get(), before, "  %    ", "parameter label");
                break;
            case effGetParamDisplay:
                if (index == 0)
                    checkWritten(buffer.get(), before, expectedDisplay(model.drive), "parameter display");
                else
                    checkUntouched(buffer.get(), before, "display of a parameter that does not exist");
                break;
            case effGetParamName:
                if (index == 0)
                    checkWritten(buffer.get(), before, " Drive  ", "parameter name");
                else
                    checkUntouched(buffer.get(), before, "name of a parameter that does not exist");
                break;
            default:
                checkUntouched(buffer.get(), before, "an opcode without text touched the buffer");
                break;
        }
    }
    check(dispatch(effect, effClose) == 1, "effClose answers 1");
    return 0;
}
