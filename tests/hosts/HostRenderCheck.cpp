// Compares a host's render through Tovrin with the drive kernel's curve applied to
// the same host's render without Tovrin, bit for bit.
//
//   tovrin-host-render-check REFERENCE.wav RENDER.wav DRIVE
//
// Both files must have the same channel count and length. Prints how many samples
// match; exits 0 when every sample's bit pattern is the curve's, 1 when any differs
// or when the reference is mostly silence (the curve maps 0 to 0, so silence would
// match any drive), 2 on a usage or file error.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "TestFiles.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: tovrin-host-render-check REFERENCE.wav RENDER.wav DRIVE\n", stderr);
        return 2;
    }
    try {
        const render_test::Audio reference = render_test::readAudio(argv[1]);
        const render_test::Audio rendered = render_test::readAudio(argv[2]);
        const auto drive = static_cast<float>(std::atof(argv[3]));
        if (reference.channels != rendered.channels || reference.samples.size() != rendered.samples.size()) {
            std::printf("the render has %d channels and %lld frames, the reference %d and %lld\n", rendered.channels,
                        static_cast<long long>(rendered.frames()), reference.channels,
                        static_cast<long long>(reference.frames()));
            return 1;
        }
        const std::vector<std::uint32_t> expected =
            render_test::bitsOf(render_test::expectedDriveOutput(reference.samples, drive));
        const std::vector<std::uint32_t> actual = render_test::bitsOf(rendered.samples);
        std::size_t matching = 0;
        std::size_t audible = 0;
        std::size_t firstDifference = actual.size();
        for (std::size_t i = 0; i < actual.size(); ++i) {
            if (actual[i] == expected[i]) {
                ++matching;
            } else if (firstDifference == actual.size()) {
                firstDifference = i;
            }
            if (reference.samples[i] != 0.0f) ++audible;
        }
        std::printf("Drive %g: %zu of %zu samples bit-exact (%zu non-zero in the reference)\n", drive, matching,
                    actual.size(), audible);
        if (firstDifference != actual.size()) {
            std::printf(
                "first difference at sample %zu: %a rendered, %a expected from %a\n", firstDifference,
                static_cast<double>(rendered.samples[firstDifference]),
                static_cast<double>(render_test::expectedDriveOutput({reference.samples[firstDifference]}, drive)[0]),
                static_cast<double>(reference.samples[firstDifference]));
        }
        if (2 * audible < actual.size()) {
            std::puts("the reference is mostly silence: nothing to compare");
            return 1;
        }
        return matching == actual.size() ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovrin-host-render-check: %s\n", error.what());
        return 2;
    }
}
