// The processing loop: file frames in, plug-in blocks through, file frames out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "host/DAEffect.h"
#include "tools/render/AudioFiles.h"
#include "tools/render/Options.h"
#include "tools/render/ToolError.h"

namespace render {

// Checks that the plug-in can take a file of `channels` channels in `mode`: enough
// outputs, an input per channel, and the processing entry present. Throws ToolError.
void checkCompatible(const AEffect& effect, int channels, ProcessingMode mode);

// Called after each block with the frames done so far.
using ProgressReport = std::function<void(std::int64_t framesDone)>;

// Renders the whole input through `effect`, which must be resumed. Mono feeds plug-in
// inputs 0 and 1 and writes output 0; stereo feeds inputs 0 and 1 and writes outputs 0
// and 1. Further inputs get silence; further outputs are ignored. In accumulating mode
// the output buffers are cleared before each call. Stops with ToolError when
// `interrupted` becomes true. Returns the frames rendered.
std::int64_t renderFile(AEffect& effect, InputFile& input, OutputFile& output, ProcessingMode mode,
                        std::int32_t blockSize, const ProgressReport& progress, const std::atomic<bool>& interrupted);

}  // namespace render
