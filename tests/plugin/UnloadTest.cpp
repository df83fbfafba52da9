// A host that scans plug-ins loads each library, creates and closes an instance,
// and unloads it again, often many times in one session. Each such cycle must
// give back everything the library took. This program loads the library only in
// its one test: any earlier load would keep it in memory and hide the unload.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "plugin/HostView.h"
#include "plugin/SanitizerBuild.h"

namespace {

using namespace host_view;
using testing_support::heapInUse;

// One scan: load, instantiate, process a little, close, unload. Returns false when
// the library could not be loaded or stayed loaded afterwards.
bool scanCycle() {
    {
        const Library library;
        if (!library.loaded()) return false;
        Instance effect = Instance::adopt(library.create());
        if (!effect.valid()) return false;
        float left[4] = {0.1f, 0.2f, 0.3f, 0.4f}, right[4] = {-0.1f, -0.2f, -0.3f, -0.4f};
        float* channels[2] = {left, right};
        effect.processReplacing(channels, channels, 4);
        char text[64];
        effect.dispatch(kGetParamDisplay, 0, 0, text);
        effect.close();
    }
    return !Library::isLoaded(builtPluginPath());
}

TEST(PluginUnload, RepeatedLoadAndUnloadLeavesNothingBehind) {
    ASSERT_FALSE(Library::isLoaded(builtPluginPath())) << "already loaded in this process";
    ASSERT_TRUE(scanCycle())
        << "the library cannot be loaded, or is never unloaded";  // the loader's own first-use state
    constexpr int kCycles = 20;
    const std::size_t heapBefore = heapInUse();
    for (int cycle = 0; cycle < kCycles; ++cycle) ASSERT_TRUE(scanCycle()) << "cycle " << cycle;

    // Anything the library kept per load would show up twenty times over.
    testing_support::expectNoLeakSince(heapBefore, std::size_t{16} << 10, "the load/unload cycles");
}

}  // namespace
