// The plug-in under the treatment plug-in validators give it: many instances
// created, driven and closed on several threads at once, blocks of random length
// (0, 1 and odd ones included), sample-rate and block-size changes and switching
// on and off in any order between blocks, and a hundred thousand open and close
// cycles that must leave no memory behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "plugin/HostView.h"
#include "plugin/SanitizerBuild.h"

namespace {

using namespace host_view;
using testing_support::heapInUse;

constexpr int kThreads = 8;
constexpr std::int32_t kSignalFrames = 6000;
constexpr float kDrives[] = {0.0f, 0.1f, 0.25f, 0.5f, 0.50000006f, 0.7f, 0.9f, 1.0f, 1.5f, -0.3f};
constexpr int kDriveCount = sizeof kDrives / sizeof kDrives[0];

struct Stereo {
    std::vector<float> left, right;
    explicit Stereo(std::int32_t frames = kSignalFrames) : left(frames), right(frames) {}
};

// What the outputs hold before accumulating processing adds to them.
float outputPattern(std::int32_t i, int channel) {
    return channel == 0 ? 0.01f * static_cast<float>(i % 17) : -0.02f * static_cast<float>(i % 11);
}

void fillPattern(Stereo& out) {
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(out.left.size()); ++i) {
        out.left[i] = outputPattern(i, 0);
        out.right[i] = outputPattern(i, 1);
    }
}

const Stereo& testSignal() {
    static const Stereo signal = [] {
        Stereo s;
        std::mt19937 random(7);
        std::uniform_real_distribution<float> sample(-2.5f, 2.5f);
        for (std::int32_t i = 0; i < kSignalFrames; ++i) {
            s.left[i] = sample(random);
            s.right[i] = sample(random);
        }
        s.left[10] = 0.0f;
        s.right[10] = -0.0f;
        s.left[11] = 1e-42f;  // subnormal
        return s;
    }();
    return signal;
}

// The whole signal in one block at each drive, in both modes, by one instance on
// this thread. The effect keeps no history, so any split into blocks, on any
// thread and in any instance, must give these bits.
struct Reference {
    Stereo replaced[kDriveCount];
    Stereo accumulated[kDriveCount];
};

const Reference& reference() {
    static const Reference ref = [] {
        Reference r;
        Instance effect = Instance::adopt(Library::shared().create());
        Stereo in = testSignal();
        float* inputs[2] = {in.left.data(), in.right.data()};
        for (int d = 0; d < kDriveCount; ++d) {
            effect.setParameter(0, kDrives[d]);
            float* replaced[2] = {r.replaced[d].left.data(), r.replaced[d].right.data()};
            effect.processReplacing(inputs, replaced, kSignalFrames);
            fillPattern(r.accumulated[d]);
            float* accumulated[2] = {r.accumulated[d].left.data(), r.accumulated[d].right.data()};
            effect.process(inputs, accumulated, kSignalFrames);
        }
        effect.close();
        return r;
    }();
    return ref;
}

// A block length: often 0, 1 or a small odd number, sometimes long.
std::int32_t randomBlockLength(std::mt19937& random) {
    switch (random() % 6) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return static_cast<std::int32_t>(2 * (random() % 20) + 3);
        case 3:
            return static_cast<std::int32_t>(random() % 64);
        case 4:
            return static_cast<std::int32_t>(random() % 1500);
        default:
            return static_cast<std::int32_t>(random() % 4097);
    }
}

// Whatever a host may send between blocks; none of it may change the sound.
void randomHostEvent(const Instance& effect, std::mt19937& random) {
    static constexpr float kRates[] = {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 0.0f, -1.0f};
    static constexpr std::int32_t kSizes[] = {0, 1, 7, 64, 512, 4096, -1, 1 << 20};
    static constexpr std::intptr_t kSwitches[] = {0, 1, 2, -1};
    switch (random() % 5) {
        case 0:
            effect.dispatch(kSetSampleRate, 0, 0, nullptr, kRates[random() % 8]);
            break;
        case 1:
            effect.dispatch(kSetBlockSize, 0, kSizes[random() % 8]);
            break;
        case 2:
            effect.dispatch(kMainsChanged, 0, kSwitches[random() % 4]);
            break;
        case 3:
            effect.dispatch(kOpen);
            break;
        default:
            break;
    }
}

// One instance played through the whole signal in random blocks. Returns the
// number of samples that differ from the reference.
struct Session {
    Instance effect;
    int drive = 0;
    Stereo in = testSignal();
    Stereo out;
    std::vector<bool> replacing;  // per frame: the mode of the block that wrote it
    std::int32_t position = 0;

    explicit Session(int driveIndex)
        : effect(Instance::adopt(Library::shared().create())), drive(driveIndex), replacing(kSignalFrames, false) {
        fillPattern(out);
        if (effect.valid()) effect.setParameter(0, kDrives[drive]);
    }

    bool done() const { return position >= kSignalFrames; }

    void playBlock(std::mt19937& random) {
        randomHostEvent(effect, random);
        const std::int32_t length = std::min(randomBlockLength(random), kSignalFrames - position);
        const bool replace = random() % 2 == 0;
        float* inputs[2] = {in.left.data() + position, in.right.data() + position};
        float* outputs[2] = {out.left.data() + position, out.right.data() + position};
        if (replace)
            effect.processReplacing(inputs, outputs, length);
        else
            effect.process(inputs, outputs, length);
        std::fill(replacing.begin() + position, replacing.begin() + position + length, replace);
        position += length;
    }

    long mismatches() const {
        const Reference& ref = reference();
        long count = 0;
        for (std::int32_t i = 0; i < kSignalFrames; ++i) {
            const Stereo& expected = replacing[i] ? ref.replaced[drive] : ref.accumulated[drive];
            count += std::memcmp(&out.left[i], &expected.left[i], sizeof(float)) != 0;
            count += std::memcmp(&out.right[i], &expected.right[i], sizeof(float)) != 0;
        }
        return count;
    }
};

TEST(PluginStress, ManyInstancesOnSeveralThreadsSoundAsOneBlockWould) {
    reference();
    constexpr int kRounds = 3, kInstancesPerThread = 4;
    std::vector<long> mismatches(kThreads, 0), nullInstances(kThreads, 0), closeAnswers(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1000u + static_cast<unsigned>(t));
            for (int round = 0; round < kRounds; ++round) {
                // Several live instances per thread, played interleaved, each at its own drive.
                std::vector<Session> sessions;
                sessions.reserve(kInstancesPerThread);
                for (int s = 0; s < kInstancesPerThread; ++s) {
                    sessions.emplace_back(static_cast<int>((t * 7 + round * 3 + s) % kDriveCount));
                    if (!sessions.back().effect.valid()) ++nullInstances[t];
                }
                if (nullInstances[t] != 0) return;
                bool playing = true;
                while (playing) {
                    playing = false;
                    for (Session& session : sessions) {
                        if (session.done()) continue;
                        session.playBlock(random);
                        playing = true;
                    }
                }
                for (Session& session : sessions) {
                    mismatches[t] += session.mismatches();
                    closeAnswers[t] += session.effect.close() == 1 ? 0 : 1;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(testing::Message() << "thread " << t);
        EXPECT_EQ(nullInstances[t], 0);
        EXPECT_EQ(mismatches[t], 0) << "samples that differ from the one-block reference";
        EXPECT_EQ(closeAnswers[t], 0) << "effClose answers other than 1";
    }
}

TEST(PluginStress, HundredThousandOpenCloseCyclesLeaveNothingBehind) {
    constexpr int kCycles = 100000;
    Library::shared();
    const std::size_t heapBefore = heapInUse();
    std::vector<long> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            float left[3] = {0.5f, -0.25f, 1.0f}, right[3] = {0.1f, 0.2f, 0.3f};
            float* channels[2] = {left, right};
            for (int cycle = t; cycle < kCycles; cycle += kThreads) {
                Instance effect = Instance::adopt(Library::shared().create());
                if (!effect.valid()) {
                    ++failures[t];
                    continue;
                }
                // Some cycles only open and close; others go through a short session.
                if (cycle % 3 != 0) {
                    effect.dispatch(kOpen);
                    effect.dispatch(kSetSampleRate, 0, 0, nullptr, 48000.0f);
                    effect.dispatch(kMainsChanged, 0, cycle % 2);
                    effect.setParameter(0, static_cast<float>(cycle % 101) / 100.0f);
                    effect.processReplacing(channels, channels, cycle % 4);
                    effect.dispatch(kMainsChanged, 0, 0);
                }
                if (effect.close() != 1) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    // Leaking one instance in a hundred cycles would keep more than 256 KiB; what
    // stays here are a few kilobytes of the threads' allocator arenas.
    testing_support::expectNoLeakSince(heapBefore, std::size_t{256} << 10, "the open/close cycles");
}

}  // namespace
