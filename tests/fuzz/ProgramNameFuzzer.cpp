// effSetProgramName with arbitrary bytes, then effGetProgramName: the name read
// back is the text up to its first zero byte, cut to 63 characters, and neither
// call touches a byte outside the host's buffers (both allocated to their exact
// size, so AddressSanitizer sees any access beyond them).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzHost.h"

using namespace tovrin_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The host's text: the input bytes and the terminator the contract requires.
    std::unique_ptr<char[]> name(new char[size + 1]);
    std::memcpy(name.get(), data, size);
    name[size] = '\0';
    const std::size_t expectedLength = std::min<std::size_t>(std::strlen(name.get()), 63);

    AEffect* const effect = openInstance();
    check(dispatch(effect, effSetProgramName, 0, 0, name.get()) == 0, "effSetProgramName answers 0");
    check(std::memcmp(name.get(), data, size) == 0 && name[size] == '\0', "effSetProgramName wrote into its input");

    constexpr std::size_t kNameRoom = 64;  // the most effGetProgramName may write
    std::unique_ptr<char[]> readBack(new char[kNameRoom]);
    std::memset(readBack.get(), 0x5A, kNameRoom);
    check(dispatch(effect, effGetProgramName, 0, 0, readBack.get()) == 0, "effGetProgramName answers 0");
    check(std::memcmp(readBack.get(), name.get(), expectedLength) == 0, "name read back differs");
    check(readBack[expectedLength] == '\0', "name read back is not terminated where expected");
    for (std::size_t i = expectedLength + 1; i < kNameRoom; ++i) {
        check(readBack[i] == 0x5A, "effGetProgramName wrote past the terminator");
    }
    check(dispatch(effect, effClose) == 1, "effClose answers 1");
    return 0;
}
