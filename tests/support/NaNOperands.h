// Float32 NaNs for tests of which NaN an operation passes on when NaNs meet.
#pragma once

#include <cstdint>

#include "support/RenderChecksum.h"

namespace tovrin_test {

// A quiet or signalling NaN of either sign. Payloads are mostly drawn from a few values,
// so that two NaNs often have equal significands (before or after quieting) and the
// sign or the quiet bit decides; the rest are random.
inline std::uint32_t nanOperandBits(SplitMix64& random) {
    const std::uint64_t r = random.next();
    const std::uint32_t sign = (r & 1) != 0 ? 0x80000000u : 0u;
    const std::uint32_t quiet = (r & 2) != 0 ? 0x00400000u : 0u;
    constexpr std::uint32_t kPayloads[] = {0x000000u, 0x000001u, 0x000002u, 0x200001u, 0x3FFFFFu, 0x001234u};
    std::uint32_t payload =
        (r >> 8) % 8 < 6 ? kPayloads[(r >> 8) % 8] : static_cast<std::uint32_t>(r >> 32) & 0x3FFFFFu;
    if (quiet == 0 && payload == 0) payload = 1;  // zero would be infinity
    return sign | 0x7F800000u | quiet | payload;
}

}  // namespace tovrin_test
