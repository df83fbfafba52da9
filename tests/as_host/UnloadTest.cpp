// A host that scans plug-ins loads each library, creates and closes an instance,
// and unloads it again, often many times in one session. Each such cycle must
// give back everything the library took. This program loads the library only in
// its one test: any earlier load would keep it in memory and hide the unload.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "as_host/PluginInstance.h"
#include "as_host/SanitizerBuild.h"

namespace {

using tovrin_host::EntryPoint;

// One scan: load, instantiate, process a little, close, unload. Returns false when
// the library could not be loaded or stayed loaded afterwards.
bool scanCycle() {
    void* library = dlopen(TOVRIN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    auto entry = reinterpret_cast<EntryPoint>(dlsym(library, "main"));
    if (entry == nullptr) return false;
    AEffect* effect = entry(tovrin_host::versionOnlyHost);
    if (effect == nullptr) return false;
    float left[4] = {0.1f, 0.2f, 0.3f, 0.4f}, right[4] = {-0.1f, -0.2f, -0.3f, -0.4f};
    float* channels[2] = {left, right};
    effect->processReplacing(effect, channels, channels, 4);
    char text[64];
    tovrin_host::dispatch(effect, effGetParamDisplay, 0, 0, text);
    tovrin_host::closeInstance(effect);
    dlclose(library);
    return dlopen(TOVRIN_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr;
}

TEST(PluginUnload, RepeatedLoadAndUnloadLeavesNothingBehind) {
    ASSERT_EQ(dlopen(TOVRIN_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "already loaded in this process";
    ASSERT_TRUE(scanCycle()) << "the library cannot be loaded, or is never unloaded";  // the loader's own first-use state
    constexpr int kCycles = 20;
    const std::size_t heapBefore = tovrin_host::heapInUse();
    for (int cycle = 0; cycle < kCycles; ++cycle) ASSERT_TRUE(scanCycle()) << "cycle " << cycle;

#if defined(TOVRIN_TEST_LEAK_SANITIZER)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaked blocks";
#elif defined(TOVRIN_TEST_THREAD_SANITIZER)
    // ThreadSanitizer's heap is its own: this build only checks that the cycles run.
#else
    // Anything the library kept per load would show up twenty times over.
    const std::size_t heapAfter = tovrin_host::heapInUse();
    const std::size_t growth = heapAfter > heapBefore ? heapAfter - heapBefore : 0;
    EXPECT_LT(growth, std::size_t{16} << 10) << "heap grew by " << growth << " bytes over " << kCycles << " cycles";
#endif
    (void)heapBefore;
}

}  // namespace
