// Heap use of the plug-in as a host sees it: "main" allocates the instance and
// nothing else, closing releases exactly that block, a failed allocation gives a
// null answer with nothing left behind, and the calls a host makes while audio
// runs allocate and release nothing.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "plugin/AllocatorInterposer.h"
#include "plugin/HostView.h"

namespace {

using allocator_interposer::counts;
using namespace host_view;

TEST(PluginHeapUse, MainAllocatesOnlyTheInstanceAndCloseReleasesIt) {
    Library::shared();  // loading is not part of what is measured
    const auto before = counts();
    Instance effect = Instance::adopt(Library::shared().create());
    const auto afterOpen = counts();
    ASSERT_TRUE(effect.valid());
    const void* const instanceBlock = allocator_interposer::lastAllocation();

    EXPECT_EQ(afterOpen.allocations - before.allocations, 1u);
    EXPECT_EQ(afterOpen.releases - before.releases, 0u);
    // The block counted is the instance: the record the host holds lies inside it.
    const auto* blockStart = static_cast<const unsigned char*>(instanceBlock);
    const auto* record = static_cast<const unsigned char*>(effect.record());
    EXPECT_GE(record, blockStart);
    EXPECT_LE(record + kRecordSize, blockStart + malloc_usable_size(const_cast<void*>(instanceBlock)));

    EXPECT_EQ(effect.close(), 1);
    const auto afterClose = counts();
    EXPECT_EQ(afterClose.allocations - afterOpen.allocations, 0u);
    EXPECT_EQ(afterClose.releases - afterOpen.releases, 1u);
    EXPECT_EQ(allocator_interposer::lastRelease(), instanceBlock);
}

// Fails the allocation requests of one call of "main" from the `skip`-th on, for
// every `skip` until "main" no longer makes that many requests. Whatever fails,
// the answer is either a complete record or null, and nothing stays allocated.
//
// The plug-in's nothrow allocation reports failure by throwing and catching
// internally, and the first exception on a thread makes the C library allocate
// that thread's block of the plug-in's thread-local storage (where the C++ runtime
// keeps its exception state). That block belongs to the thread until it ends, so
// one failed call is made before anything is counted.
void checkMainUnderExhaustion(std::uint64_t failCount) {
    Library::shared();
    allocator_interposer::failAllocations(0, 1);
    EXPECT_EQ(Library::shared().create(), nullptr);
    allocator_interposer::stopFailing();
    bool sawFailure = true;
    for (std::uint64_t skip = 0; sawFailure && skip < 64; ++skip) {
        SCOPED_TRACE(testing::Message() << "requests passed before failing: " << skip);
        const auto before = counts();
        allocator_interposer::failAllocations(skip, failCount);
        Instance effect = Instance::adopt(Library::shared().create());
        allocator_interposer::stopFailing();
        const auto after = counts();
        sawFailure = after.failures != before.failures;
        const bool created = effect.valid();
        if (skip == 0) {
            EXPECT_TRUE(sawFailure);
            EXPECT_FALSE(created) << "the first request is the instance itself";
        }
        if (created) {
            EXPECT_EQ(effect.read<std::int32_t>(kMagic), kRecordMagic);
            effect.close();
        }
        const auto settled = counts();
        EXPECT_EQ(settled.liveBlocks(), before.liveBlocks()) << "blocks left allocated";
        if (!sawFailure) {
            EXPECT_TRUE(created) << "no request failed, yet no instance";
        }
    }
    EXPECT_FALSE(sawFailure) << "main kept allocating";
}

TEST(PluginHeapUse, MainAnswersNullWhenOneAllocationFails) { checkMainUnderExhaustion(1); }

TEST(PluginHeapUse, MainAnswersNullWhenMemoryIsExhausted) {
    checkMainUnderExhaustion(std::numeric_limits<std::uint64_t>::max());
}

// Buffers and texts a host keeps ready before audio starts.
struct HostSide {
    static constexpr std::int32_t kFrames = 4096;
    std::vector<float> inLeft, inRight, outLeft, outRight;
    float* inputs[2];
    float* outputs[2];
    char text[256] = {};
    char longName[101] = {};

    HostSide() : inLeft(kFrames), inRight(kFrames), outLeft(kFrames), outRight(kFrames) {
        for (std::int32_t i = 0; i < kFrames; ++i) {
            inLeft[i] = std::sin(0.01f * static_cast<float>(i));
            inRight[i] = -0.5f * inLeft[i];
        }
        inputs[0] = inLeft.data();
        inputs[1] = inRight.data();
        outputs[0] = outLeft.data();
        outputs[1] = outRight.data();
        std::memset(longName, 'n', sizeof longName - 1);
    }
};

struct HostCall {
    const char* name;
    void (*call)(const Instance&, HostSide&);
};

// In the order a host might issue them, so that processing runs with one and with
// two stages and right after every kind of parameter change.
const HostCall kRealTimeCalls[] = {
    {"processReplacing, first block",
     [](const Instance& e, HostSide& h) { e.processReplacing(h.inputs, h.outputs, HostSide::kFrames); }},
    {"process, first block", [](const Instance& e, HostSide& h) { e.process(h.inputs, h.outputs, HostSide::kFrames); }},
    {"setParameter(0, 0.75)", [](const Instance& e, HostSide&) { e.setParameter(0, 0.75f); }},
    {"processReplacing, two stages",
     [](const Instance& e, HostSide& h) { e.processReplacing(h.inputs, h.outputs, HostSide::kFrames); }},
    {"process, two stages, 7 frames", [](const Instance& e, HostSide& h) { e.process(h.inputs, h.outputs, 7); }},
    {"processReplacing in place",
     [](const Instance& e, HostSide& h) { e.processReplacing(h.outputs, h.outputs, HostSide::kFrames); }},
    {"processReplacing, 1 frame", [](const Instance& e, HostSide& h) { e.processReplacing(h.inputs, h.outputs, 1); }},
    {"processReplacing, 0 frames", [](const Instance& e, HostSide& h) { e.processReplacing(h.inputs, h.outputs, 0); }},
    {"process, -5 frames", [](const Instance& e, HostSide& h) { e.process(h.inputs, h.outputs, -5); }},
    {"setParameter(0, NaN)",
     [](const Instance& e, HostSide&) { e.setParameter(0, std::numeric_limits<float>::quiet_NaN()); }},
    {"process, NaN drive", [](const Instance& e, HostSide& h) { e.process(h.inputs, h.outputs, HostSide::kFrames); }},
    {"setParameter(1, 0.5)", [](const Instance& e, HostSide&) { e.setParameter(1, 0.5f); }},
    {"setParameter(-1, 2)", [](const Instance& e, HostSide&) { e.setParameter(-1, 2.0f); }},
    {"setParameter(0, 0.3)", [](const Instance& e, HostSide&) { e.setParameter(0, 0.3f); }},
    {"processReplacing, one stage",
     [](const Instance& e, HostSide& h) { e.processReplacing(h.inputs, h.outputs, HostSide::kFrames); }},
    {"getParameter(0)", [](const Instance& e, HostSide&) { EXPECT_EQ(e.getParameter(0), 0.3f); }},
    {"getParameter(1)", [](const Instance& e, HostSide&) { EXPECT_EQ(e.getParameter(1), 0.0f); }},
    {"effSetProgramName, short",
     [](const Instance& e, HostSide&) { e.dispatch(kSetProgramName, 0, 0, const_cast<char*>("Warm")); }},
    {"effSetProgramName, 100 characters",
     [](const Instance& e, HostSide& h) { e.dispatch(kSetProgramName, 0, 0, h.longName); }},
    {"effGetProgramName", [](const Instance& e, HostSide& h) { e.dispatch(kGetProgramName, 0, 0, h.text); }},
    {"effGetParamLabel(0)", [](const Instance& e, HostSide& h) { e.dispatch(kGetParamLabel, 0, 0, h.text); }},
    {"effGetParamLabel(7)", [](const Instance& e, HostSide& h) { e.dispatch(kGetParamLabel, 7, 0, h.text); }},
    {"effGetParamDisplay(0)", [](const Instance& e, HostSide& h) { e.dispatch(kGetParamDisplay, 0, 0, h.text); }},
    {"effGetParamDisplay(-1)", [](const Instance& e, HostSide& h) { e.dispatch(kGetParamDisplay, -1, 0, h.text); }},
    {"setParameter(0, -3e30)", [](const Instance& e, HostSide&) { e.setParameter(0, -3e30f); }},
    {"effGetParamDisplay(0), huge drive",
     [](const Instance& e, HostSide& h) { e.dispatch(kGetParamDisplay, 0, 0, h.text); }},
    {"effGetParamName(0)", [](const Instance& e, HostSide& h) { e.dispatch(kGetParamName, 0, 0, h.text); }},
    {"effGetParamName(1)", [](const Instance& e, HostSide& h) { e.dispatch(kGetParamName, 1, 0, h.text); }},
};

// The rest of what a host sends during a session; the instance allocates only in "main".
const HostCall kOtherOpcodes[] = {
    {"effOpen", [](const Instance& e, HostSide&) { e.dispatch(kOpen); }},
    {"effSetSampleRate", [](const Instance& e, HostSide&) { e.dispatch(kSetSampleRate, 0, 0, nullptr, 96000.0f); }},
    {"effSetBlockSize", [](const Instance& e, HostSide&) { e.dispatch(kSetBlockSize, 0, 333); }},
    {"effMainsChanged on", [](const Instance& e, HostSide&) { e.dispatch(kMainsChanged, 0, 1); }},
    {"effSetProgram", [](const Instance& e, HostSide&) { e.dispatch(kSetProgram, 0, 0); }},
    {"effGetProgram", [](const Instance& e, HostSide&) { e.dispatch(kGetProgram); }},
    {"effGetVu", [](const Instance& e, HostSide&) { e.dispatch(kGetVu); }},
    {"effEditGetRect", [](const Instance& e, HostSide& h) { e.dispatch(kEditGetRect, 0, 0, h.text); }},
    {"effEditOpen", [](const Instance& e, HostSide& h) { e.dispatch(kEditOpen, 0, 0, h.text); }},
    {"effEditIdle", [](const Instance& e, HostSide&) { e.dispatch(kEditIdle); }},
    {"effEditClose", [](const Instance& e, HostSide&) { e.dispatch(kEditClose); }},
    {"effIdentify", [](const Instance& e, HostSide&) { e.dispatch(kIdentify); }},
    {"opcode 16", [](const Instance& e, HostSide& h) { e.dispatch(16, 0, 0, h.text); }},
    {"opcode 23", [](const Instance& e, HostSide& h) { e.dispatch(23, 0, 0, h.text); }},
    {"opcode -1", [](const Instance& e, HostSide& h) { e.dispatch(-1, 0, 0, h.text); }},
    {"effMainsChanged off", [](const Instance& e, HostSide&) { e.dispatch(kMainsChanged, 0, 0); }},
};

template <std::size_t N>
void expectNoHeapUse(const Instance& effect, HostSide& host, const HostCall (&calls)[N]) {
    for (const HostCall& call : calls) {
        SCOPED_TRACE(call.name);
        const auto before = counts();
        call.call(effect, host);
        const auto after = counts();
        EXPECT_EQ(after.allocations, before.allocations) << "allocated";
        EXPECT_EQ(after.releases, before.releases) << "released";
    }
}

TEST(PluginHeapUse, RealTimeCallsAndTextOpcodesNeitherAllocateNorRelease) {
    HostSide host;
    Library::shared();
    const auto beforeOpen = counts();
    Instance effect = Instance::adopt(Library::shared().create());
    const auto afterOpen = counts();
    ASSERT_TRUE(effect.valid());
    // On a thread of its own, as a host's audio thread is: the plug-in's first call
    // on a new thread must not allocate either, as thread-local state of its own
    // would make the C library do.
    std::thread audioThread([&] { expectNoHeapUse(effect, host, kRealTimeCalls); });
    audioThread.join();
    // After a whole session, closing still gives back all that opening took.
    const auto beforeClose = counts();
    effect.close();
    const auto afterClose = counts();
    EXPECT_EQ(beforeClose.liveBlocks() - afterClose.liveBlocks(), afterOpen.liveBlocks() - beforeOpen.liveBlocks());
}

TEST(PluginHeapUse, OtherOpcodesNeitherAllocateNorRelease) {
    HostSide host;
    Instance effect = Instance::adopt(Library::shared().create());
    ASSERT_TRUE(effect.valid());
    expectNoHeapUse(effect, host, kOtherOpcodes);
    effect.close();
}

}  // namespace
