// Which sanitizer, if any, this test program was built with, for the checks that
// read the heap: LeakSanitizer can be asked for leaks directly, ThreadSanitizer
// keeps its own heap that the C library's accounting does not see.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVRIN_TEST_LEAK_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define TOVRIN_TEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(TOVRIN_TEST_LEAK_SANITIZER)
#define TOVRIN_TEST_LEAK_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(TOVRIN_TEST_THREAD_SANITIZER)
#define TOVRIN_TEST_THREAD_SANITIZER 1
#endif

#ifdef TOVRIN_TEST_LEAK_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>

namespace testing_support {

// Live heap bytes of the C library's allocator, all arenas together.
inline std::size_t heapInUse() { return mallinfo2().uordblks; }

// Expects that nothing leaked since `heapBefore` was read: LeakSanitizer is asked where
// it runs; elsewhere the heap may grow by less than `allowedGrowth` bytes (allocator
// arenas and the like). ThreadSanitizer's heap is its own: nothing to read there, so
// that build only checks that the work ran.
inline void expectNoLeakSince(std::size_t heapBefore, std::size_t allowedGrowth, const char* what) {
#if defined(TOVRIN_TEST_LEAK_SANITIZER)
    (void)heapBefore;
    (void)allowedGrowth;
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaked blocks over " << what;
#elif defined(TOVRIN_TEST_THREAD_SANITIZER)
    (void)heapBefore;
    (void)allowedGrowth;
    (void)what;
#else
    const std::size_t heapAfter = heapInUse();
    const std::size_t growth = heapAfter > heapBefore ? heapAfter - heapBefore : 0;
    EXPECT_LT(growth, allowedGrowth) << "heap grew by " << growth << " bytes over " << what;
#endif
}

}  // namespace testing_support
