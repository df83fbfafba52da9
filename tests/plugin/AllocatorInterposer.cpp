/*
 * Stands in for the process's malloc family so that tests can count heap blocks and make chosen
 * requests fail. A replacement that can hand out memory consults the failure plan, forwards to the
 * C library's `__libc_` entry point and books the outcome in shared atomic counters. Tests arm a
 * plan, make a call, disarm it and compare counter readings taken before and after.
 */
#include "plugin/AllocatorInterposer.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

// The C library's own allocator, under the names it exports for replacements.
extern "C" {
// Forwarding to these names, not to malloc and its relatives, keeps the replacements from calling
// themselves.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

// Plain atomics only: anything that could allocate (locks with lazy state,
// thread-local objects with constructors) would recurse into malloc.
std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::uint64_t> releaseCount{0};
std::atomic<std::uint64_t> failureCount{0};
std::atomic<std::uint64_t> requestsToPass{0};
std::atomic<std::uint64_t> requestsToFail{0};
std::atomic<const void*> lastAllocated{nullptr};
std::atomic<const void*> lastReleased{nullptr};

// Uses up one step of the plan per request. With skip 2 and count 1, two requests lower
// requestsToPass to 0, the third fails and brings requestsToFail to 0, and the fourth passes at
// the first test.
bool shouldFail() noexcept {
    if (requestsToFail.load(std::memory_order_relaxed) == 0) return false;
    if (requestsToPass.load(std::memory_order_relaxed) > 0) {
        requestsToPass.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    requestsToFail.fetch_sub(1, std::memory_order_relaxed);
    failureCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// A null from the real allocator passes through uncounted, so failureCount covers planned failures
// only.
void* counted(void* block) noexcept {
    if (block != nullptr) {
        allocationCount.fetch_add(1, std::memory_order_relaxed);
        lastAllocated.store(block, std::memory_order_relaxed);
    }
    return block;
}

void countRelease(void* block) noexcept {
    if (block == nullptr) return;
    releaseCount.fetch_add(1, std::memory_order_relaxed);
    lastReleased.store(block, std::memory_order_relaxed);
}

}  // namespace

namespace allocator_interposer {

// Three separate loads, not one snapshot: the totals belong together only while no other thread
// allocates or frees.
Counts counts() noexcept {
    Counts c;
    c.allocations = allocationCount.load(std::memory_order_relaxed);
    c.releases = releaseCount.load(std::memory_order_relaxed);
    c.failures = failureCount.load(std::memory_order_relaxed);
    return c;
}

// Disarms first and arms last, since shouldFail leaves requestsToPass alone while requestsToFail
// is 0. The stores are relaxed, so only the calling thread is sure to see that order.
void failAllocations(std::uint64_t skip, std::uint64_t count) noexcept {
    requestsToFail.store(0, std::memory_order_relaxed);
    requestsToPass.store(skip, std::memory_order_relaxed);
    requestsToFail.store(count, std::memory_order_relaxed);
}

void stopFailing() noexcept { failAllocations(0, 0); }

const void* lastAllocation() noexcept { return lastAllocated.load(std::memory_order_relaxed); }
const void* lastRelease() noexcept { return lastReleased.load(std::memory_order_relaxed); }

}  // namespace allocator_interposer

// The replacements. Their exception specifications follow the C library's
// declarations, which C++ sees as noexcept.
extern "C" {

void* malloc(std::size_t size) noexcept {
    if (shouldFail()) return nullptr;
    return counted(__libc_malloc(size));
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    if (shouldFail()) return nullptr;
    return counted(__libc_calloc(count, size));
}

void* realloc(void* block, std::size_t size) noexcept {
    // malloc consults the plan itself, so this request is charged once.
    if (block == nullptr) return malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    if (shouldFail()) return nullptr;  // the old block stays valid, as on real exhaustion
    void* moved = __libc_realloc(block, size);
    // Success books one release and one allocation even if the block stayed in place, which leaves
    // liveBlocks unchanged.
    if (moved != nullptr) {
        countRelease(block);
        counted(moved);
    }
    return moved;
}

void free(void* block) noexcept {
    countRelease(block);
    __libc_free(block);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    if (shouldFail()) return nullptr;
    return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
    // Rejected before the plan is consulted. With 8-byte pointers, 24 passes the multiple test but
    // 24 & 23 is 16, so it is refused.
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *result = block;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    if (shouldFail()) return nullptr;
    return counted(__libc_valloc(size));
}

void* pvalloc(std::size_t size) noexcept {
    if (shouldFail()) return nullptr;
    return counted(__libc_pvalloc(size));
}

}  // extern "C"
