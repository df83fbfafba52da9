/*
 * Streams audio from the input file through the plug-in to the output file, one block at a time.
 * renderFile first lets checkCompatible refuse combinations it cannot handle, then repeats: read
 * interleaved frames, spread them over the planar input buffers, call the plug-in, interleave its
 * outputs and write them. The buffers are allocated once, before the loop, and reused for every
 * block.
 */
#include "tools/render/RenderLoop.h"

#include <algorithm>
#include <string>
#include <vector>

namespace render {

namespace {

// Planar buffers for every plug-in channel, with the pointer arrays the record's
// entries take.
struct ChannelBuffers {
    // At least one channel is made even for a count of 0, so the plug-in gets a valid pointer
    // array. The pointers aim into the vectors in samples, which must therefore never be resized,
    // nor the struct copied.
    ChannelBuffers(int count, std::int32_t frames)
        : samples(static_cast<std::size_t>(std::max(count, 1)), std::vector<float>(static_cast<std::size_t>(frames))) {
        for (auto& channel : samples) pointers.push_back(channel.data());
    }
    void clear() {
        for (auto& channel : samples) std::fill(channel.begin(), channel.end(), 0.0f);
    }
    std::vector<std::vector<float>> samples;
    std::vector<float*> pointers;
};

}  // namespace

// The entry tests here are what allow renderFile to call its chosen function pointer without a
// null check. A plug-in with no inputs passes; it is simply fed nothing.
void checkCompatible(const AEffect& effect, int channels, ProcessingMode mode) {
    if (effect.numOutputs < channels) {
        throw ToolError("the plug-in has " + std::to_string(effect.numOutputs) +
                        (effect.numOutputs == 1 ? " output; a " : " outputs; a ") +
                        (channels == 1 ? "mono" : "stereo") + " file needs " + std::to_string(channels));
    }
    if (effect.numInputs == 1 && channels == 2) {
        throw ToolError("the plug-in has one input; render a mono file through it");
    }
    if (mode == ProcessingMode::Replacing &&
        ((effect.flags & effFlagsCanReplacing) == 0 || effect.processReplacing == nullptr)) {
        throw ToolError("the plug-in offers no replacing processing; use --mode accumulating");
    }
    if (mode == ProcessingMode::Accumulating && effect.process == nullptr) {
        throw ToolError("the plug-in offers no accumulating processing; use --mode replacing");
    }
}

std::int64_t renderFile(AEffect& effect, InputFile& input, OutputFile& output, ProcessingMode mode,
                        std::int32_t blockSize, const ProgressReport& progress, const std::atomic<bool>& interrupted) {
    const int channels = input.channels();
    checkCompatible(effect, channels, mode);
    ChannelBuffers in(effect.numInputs, blockSize);
    ChannelBuffers out(effect.numOutputs, blockSize);
    std::vector<float> interleaved(static_cast<std::size_t>(blockSize) * static_cast<std::size_t>(channels));
    const ProcessEntry entry = mode == ProcessingMode::Replacing ? effect.processReplacing : effect.process;
    // Mono feeds both of the first two inputs; anything beyond stays silent.
    const int fedInputs = std::min(effect.numInputs, 2);

    std::int64_t done = 0;
    for (;;) {
        // Checked once per block, so a stop request waits for the current block to finish. Relaxed
        // order is enough because the flag guards no other data.
        if (interrupted.load(std::memory_order_relaxed)) throw ToolError("interrupted; no output written");
        const auto frames = static_cast<std::int32_t>(input.read(interleaved.data(), blockSize));
        if (frames == 0) break;
        for (int c = 0; c < fedInputs; ++c) {
            // For stereo, inputs 0 and 1 take channels 0 and 1; for mono, channels - 1 is 0, so
            // both take channel 0.
            const int source = std::min(c, channels - 1);
            float* target = in.pointers[static_cast<std::size_t>(c)];
            for (std::int32_t i = 0; i < frames; ++i)
                target[i] = interleaved[static_cast<std::size_t>(i * channels + source)];
        }
        // Accumulating processing adds to what the buffers hold, so without this the previous
        // block would sound again.
        if (mode == ProcessingMode::Accumulating) out.clear();
        // Passes the frames actually read, not blockSize: 1200 frames at 512 go through as 512,
        // 512 and 176.
        entry(&effect, in.pointers.data(), out.pointers.data(), frames);
        // The interleaved buffer can take the result because its input was already copied into the
        // planar buffers. Stereo frame 3 lands at positions 6 and 7.
        for (int c = 0; c < channels; ++c) {
            const float* source = out.pointers[static_cast<std::size_t>(c)];
            for (std::int32_t i = 0; i < frames; ++i)
                interleaved[static_cast<std::size_t>(i * channels + c)] = source[i];
        }
        output.write(interleaved.data(), frames);
        done += frames;
        // An empty std::function tests false, so callers may pass no report at all.
        if (progress) progress(done);
    }
    return done;
}

}  // namespace render
