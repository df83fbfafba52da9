// The drive effect: a memoryless stereo soft saturator with one parameter, Drive.
#pragma once

#include <atomic>
#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/kernels/KernelConstants.h"
#include "effect/kernels/KernelPaths.h"
#include "framework/DAudioE.h"

class AExampleEffect : public AudioEffect {
public:
    explicit AExampleEffect(audioMasterCallback hostCallback);

    void process(float** inputs, float** outputs, std::int32_t sampleFrames) override;
    void processReplacing(float** inputs, float** outputs, std::int32_t sampleFrames) override;
    void setProgramName(char* name) override;
    void getProgramName(char* name) override;
    void getParamLabel(std::int32_t index, char* label) override;
    void getParamDisplay(std::int32_t index, char* text) override;
    void getParamName(std::int32_t index, char* text) override;
    void setParameter(std::int32_t index, float value) override;
    float getParameter(std::int32_t index) override;

    // Recomputes the coefficients from one reading of `drive`; when they changed, the
    // vector kernel's constants are rebuilt by the next block that uses them.
    // Processing calls only.
    void updateCoefficients() noexcept;

    // The kernel path this instance's blocks take: the fastest one the processor
    // offers, unless a test or a benchmark picks another (an unavailable path runs
    // the scalar kernel). Not while a processing call runs.
    void useKernelPath(tovrin::kernels::KernelPath path) noexcept { kernelPath = path; }

    static constexpr int kProgramNameSize = 64;

private:
    template <tovrin::OutputMode Mode>
    void renderBlock(float** inputs, float** outputs, std::int32_t sampleFrames) noexcept;

    char programName[kProgramNameSize] = {};
    // Shared with the thread that sets the parameter: single relaxed loads and stores.
    std::atomic<float> drive{0.25f};
    // Written and read only by processing calls, inside their floating-point scope (the
    // constructor runs on the host's thread, with the host's floating-point settings).
    // The constants belong to the coefficients beside them while kernelConstantsCurrent.
    tovrin::DriveCoefficients coefficients;
    tovrin::kernels::KernelConstants kernelConstants;
    bool kernelConstantsCurrent = false;
    bool kernelConstantsBuilt = false;  // once: stages that did not change are kept
    // The drive value the coefficients were last computed from.
    std::uint32_t coefficientsDriveBits = 0;
    bool coefficientsComputed = false;
    tovrin::kernels::KernelHint kernelHint;
    tovrin::kernels::KernelPath kernelPath = tovrin::kernels::preferredKernelPath();
    // Set by the constructor and by every setParameter; never reset, so no parameter
    // change can be lost to a race with a running block.
    std::atomic<bool> coeffsStale{true};

    static_assert(std::atomic<float>::is_always_lock_free);
    static_assert(std::atomic<bool>::is_always_lock_free);
};
