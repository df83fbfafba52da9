#include "effect/uExampleEffect.h"

#include <cstring>

#include "framework/FloatingPointEnvironment.h"
#include "framework/VSTUtils.h"

namespace {

constexpr char kDefaultProgramName[] = "Default";
constexpr char kParameterName[] = " Drive  ";
constexpr char kParameterLabel[] = "  %    ";

// Copies a constant text and its terminator, nothing more.
template <std::size_t N>
void writeText(char* buffer, const char (&text)[N]) {
    std::memcpy(buffer, text, N);
}

// "  " and the decimal digits of `value`, with a minus sign when negative.
void writeDisplayText(char* buffer, std::int64_t value) {
    char digits[20];
    int count = 0;
    // Work on the unsigned magnitude so that the most negative value has one too.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char* out = buffer;
    *out++ = ' ';
    *out++ = ' ';
    if (value < 0) *out++ = '-';
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
}

}  // namespace

AExampleEffect::AExampleEffect(audioMasterCallback hostCallback) : AudioEffect(hostCallback, 1, 1) {
    drive.store(0.25f, std::memory_order_relaxed);
    coeffsStale.store(true, std::memory_order_relaxed);
    setNumInputs(2);
    setNumOutputs(2);
    setCanReplacing(true);
    setUniqueId(fourCharCode('t', 'v', 'r', 'n'));
    writeText(programName, kDefaultProgramName);
}

void AExampleEffect::setParameter(std::int32_t index, float value) {
    if (index == 0) drive.store(value, std::memory_order_relaxed);
    coeffsStale.store(true, std::memory_order_relaxed);
}

float AExampleEffect::getParameter(std::int32_t index) {
    return index == 0 ? tovrin::resultForHost(drive.load(std::memory_order_relaxed)) : 0.0f;
}

void AExampleEffect::updateCoefficients() noexcept {
    coefficients = tovrin::coefficientsForDrive(drive.load(std::memory_order_relaxed), coefficients);
}

void AExampleEffect::process(float** inputs, float** outputs, std::int32_t sampleFrames) {
    renderBlock<tovrin::OutputMode::Accumulate>(inputs, outputs, sampleFrames);
}

void AExampleEffect::processReplacing(float** inputs, float** outputs, std::int32_t sampleFrames) {
    renderBlock<tovrin::OutputMode::Replace>(inputs, outputs, sampleFrames);
}

// Called from the audio thread; must not allocate or lock. The stage count is
// decided once per call; the kernel path was chosen at construction.
template <tovrin::OutputMode Mode>
void AExampleEffect::renderBlock(float** inputs, float** outputs, std::int32_t sampleFrames) noexcept {
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    if (coeffsStale.load(std::memory_order_relaxed)) updateCoefficients();
    if (sampleFrames <= 0) return;
    if (coefficients.twoStage) {
        tovrin::shapeBlockOn<Mode, 2>(kernelPath, coefficients, inputs[0], inputs[1], outputs[0], outputs[1],
                                      sampleFrames);
    } else {
        tovrin::shapeBlockOn<Mode, 1>(kernelPath, coefficients, inputs[0], inputs[1], outputs[0], outputs[1],
                                      sampleFrames);
    }
}

void AExampleEffect::setProgramName(char* name) {
    int length = 0;
    while (length < kProgramNameSize - 1 && name[length] != '\0') {
        programName[length] = name[length];
        ++length;
    }
    programName[length] = '\0';
}

void AExampleEffect::getProgramName(char* name) {
    std::memcpy(name, programName, std::strlen(programName) + 1);
}

void AExampleEffect::getParamLabel(std::int32_t, char* label) { writeText(label, kParameterLabel); }

void AExampleEffect::getParamName(std::int32_t index, char* text) {
    if (index == 0) writeText(text, kParameterName);
}

void AExampleEffect::getParamDisplay(std::int32_t index, char* text) {
    if (index != 0) return;
    // Integer work on the value's bits: the host may call this on a thread that traps
    // floating-point exceptions, and a NaN or infinite Drive must still show its text.
    writeDisplayText(text, nearestIntegerOfProduct(drive.load(std::memory_order_relaxed), 100));
}
