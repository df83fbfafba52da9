// The loader in-process: what it leaves of the thread's floating-point state, and how
// it finds parameters by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "framework/FloatingPointEnvironment.h"
#include "tools/render/PluginHost.h"

namespace render {
namespace {

constexpr const char* kSoulForce = "/usr/lib/vst/SoulForce-vst.so";

// Sets the thread's control words for the test and puts the usual ones back after.
class FloatingPointStateTest : public testing::Test {
protected:
    void TearDown() override {
        tovrin::writeMxcsr(savedMxcsr_);
        tovrin::writeX87ControlWord(savedX87_);
    }
    const std::uint32_t savedMxcsr_ = tovrin::readMxcsr();
    const std::uint16_t savedX87_ = tovrin::readX87ControlWord();
};

TEST_F(FloatingPointStateTest, LoadingTovrinKeepsTheThreadsX87Precision) {
    // Tovrin raises 53-bit precision to 64-bit when constructed; the host must not let
    // that leak into its own arithmetic.
    constexpr std::uint16_t kDoublePrecision = 0x027F;
    tovrin::writeX87ControlWord(kDoublePrecision);
    LoadedPlugin plugin(TOVRIN_PLUGIN_PATH);
    EXPECT_EQ(tovrin::readX87ControlWord(), kDoublePrecision);
}

TEST_F(FloatingPointStateTest, LoadingAPluginThatSetsFlushToZeroLeavesMxcsrAlone) {
    // SoulForce's initialisers switch on flush-to-zero and denormals-are-zero.
    tovrin::writeMxcsr(0x1F80);
    LoadedPlugin plugin(kSoulForce);
    EXPECT_EQ(tovrin::readMxcsr(), 0x1F80u);
}

TEST(PluginHostTest, FindsParametersByTrimmedNameExactCaseFirst) {
    LoadedPlugin tovrin(TOVRIN_PLUGIN_PATH);  // reports " Drive  "
    EXPECT_EQ(tovrin.findParameter("Drive"), 0);
    EXPECT_EQ(tovrin.findParameter("  drive "), 0);
    EXPECT_EQ(tovrin.findParameter("Driv"), -1);
    LoadedPlugin soulForce(kSoulForce);  // Shape, FBack, Source, Foot
    EXPECT_EQ(soulForce.findParameter("FBack"), 1);
    EXPECT_EQ(soulForce.findParameter("foot"), 3);
}

TEST(PluginHostTest, AnswersOnlyTheVersionQueryAndSendsTheOpcodesInTheOrderHostsDo) {
    // Our own handle keeps the library, and with it the log, alive across the loads.
    void* library = dlopen(TOVRIN_RECORDING_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto log = reinterpret_cast<const char* (*)()>(dlsym(library, "recordingPluginLog"));
    ASSERT_NE(log, nullptr);
    {
        LoadedPlugin plugin(TOVRIN_RECORDING_PLUGIN);
        plugin.open(44100.0, 256);
        plugin.resume();
        plugin.suspend();
    }
    EXPECT_STREQ(log(), "version=2400 unknown=0 open rate=44100 block=256 mains=1 mains=0 close");
    {
        // Destroyed while running: it is switched off before it is closed.
        LoadedPlugin plugin(TOVRIN_RECORDING_PLUGIN);
        plugin.open(48000.0, 64);
        plugin.resume();
    }
    EXPECT_STREQ(log(),
                 "version=2400 unknown=0 open rate=44100 block=256 mains=1 mains=0 close "
                 "version=2400 unknown=0 open rate=48000 block=64 mains=1 mains=0 close");
    dlclose(library);
}

TEST(PluginHostTest, FourCharacterCodesAsText) {
    EXPECT_EQ(fourCharText(0x7476726E), "tvrn");
    EXPECT_EQ(fourCharText(0x56737450), "VstP");
    EXPECT_EQ(fourCharText(0x00FF4120), "??A ");
}

}  // namespace
}  // namespace render
