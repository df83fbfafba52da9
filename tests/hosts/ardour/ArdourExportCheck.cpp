// Compares a host's export of a stereo track through Tovrin with the drive kernel's
// curve applied to the track's two source files.
//
//   tovrin-export-check LEFT.wav RIGHT.wav EXPORT.wav DRIVE SKIP TOLERANCE
//
// The export may start the audio some frames later than the sources (the offset is
// searched); its first SKIP frames (a host's fade-in) and the last SKIP/16 are left
// out. Prints the offset and the largest difference; exits 0 when that difference is
// at most TOLERANCE, 1 when it is larger, 2 on a usage or file error.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestFiles.h"

namespace {

// One channel of a file, de-interleaved.
std::vector<float> channelOf(const render_test::Audio& audio, int channel) {
    std::vector<float> samples;
    for (std::size_t i = static_cast<std::size_t>(channel); i < audio.samples.size();
         i += static_cast<std::size_t>(audio.channels)) {
        samples.push_back(audio.samples[i]);
    }
    return samples;
}

// The largest |export[i + offset] - expected[i]| over the compared range.
double worstDifference(const std::vector<float>& exported, const std::vector<float>& expected, long offset,
                       std::size_t begin, std::size_t end) {
    double worst = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        const long j = static_cast<long>(i) + offset;
        const double e =
            (j >= 0 && j < static_cast<long>(exported.size())) ? exported[static_cast<std::size_t>(j)] : 0.0;
        worst = std::max(worst, std::fabs(e - expected[i]));
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fputs("usage: tovrin-export-check LEFT.wav RIGHT.wav EXPORT.wav DRIVE SKIP TOLERANCE\n", stderr);
        return 2;
    }
    try {
        const render_test::Audio exportedFile = render_test::readAudio(argv[3]);
        const auto drive = static_cast<float>(std::atof(argv[4]));
        const auto skip = static_cast<std::size_t>(std::atol(argv[5]));
        const double tolerance = std::atof(argv[6]);
        if (exportedFile.channels != 2) throw std::runtime_error("the export is not stereo");
        const std::vector<float> exported[2] = {channelOf(exportedFile, 0), channelOf(exportedFile, 1)};
        const std::vector<float> expected[2] = {
            render_test::expectedDriveOutput(channelOf(render_test::readAudio(argv[1]), 0), drive),
            render_test::expectedDriveOutput(channelOf(render_test::readAudio(argv[2]), 0), drive)};
        const std::size_t frames = expected[0].size();
        if (frames < 2 * skip + 4096) throw std::runtime_error("the sources are too short for the fade-in skipped");
        const std::size_t end = frames - skip / 16;

        // Noise matches itself at one offset only: find it on a short stretch, then
        // compare everything at that offset.
        constexpr long kSearch = 8192;
        long offset = 0;
        double best = INFINITY;
        for (long candidate = -kSearch; candidate <= kSearch; ++candidate) {
            const double d = worstDifference(exported[0], expected[0], candidate, skip, skip + 256);
            if (d < best) {
                best = d;
                offset = candidate;
            }
        }
        const double worst = std::max(worstDifference(exported[0], expected[0], offset, skip, end),
                                      worstDifference(exported[1], expected[1], offset, skip, end));
        // Where the host's fade-in ends: the last frame before SKIP that still differs.
        std::size_t fadeEnd = 0;
        for (std::size_t i = 0; i < skip; ++i) {
            if (worstDifference(exported[0], expected[0], offset, i, i + 1) > tolerance) fadeEnd = i + 1;
        }
        std::printf(
            "offset %ld frames, matching from frame %zu; compared frames %zu to %zu: largest difference %.3g "
            "(tolerance %.3g)\n",
            offset, fadeEnd, skip, end, worst, tolerance);
        return worst <= tolerance ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovrin-export-check: %s\n", error.what());
        return 2;
    }
}
