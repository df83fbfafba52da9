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

#include <malloc.h>

#include <cstddef>

namespace testing_support {

// Live heap bytes of the C library's allocator, all arenas together.
inline std::size_t heapInUse() { return mallinfo2().uordblks; }

}  // namespace testing_support
