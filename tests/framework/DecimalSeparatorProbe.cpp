// Helper process for the decimal-separator tests: linked with the plug-in's code,
// so the separator it reports is the one read when the program was loaded under
// the environment the test gave it. Prints one "key=value" line per fact.
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "framework/VSTUtils.h"

int main() {
    // The process never chose a locale; loading the code must not have either.
    const char* const processLocale = std::setlocale(LC_ALL, nullptr);
    std::printf("process-locale=%s\n", processLocale != nullptr ? processLocale : "(null)");
    std::printf("separator=%02x\n", static_cast<unsigned>(static_cast<unsigned char>(tovrin::decimalSeparator())));
    char text[24];
    tovrin::fixedToText(0.125f, text);
    std::printf("fixed=%s\n", text);
    tovrin::fixedToText(1152921504606846976.0f, text);
    std::printf("scientific=%s\n", text);
    tovrin::decibelsToText(0.5f, text);
    std::printf("decibels=%s\n", text);

    // A host that switches its own locale afterwards changes nothing of ours.
#ifdef _WIN32
    _putenv_s("LC_ALL", "C");
#else
    setenv("LC_ALL", "C", 1);
#endif
    std::setlocale(LC_ALL, "");
    tovrin::fixedToText(0.125f, text);
    std::printf("after-locale-change=%s\n", text);
    return 0;
}
