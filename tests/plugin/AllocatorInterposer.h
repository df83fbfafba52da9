// Heap accounting for a test program. Linking AllocatorInterposer.cpp into a program
// replaces the C library's malloc family for the whole process: the program's own
// definitions come first in the dynamic linker's search order, so a library loaded
// later with dlopen (the plug-in, whose C++ runtime is linked in and calls malloc
// through its import table) allocates through them too. Every call is forwarded to
// the C library's own allocator, counted, and failed on request.
//
// Not for sanitizer builds: AddressSanitizer and ThreadSanitizer own malloc there.
#pragma once

#include <cstdint>

namespace allocator_interposer {

struct Counts {
    std::uint64_t allocations = 0;  // blocks handed out (realloc counts when it returns one)
    std::uint64_t releases = 0;     // blocks given back (free of null does not count)
    std::uint64_t failures = 0;     // requests answered with no memory on purpose

    std::int64_t liveBlocks() const noexcept {
        return static_cast<std::int64_t>(allocations) - static_cast<std::int64_t>(releases);
    }
};

// Totals since the program started, over every thread.
Counts counts() noexcept;

// The next `skip` allocation requests succeed, the `count` after them fail as if
// memory were exhausted, and later ones succeed again. Meant to be armed from one
// thread around one call; a new plan replaces the previous one.
void failAllocations(std::uint64_t skip, std::uint64_t count) noexcept;
void stopFailing() noexcept;

// The block most recently handed out and most recently released, so a test can
// check that a release gives back what an allocation took.
const void* lastAllocation() noexcept;
const void* lastRelease() noexcept;

}  // namespace allocator_interposer
