// What a host knows of a VST 2 plug-in, written from the host's side: the record is
// a block of bytes with fields at fixed offsets, reached only through the library's
// exported "main". Nothing here includes the plug-in's own headers.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace host {

using Callback = std::intptr_t (*)(void* effect, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                   void* ptr, float opt);
using EntryPoint = void* (*)(Callback);
using DispatcherFn = std::intptr_t (*)(void* effect, std::int32_t opcode, std::int32_t index,
                                       std::intptr_t value, void* ptr, float opt);
using ProcessFn = void (*)(void* effect, float** inputs, float** outputs, std::int32_t frames);
using SetParameterFn = void (*)(void* effect, std::int32_t index, float value);
using GetParameterFn = float (*)(void* effect, std::int32_t index);

// Chosen at compile time from the test program's own pointer size. That is also the plug-in's
// size, because a library can only be loaded into a process of the same width.
constexpr bool kWide = sizeof(void*) == 8;

// Field offsets as 32-bit hosts (4-byte pointers) and 64-bit hosts (8-byte
// pointers, natural alignment, pointer-sized reserved fields) read them.
struct Field {
    const char* name;
    std::size_t offset32, offset64;
    std::size_t offset() const { return kWide ? offset64 : offset32; }
};
// On the 32-bit side each field before future takes 4 bytes, so the offsets step by 4. On the
// 64-bit side pointers must start at multiples of 8: magic ends at 4 but dispatcher starts at 8,
// and flags ends at 60 but resvd1 starts at 64.
constexpr Field kMagic{"magic", 0, 0}, kDispatcher{"dispatcher", 4, 8}, kProcess{"process", 8, 16},
    kSetParameter{"setParameter", 12, 24}, kGetParameter{"getParameter", 16, 32}, kNumPrograms{"numPrograms", 20, 40},
    kNumParams{"numParams", 24, 44}, kNumInputs{"numInputs", 28, 48}, kNumOutputs{"numOutputs", 32, 52},
    kFlags{"flags", 36, 56}, kResvd1{"resvd1", 40, 64}, kResvd2{"resvd2", 44, 72}, kInitialDelay{"initialDelay", 48, 80},
    kRealQualities{"realQualities", 52, 84}, kOffQualities{"offQualities", 56, 88}, kIoRatio{"ioRatio", 60, 92},
    kObject{"object", 64, 96}, kUser{"user", 68, 104}, kUniqueId{"uniqueID", 72, 112}, kVersion{"version", 76, 116},
    kProcessReplacing{"processReplacing", 80, 120}, kFuture{"future", 84, 128};
constexpr std::size_t kFutureBytes = 60;
// 32-bit: 84 + 60 = 144 exactly. 64-bit: 128 + 60 = 188, rounded up to 192 because the pointers in
// the record give it 8-byte alignment.
constexpr std::size_t kRecordSize = kWide ? 192 : 144;

#if defined(_WIN32)
// The Windows builds are tested under wine, which maps drive Z: to the Unix root.
inline HMODULE library() {
    // Adjacent string literals join, so a path such as /a/b.dll becomes Z:/a/b.dll. The static
    // makes this one load per process, and a failed load is remembered as null too.
    static HMODULE handle = LoadLibraryA(TOVRIN_PLUGIN_PATH[0] == '/' ? "Z:" TOVRIN_PLUGIN_PATH : TOVRIN_PLUGIN_PATH);
    return handle;
}

inline EntryPoint entryPoint() {
    HMODULE lib = library();
    if (lib == nullptr) return nullptr;
    return reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(lib, "main")));
}

inline std::string loadError() { return "error " + std::to_string(GetLastError()); }
#else
inline void* library() {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
    // RTLD_LOCAL keeps the library's "main" out of the symbols that later loads are resolved
    // against.
    static void* handle = dlopen(TOVRIN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

inline EntryPoint entryPoint() {
    void* lib = library();
    if (lib == nullptr) return nullptr;
    return reinterpret_cast<EntryPoint>(dlsym(lib, "main"));
}

inline std::string loadError() {
    // dlerror clears its message as it returns it, so a second call in a row gives null, which a
    // std::string must not be built from.
    const char* message = dlerror();
    return message != nullptr ? message : "no error text";
}
#endif

// This opcode 1 travels from plug-in to host and asks for the host's version; kClose is also 1 but
// goes the other way. The entry point creates no instance when the answer is 0.
inline std::intptr_t answerVersion2400(void*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    return opcode == 1 ? 2400 : 0;
}

// One plug-in instance, closed when the test is done with it.
class Instance {
public:
    // A failure is recorded without ending the test, since a constructor cannot return early on
    // the test's behalf. The record then stays null, so check valid() before calling anything that
    // reaches into it.
    explicit Instance(Callback callback = answerVersion2400) {
        EntryPoint entry = entryPoint();
        if (entry == nullptr) {
            ADD_FAILURE() << "cannot load " << TOVRIN_PLUGIN_PATH << ": " << loadError();
            return;
        }
        record_ = static_cast<unsigned char*>(entry(callback));
        if (record_ == nullptr) ADD_FAILURE() << "main created no instance";
    }
    ~Instance() {
        if (record_ != nullptr) close();
    }
    // A copy would hold the same record and close it a second time.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool valid() const { return record_ != nullptr; }
    void* record() const { return record_; }

    template <typename T>
    T read(const Field& field) const {
        // Copying bytes avoids reading the block through a pointer of the wrong type. Nothing
        // checks that T has the field's width: numParams read as 8 bytes on a 64-bit host would
        // take in numInputs as well, and write would overwrite it.
        T value;
        std::memcpy(&value, record_ + field.offset(), sizeof value);
        return value;
    }
    template <typename T>
    void write(const Field& field, T value) {
        std::memcpy(record_ + field.offset(), &value, sizeof value);
    }
    const unsigned char* bytesAt(const Field& field) const { return record_ + field.offset(); }

    std::intptr_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0, void* ptr = nullptr,
                           float opt = 0.0f) {
        // The function pointer is fetched from the record at each call, so one replaced through
        // write takes effect at once.
        return read<DispatcherFn>(kDispatcher)(record_, opcode, index, value, ptr, opt);
    }
    void processReplacing(float** in, float** out, std::int32_t frames) {
        read<ProcessFn>(kProcessReplacing)(record_, in, out, frames);
    }
    void process(float** in, float** out, std::int32_t frames) { read<ProcessFn>(kProcess)(record_, in, out, frames); }
    void setParameter(std::int32_t index, float value) { read<SetParameterFn>(kSetParameter)(record_, index, value); }
    float getParameter(std::int32_t index) { return read<GetParameterFn>(kGetParameter)(record_, index); }

    std::intptr_t close() {
        const std::intptr_t answer = dispatch(1);
        // Forgetting the record keeps the destructor from closing it again. Pointers taken earlier
        // from record() or bytesAt() must not be used after this.
        record_ = nullptr;
        return answer;
    }

private:
    unsigned char* record_ = nullptr;
};

// Host opcodes as numbers, the way a host's own headers would have them.
enum Opcode : std::int32_t {
    kOpen = 0, kClose = 1, kSetProgram = 2, kGetProgram = 3, kSetProgramName = 4, kGetProgramName = 5,
    kGetParamLabel = 6, kGetParamDisplay = 7, kGetParamName = 8, kGetVu = 9, kSetSampleRate = 10,
    kSetBlockSize = 11, kMainsChanged = 12, kEditGetRect = 13, kEditOpen = 14, kEditClose = 15,
    kEditIdle = 19, kIdentify = 22,
};

}  // namespace host
