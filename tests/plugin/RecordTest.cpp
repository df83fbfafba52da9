/*
 * Checks the record that an instance hands to its host, reading fields and calling entries at
 * their offsets through Instance. The first test compares the initial values and then calls the
 * entries in an order that matters, as each result builds on the drive and output left before. The
 * others show that two instances share no drive setting, that one outlives the other's close, and
 * that values a host writes into the record do not alter the answers checked.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "plugin/HostView.h"

namespace {

using namespace host_view;

TEST(Record, HoldsWhatAHostExpectsAtEveryOffset) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    const unsigned char* magic = fx.bytesAt(kMagic);
    EXPECT_EQ(magic[0], 0x50);
    EXPECT_EQ(magic[1], 0x74);
    EXPECT_EQ(magic[2], 0x73);
    EXPECT_EQ(magic[3], 0x56);
    // The same four bytes read as one integer, which gives this value only in little-endian order.
    EXPECT_EQ(fx.read<std::int32_t>(kMagic), 0x56737450);
    const struct {
        Field field;
        std::int32_t value;
    } integers[] = {
        {kNumPrograms, 1},   {kNumParams, 1},    {kNumInputs, 2},
        {kNumOutputs, 2},    {kFlags, 16},       {kInitialDelay, 0},
        {kRealQualities, 0}, {kOffQualities, 0}, {kUniqueId, 1953919598 /* "tvrn" */},
        {kVersion, 1},
    };
    std::printf("record of a %zu-bit host: %zu bytes\n", sizeof(void*) * 8, kRecordSize);
    for (const auto& f : integers) {
        EXPECT_EQ(fx.read<std::int32_t>(f.field), f.value) << f.field.name;
        std::printf("  %-16s offset %3zu  %d\n", f.field.name, f.field.offset(), fx.read<std::int32_t>(f.field));
    }
    EXPECT_EQ(fx.read<std::intptr_t>(kResvd1), 0);
    EXPECT_EQ(fx.read<std::intptr_t>(kResvd2), 0);
    EXPECT_EQ(fx.read<float>(kIoRatio), 1.0f);
    EXPECT_EQ(fx.read<void*>(kUser), nullptr);
    EXPECT_NE(fx.read<void*>(kObject), nullptr);
    for (const Field& f : {kResvd1, kResvd2, kIoRatio, kObject, kUser}) {
        std::printf("  %-16s offset %3zu\n", f.name, f.offset());
    }
    for (std::size_t i = 0; i < kFutureBytes; ++i) EXPECT_EQ(fx.bytesAt(kFuture)[i], 0) << "future byte " << i;
    // The wide record holds pointers aligned to eight bytes, so its size is rounded up by four;
    // the narrow one ends right after the future bytes.
    EXPECT_EQ(kRecordSize - (kFuture.offset() + kFutureBytes), kWide ? 4u : 0u) << "only alignment padding follows";
    std::printf("  %-16s offset %3zu  %zu zero bytes\n", kFuture.name, kFuture.offset(), kFutureBytes);

    // Each entry, found at its offset, does its own job.
    EXPECT_EQ(fx.dispatch(kIdentify), 0x4E764566);
    EXPECT_EQ(fx.getParameter(0), 0.25f);
    fx.setParameter(0, 0.5f);
    EXPECT_EQ(fx.getParameter(0), 0.5f);
    // The output starts at 0.25 so that replacing is told apart from adding: 0.6875 must overwrite
    // it, where a sum would give 0.9375.
    float in[1] = {0.5f}, out[1] = {0.25f};
    float* inputs[2] = {in, in};
    float* outputsL[2] = {out, out};
    fx.processReplacing(inputs, outputsL, 1);
    EXPECT_EQ(out[0], 0.6875f);
    fx.process(inputs, outputsL, 1);  // both channels add onto the one buffer
    // The buffer holds 0.6875 from the call before and gains it once per channel, giving 2.0625,
    // which a float holds exactly.
    EXPECT_EQ(out[0], 0.6875f * 3);
    for (const Field& f : {kDispatcher, kProcess, kSetParameter, kGetParameter, kProcessReplacing}) {
        EXPECT_NE(fx.read<void*>(f), nullptr) << f.name;
        std::printf("  %-16s offset %3zu\n", f.name, f.offset());
    }
}

TEST(Record, InstancesAreIndependentAndCloseAlone) {
    Instance first, second;
    ASSERT_TRUE(first.valid() && second.valid());
    EXPECT_NE(first.record(), second.record());
    EXPECT_NE(first.read<void*>(kObject), second.read<void*>(kObject));
    first.setParameter(0, 1.0f);
    EXPECT_EQ(second.getParameter(0), 0.25f);
    // The first instance closes while the second is still in use; the calls below would fail if
    // closing released anything they share.
    EXPECT_EQ(first.close(), 1);
    char name[64];
    second.dispatch(kGetProgramName, 0, 0, name);
    EXPECT_STREQ(name, "Default");
    float in[1] = {0.5f}, out[2] = {0, 0};
    float* inputs[2] = {in, in};
    float* outputs[2] = {&out[0], &out[1]};
    second.processReplacing(inputs, outputs, 1);
    // 0.59375 is the result for 0.5 at the default drive of 0.25, so the first instance's drive of
    // 1.0 has not leaked over.
    EXPECT_EQ(out[1], 0.59375f);
}

TEST(Record, FieldsHostsWriteAreNeverReadByThePlugin) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    fx.write<std::intptr_t>(kResvd1, -1);
    fx.write<std::intptr_t>(kResvd2, 12345);
    fx.write<void*>(kUser, &fx);
    fx.write<std::int32_t>(kNumPrograms, 50);  // the dispatcher bounds programs by its own count
    std::memset(fx.bytesAt(kFuture), 0xAB, kFutureBytes);
    // Program 7 lies within the 50 just written but outside the plug-in's single program, so the
    // current program must stay 0.
    fx.dispatch(kSetProgram, 0, 7);
    EXPECT_EQ(fx.dispatch(kGetProgram), 0);
    float in[1] = {0.5f}, out[2] = {0, 0};
    float* inputs[2] = {in, in};
    float* outputs[2] = {&out[0], &out[1]};
    fx.processReplacing(inputs, outputs, 1);
    EXPECT_EQ(out[0], 0.59375f);
    EXPECT_EQ(fx.dispatch(kIdentify), 0x4E764566);
}

}  // namespace
