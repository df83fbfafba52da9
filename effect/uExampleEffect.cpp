#include "effect/uExampleEffect.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "effect/kernels/KernelPaths.h"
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
    char* out = buffer;
    *out++ = ' ';
    *out++ = ' ';
    if (value < 0) *out++ = '-';
    // The unsigned magnitude, so that the most negative value has one too.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    out += tovrin::writeDecimalDigits(magnitude, out);
    *out = '\0';
}

}  // namespace

AExampleEffect::AExampleEffect(audioMasterCallback hostCallback) : AudioEffect(hostCallback, 1, 1) {
    drive.store(0.25f, std::memory_order_relaxed);
    coeffsStale.store(true, std::memory_order_relaxed);
    setNumInputs(2);
    setNumOutputs(2);
    setCanReplacing(true);
    setUniqueId(tovrin::fourCharCode('t', 'v', 'r', 'n'));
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
    const float value = drive.load(std::memory_order_relaxed);
    // The coefficients are a function of the drive value alone (with one stage, stage 2's
    // stay as they were): the same bits as last time give the same coefficients.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    if (coefficientsComputed && bits == coefficientsDriveBits) return;
    coefficients = tovrin::coefficientsForDrive(value, coefficients);
    coefficientsDriveBits = bits;
    coefficientsComputed = true;
    // A stage whose coefficients stayed the same keeps its constants when they are rebuilt.
    kernelConstantsCurrent = false;
}

void AExampleEffect::process(float** inputs, float** outputs, std::int32_t sampleFrames) {
    renderBlock<tovrin::OutputMode::Accumulate>(inputs, outputs, sampleFrames);
}

void AExampleEffect::processReplacing(float** inputs, float** outputs, std::int32_t sampleFrames) {
    renderBlock<tovrin::OutputMode::Replace>(inputs, outputs, sampleFrames);
}

// Audio thread: no allocation, no lock. The stage count is decided once per call;
// the kernel path was chosen when the instance was made. A block too short for the
// vector kernel runs on the scalar kernel with only its part of the floating-point
// set-up; a call without frames only takes up a new Drive, and where the Drive is the
// one the coefficients came from touches no floating-point state at all; the vector
// kernel's constants are built by the first block that uses them after the
// coefficients changed.
template <tovrin::OutputMode Mode>
void AExampleEffect::renderBlock(float** inputs, float** outputs, std::int32_t sampleFrames) noexcept {
    if (sampleFrames <= 0 && coefficientsComputed &&
        std::bit_cast<std::uint32_t>(drive.load(std::memory_order_relaxed)) == coefficientsDriveBits)
        return;
    const tovrin::ScalarProcessingScope floatingPoint;
    if (coeffsStale.load(std::memory_order_relaxed)) updateCoefficients();
    if (sampleFrames <= 0) return;
    if (!tovrin::kernels::blockTakesLanes(kernelPath, sampleFrames)) {
        tovrin::shapeStereoBlock<Mode>(coefficients, inputs[0], inputs[1], outputs[0], outputs[1], sampleFrames);
        return;
    }
    const tovrin::VectorProcessingScope vectorFloatingPoint;
    if (!kernelConstantsCurrent) {
        kernelConstants =
            tovrin::kernels::makeKernelConstants(coefficients, kernelConstantsBuilt ? &kernelConstants : nullptr);
        kernelConstantsBuilt = true;
        kernelConstantsCurrent = true;
    }
    if (coefficients.twoStage) {
        tovrin::kernels::shapeBlockOn<Mode, 2>(kernelPath, coefficients, kernelConstants, inputs[0], inputs[1],
                                               outputs[0], outputs[1], sampleFrames, &kernelHint);
    } else {
        tovrin::kernels::shapeBlockOn<Mode, 1>(kernelPath, coefficients, kernelConstants, inputs[0], inputs[1],
                                               outputs[0], outputs[1], sampleFrames, &kernelHint);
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

void AExampleEffect::getProgramName(char* name) { std::memcpy(name, programName, std::strlen(programName) + 1); }

void AExampleEffect::getParamLabel(std::int32_t, char* label) { writeText(label, kParameterLabel); }

void AExampleEffect::getParamName(std::int32_t index, char* text) {
    if (index == 0) writeText(text, kParameterName);
}

void AExampleEffect::getParamDisplay(std::int32_t index, char* text) {
    if (index != 0) return;
    // Integer work on the value's bits: the host may call this on a thread that traps
    // floating-point exceptions, and a NaN or infinite Drive must still show its text.
    writeDisplayText(text, tovrin::nearestIntegerOfProduct(drive.load(std::memory_order_relaxed), 100));
}
