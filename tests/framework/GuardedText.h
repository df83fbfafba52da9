// Runs a text-writing call on a buffer pre-filled with guard bytes and returns the
// text, failing the test when the call wrote past its terminator.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace testing_support {

template <typename Write>
std::string guardedText(Write write) {
    constexpr std::size_t kSize = 64;
    std::string texts[2];
    const unsigned char guards[2] = {0xA5, 0x5A};  // two patterns: a stray write of one guard value cannot hide
    for (int pass = 0; pass < 2; ++pass) {
        char buffer[kSize];
        std::memset(buffer, guards[pass], kSize);
        write(buffer);
        const void* const terminator = std::memchr(buffer, 0, kSize);
        if (terminator == nullptr) {
            ADD_FAILURE() << "no terminator within " << kSize << " bytes";
            return {};
        }
        const std::size_t length = static_cast<const char*>(terminator) - buffer;
        for (std::size_t i = length + 1; i < kSize; ++i) {
            if (static_cast<unsigned char>(buffer[i]) != guards[pass]) {
                ADD_FAILURE() << "byte " << i << " written past the terminator at " << length;
                break;
            }
        }
        texts[pass].assign(buffer, length);
    }
    EXPECT_EQ(texts[0], texts[1]) << "the text depends on the buffer's previous contents";
    return texts[0];
}

}  // namespace testing_support
