// The built plug-in as a host sees it: a library found by its path, the function it
// exports as "main", and the record "main" returns, read as bytes at the offsets that
// hosts of this program's pointer width use. Nothing here includes the plug-in's own
// headers, so the tests that use this view hold the plug-in to the binary contract a
// separately built host relies on, not to its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The C calling convention of "main", the record's entries and the host callback:
// on 32-bit x86 the caller removes the arguments (cdecl).
#if defined(__i386__) || defined(_M_IX86)
#define HOST_VIEW_CDECL __attribute__((cdecl))
#else
#define HOST_VIEW_CDECL
#endif

namespace host_view {

using Callback = std::intptr_t(HOST_VIEW_CDECL*)(void* effect, std::int32_t opcode, std::int32_t index,
                                                 std::intptr_t value, void* ptr, float opt);
using EntryPoint = void*(HOST_VIEW_CDECL*)(Callback);
using DispatcherFn = std::intptr_t(HOST_VIEW_CDECL*)(void* effect, std::int32_t opcode, std::int32_t index,
                                                     std::intptr_t value, void* ptr, float opt);
using ProcessFn = void(HOST_VIEW_CDECL*)(void* effect, float** inputs, float** outputs, std::int32_t frames);
using SetParameterFn = void(HOST_VIEW_CDECL*)(void* effect, std::int32_t index, float value);
using GetParameterFn = float(HOST_VIEW_CDECL*)(void* effect, std::int32_t index);

constexpr bool kWide = sizeof(void*) == 8;

// Field offsets as 32-bit hosts (4-byte pointers) and 64-bit hosts (8-byte pointers,
// natural alignment, pointer-sized reserved fields) read them.
struct Field {
    const char* name;
    std::size_t offset32, offset64;
    constexpr std::size_t offset() const { return kWide ? offset64 : offset32; }
};
constexpr Field kMagic{"magic", 0, 0};
constexpr Field kDispatcher{"dispatcher", 4, 8};
constexpr Field kProcess{"process", 8, 16};
constexpr Field kSetParameter{"setParameter", 12, 24};
constexpr Field kGetParameter{"getParameter", 16, 32};
constexpr Field kNumPrograms{"numPrograms", 20, 40};
constexpr Field kNumParams{"numParams", 24, 44};
constexpr Field kNumInputs{"numInputs", 28, 48};
constexpr Field kNumOutputs{"numOutputs", 32, 52};
constexpr Field kFlags{"flags", 36, 56};
constexpr Field kResvd1{"resvd1", 40, 64};
constexpr Field kResvd2{"resvd2", 44, 72};
constexpr Field kInitialDelay{"initialDelay", 48, 80};
constexpr Field kRealQualities{"realQualities", 52, 84};
constexpr Field kOffQualities{"offQualities", 56, 88};
constexpr Field kIoRatio{"ioRatio", 60, 92};
constexpr Field kObject{"object", 64, 96};
constexpr Field kUser{"user", 68, 104};
constexpr Field kUniqueId{"uniqueID", 72, 112};
constexpr Field kVersion{"version", 76, 116};
constexpr Field kProcessReplacing{"processReplacing", 80, 120};
constexpr Field kFuture{"future", 84, 128};
constexpr std::size_t kFutureBytes = 60;
constexpr std::size_t kRecordSize = kWide ? 192 : 144;
static_assert(kFuture.offset() + kFutureBytes <= kRecordSize && kRecordSize - kFuture.offset() - kFutureBytes < 8,
              "the record ends with the future bytes and alignment padding");

// The record's magic, the four characters "VstP".
constexpr std::int32_t kRecordMagic = 0x56737450;

// Host opcodes as numbers, the way a host's own headers would have them.
enum Opcode : std::int32_t {
    kOpen = 0,
    kClose = 1,
    kSetProgram = 2,
    kGetProgram = 3,
    kSetProgramName = 4,
    kGetProgramName = 5,
    kGetParamLabel = 6,
    kGetParamDisplay = 7,
    kGetParamName = 8,
    kGetVu = 9,
    kSetSampleRate = 10,
    kSetBlockSize = 11,
    kMainsChanged = 12,
    kEditGetRect = 13,
    kEditOpen = 14,
    kEditClose = 15,
    kEditIdle = 19,
    kIdentify = 22,
};

// What the plug-in asks its host through the callback.
constexpr std::int32_t kHostVersionQuery = 1;
constexpr std::intptr_t kHostVersion = 2400;

// One call the plug-in made to the host callback.
struct HostCall {
    void* effect;
    std::int32_t opcode, index;
    std::intptr_t value;
    void* ptr;
    float opt;
};

// The host callback every test hands to "main": it answers the version query with
// kHostVersion and every other opcode with 0, unless a ScriptedHost says otherwise, and
// writes down the calls it gets. Any thread; it never allocates or locks, so it may
// run inside a measured or real-time call.
std::intptr_t HOST_VIEW_CDECL hostCallback(void* effect, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                           void* ptr, float opt);

// Changes the callback's answers for one test and puts the defaults back when done.
// Both ends also forget the calls logged so far. One at a time, with no call running.
class ScriptedHost {
public:
    ScriptedHost();
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    // From now on the callback answers `answer` to `opcode` (0 to 63; others answer 0).
    void answer(std::int32_t opcode, std::intptr_t answer);
    // The calls since this scope began or since forgetCalls, the first 64 of them.
    std::vector<HostCall> calls() const;
    std::size_t callCount() const;
    void forgetCalls();
};

// The plug-in file this test program was built against.
const char* builtPluginPath();

// One load of a plug-in library, unloaded when this object goes.
class Library {
public:
    // Loads the file at `path` with the platform's loader and looks up its entry point
    // as hosts do: "VSTPluginMain", then "main".
    explicit Library(const std::string& path = builtPluginPath());
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return entry_ != nullptr; }
    const std::string& path() const { return path_; }
    // Why the library could not be loaded or has no entry point; empty when it is loaded.
    const std::string& error() const { return error_; }
    EntryPoint entryPoint() const { return entry_; }

    // Calls "main" with `callback` and nothing else: the record's address, or null.
    void* create(Callback callback = hostCallback) const;

    // The built plug-in, loaded at the first call and kept for the rest of the program,
    // since no record may outlive the code behind it.
    static const Library& shared();

    // Whether the process has the library at `path` loaded right now.
    static bool isLoaded(const std::string& path);

private:
    std::string path_;
    std::string error_;
    void* handle_ = nullptr;
    EntryPoint entry_ = nullptr;
};

// One plug-in instance, reached only through its record, closed when this object goes
// unless a test closed it first.
class Instance {
public:
    // A new instance of the shared library's plug-in; the test fails when none is made.
    Instance() : Instance(Library::shared()) {}
    explicit Instance(Callback callback) : Instance(Library::shared(), callback) {}
    explicit Instance(const Library& library, Callback callback = hostCallback);
    // Takes over a record a test got from "main" itself; null gives an invalid instance
    // and reports nothing.
    static Instance adopt(void* record) { return Instance(static_cast<unsigned char*>(record)); }

    ~Instance() {
        if (record_ != nullptr) close();
    }
    Instance(Instance&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
    Instance& operator=(Instance&& other) noexcept;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool valid() const { return record_ != nullptr; }
    void* record() const { return record_; }

    template <typename T>
    T read(const Field& field) const {
        T value;
        std::memcpy(&value, record_ + field.offset(), sizeof value);
        return value;
    }
    template <typename T>
    void write(const Field& field, T value) {
        std::memcpy(record_ + field.offset(), &value, sizeof value);
    }
    unsigned char* bytesAt(const Field& field) const { return record_ + field.offset(); }

    // The record's entries, each found at its offset and called as a host calls it.
    std::intptr_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0, void* ptr = nullptr,
                           float opt = 0.0f) const {
        return read<DispatcherFn>(kDispatcher)(record_, opcode, index, value, ptr, opt);
    }
    void processReplacing(float** in, float** out, std::int32_t frames) const {
        read<ProcessFn>(kProcessReplacing)(record_, in, out, frames);
    }
    void process(float** in, float** out, std::int32_t frames) const {
        read<ProcessFn>(kProcess)(record_, in, out, frames);
    }
    void setParameter(std::int32_t index, float value) const {
        read<SetParameterFn>(kSetParameter)(record_, index, value);
    }
    float getParameter(std::int32_t index) const { return read<GetParameterFn>(kGetParameter)(record_, index); }

    // Sends effClose; the record is gone afterwards. Returns the plug-in's answer.
    std::intptr_t close() {
        const std::intptr_t answer = dispatch(kClose);
        record_ = nullptr;
        return answer;
    }

private:
    explicit Instance(unsigned char* record) : record_(record) {}
    unsigned char* record_ = nullptr;
};

}  // namespace host_view
