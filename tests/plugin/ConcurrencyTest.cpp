// The host sets, reads and shows the parameter from its own threads while another
// thread processes audio, without any synchronisation, as hosts do. Every block
// must be shaped wholly by one of the drive values that were set, and every read
// must give one of them, never a mixture. Built with ThreadSanitizer, this test
// also proves that the plug-in's shared fields are accessed without a data race.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugin/HostView.h"

namespace {

using namespace host_view;

constexpr std::int32_t kFrames = 64;
constexpr float kDrives[2] = {0.25f, 0.75f};  // one and two shaping stages
const char* const kDisplays[2] = {"  25", "  75"};

struct Block {
    std::vector<float> left, right;
    Block() : left(kFrames), right(kFrames) {}
    bool operator==(const Block& other) const {
        return std::memcmp(left.data(), other.left.data(), kFrames * sizeof(float)) == 0 &&
               std::memcmp(right.data(), other.right.data(), kFrames * sizeof(float)) == 0;
    }
};

// Accumulating processing adds onto what the outputs hold; they start from this.
void fillOutputs(Block& out) {
    for (std::int32_t i = 0; i < kFrames; ++i) {
        out.left[i] = 0.125f * static_cast<float>(i % 5);
        out.right[i] = -0.0625f * static_cast<float>(i % 3);
    }
}

void render(const Instance& effect, bool replacing, Block& in, Block& out) {
    fillOutputs(out);
    float* inputs[2] = {in.left.data(), in.right.data()};
    float* outputs[2] = {out.left.data(), out.right.data()};
    if (replacing)
        effect.processReplacing(inputs, outputs, kFrames);
    else
        effect.process(inputs, outputs, kFrames);
}

std::string displayText(const Instance& effect) {
    char text[64] = {};
    effect.dispatch(kGetParamDisplay, 0, 0, text);
    return text;
}

TEST(PluginConcurrency, ParameterTrafficOnOtherThreadsAgainstProcessing) {
    Block input;
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> sample(-1.2f, 1.2f);
    for (std::int32_t i = 0; i < kFrames; ++i) {
        input.left[i] = sample(random);
        input.right[i] = sample(random);
    }

    // What each drive gives, rendered beforehand by an instance no other thread touches.
    Block expected[2][2];  // [drive][replacing]
    {
        Instance reference;
        ASSERT_TRUE(reference.valid());
        for (int d = 0; d < 2; ++d) {
            reference.setParameter(0, kDrives[d]);
            for (int mode = 0; mode < 2; ++mode) render(reference, mode == 1, input, expected[d][mode]);
        }
        reference.close();
    }
    ASSERT_FALSE(expected[0][1] == expected[1][1]) << "the two drives must be told apart";

    Instance effect;
    ASSERT_TRUE(effect.valid());
    effect.dispatch(kMainsChanged, 0, 1);

    std::atomic<bool> audioDone{false};
    std::atomic<long> badParameterReads{0}, badDisplays{0}, controlRounds{0};

    // The host's controller: alternates the drive and reads it back.
    std::thread controller([&] {
        for (long round = 0; !audioDone.load(std::memory_order_relaxed); ++round) {
            effect.setParameter(0, kDrives[round % 2 == 0 ? 1 : 0]);
            const float read = effect.getParameter(0);
            if (read != kDrives[0] && read != kDrives[1]) badParameterReads.fetch_add(1);
            controlRounds.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The host's display: shows the value and the fixed texts.
    std::thread display([&] {
        char name[64], label[64];
        while (!audioDone.load(std::memory_order_relaxed)) {
            const std::string shown = displayText(effect);
            if (shown != kDisplays[0] && shown != kDisplays[1]) badDisplays.fetch_add(1);
            const float read = effect.getParameter(0);
            if (read != kDrives[0] && read != kDrives[1]) badParameterReads.fetch_add(1);
            effect.dispatch(kGetParamName, 0, 0, name);
            effect.dispatch(kGetParamLabel, 0, 0, label);
        }
    });

    // The audio thread. It stops once it has seen each drive often enough, or after a
    // bound in time so the test ends even if the controller hardly ever runs. (A bound
    // in blocks made the test depend on the kernel's speed: on a loaded machine a fast
    // kernel could finish them all within one time slice of the controller's absence.)
    std::array<long, 2> blocksPerDrive{0, 0};
    long mixedBlocks = 0;
    Block output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (long block = 0; (blocksPerDrive[0] < 200 || blocksPerDrive[1] < 200) &&
                         (block % 1024 != 0 || std::chrono::steady_clock::now() < deadline);
         ++block) {
        const int mode = static_cast<int>(block % 2);
        render(effect, mode == 1, input, output);
        if (output == expected[0][mode])
            ++blocksPerDrive[0];
        else if (output == expected[1][mode])
            ++blocksPerDrive[1];
        else
            ++mixedBlocks;
    }
    audioDone.store(true);
    controller.join();
    display.join();

    effect.dispatch(kMainsChanged, 0, 0);
    effect.close();

    EXPECT_EQ(mixedBlocks, 0) << "blocks shaped by neither drive alone";
    EXPECT_EQ(badParameterReads.load(), 0);
    EXPECT_EQ(badDisplays.load(), 0);
    EXPECT_GT(blocksPerDrive[0], 0);
    EXPECT_GT(blocksPerDrive[1], 0) << "the drive set on another thread never reached processing ("
                                    << controlRounds.load() << " controller rounds)";
}

}  // namespace
