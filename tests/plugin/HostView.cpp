/*
 * Plays the host's side for the plug-in tests: it loads the library, finds its entry point and
 * answers the callback the plug-in makes. The callback is a plain function without a context
 * argument of its own, so its answers and log live in one process-wide state, which ScriptedHost
 * resets at both ends of its scope. A Library supplies the entry point, and an Instance owns the
 * record that this entry point returns. A Library must therefore outlive the instances made from
 * it.
 */
#include "plugin/HostView.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>

namespace host_view {

namespace {

constexpr std::int32_t kScriptedOpcodes = 64;
constexpr std::size_t kLoggedCalls = 64;

// The callback's state: plain atomics and a fixed log, so that answering allocates
// nothing and any number of threads may call at once.
struct HostState {
    std::array<std::atomic<std::intptr_t>, kScriptedOpcodes> answers{};
    // Not cleared by reset: the call count alone decides which entries are current.
    std::array<HostCall, kLoggedCalls> log{};
    std::atomic<std::size_t> calls{0};

    void reset() {
        for (auto& answer : answers) answer.store(0, std::memory_order_relaxed);
        // Must follow the loop, which has just set this answer to 0 like the others; plug-in
        // creation fails on a zero version.
        answers[kHostVersionQuery].store(kHostVersion, std::memory_order_relaxed);
        calls.store(0);
    }
    HostState() { reset(); }
};

// Built on first use with the default answers, so tests without a ScriptedHost work too.
HostState& hostState() {
    static HostState state;
    return state;
}

// The entry point names hosts look up, in the order they try them. Tovrin exports only
// "main"; the newer name comes first so that these tests find what a host would.
constexpr const char* kEntryPointNames[] = {"VSTPluginMain", "main"};

#if defined(_WIN32)
// The Windows builds are tested under wine, which maps drive Z: to the Unix root.
std::string nativePath(const std::string& path) { return !path.empty() && path[0] == '/' ? "Z:" + path : path; }
#endif

}  // namespace

std::intptr_t HOST_VIEW_CDECL hostCallback(void* effect, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                           void* ptr, float opt) {
    HostState& state = hostState();
    // The atomic increment gives each call a slot of its own, so concurrent calls never write the
    // same entry. The 65th call gets slot 64 and is counted but not logged.
    const std::size_t slot = state.calls.fetch_add(1);
    if (slot < kLoggedCalls) state.log[slot] = HostCall{effect, opcode, index, value, ptr, opt};
    // Also keeps a negative opcode from turning into a huge index in the cast below.
    if (opcode < 0 || opcode >= kScriptedOpcodes) return 0;
    return state.answers[static_cast<std::size_t>(opcode)].load(std::memory_order_relaxed);
}

ScriptedHost::ScriptedHost() { hostState().reset(); }
ScriptedHost::~ScriptedHost() { hostState().reset(); }

void ScriptedHost::answer(std::int32_t opcode, std::intptr_t answer) {
    if (opcode >= 0 && opcode < kScriptedOpcodes) {
        hostState().answers[static_cast<std::size_t>(opcode)].store(answer, std::memory_order_relaxed);
    }
}

std::vector<HostCall> ScriptedHost::calls() const {
    const HostState& state = hostState();
    // The count runs past the log's size: after 70 calls callCount() says 70 and this returns 64.
    // The entries are not atomic, so read them only when no callback is running.
    const std::size_t count = std::min(state.calls.load(), kLoggedCalls);
    return std::vector<HostCall>(state.log.begin(), state.log.begin() + static_cast<std::ptrdiff_t>(count));
}

std::size_t ScriptedHost::callCount() const { return hostState().calls.load(); }

// Scripted answers stay in force; the next call is logged from slot 0 again.
void ScriptedHost::forgetCalls() { hostState().calls.store(0); }

const char* builtPluginPath() { return TOVRIN_PLUGIN_PATH; }

#if defined(_WIN32)
Library::Library(const std::string& path) : path_(path) {
    HMODULE module = LoadLibraryA(nativePath(path).c_str());
    handle_ = reinterpret_cast<void*>(module);
    if (module == nullptr) {
        error_ = "LoadLibrary error " + std::to_string(GetLastError());
        return;
    }
    for (const char* name : kEntryPointNames) {
        if (entry_ != nullptr) break;
        entry_ = reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    if (entry_ == nullptr) error_ = "exports neither VSTPluginMain nor main";
}

Library::~Library() {
    // Tests the handle and not the entry point, so a library that loaded but exports neither name
    // is released too.
    if (handle_ != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

// GetModuleHandleA takes no reference, so there is nothing to give back here.
bool Library::isLoaded(const std::string& path) { return GetModuleHandleA(nativePath(path).c_str()) != nullptr; }
#else
Library::Library(const std::string& path) : path_(path) {
    // RTLD_NOW makes an unresolved function fail the load here instead of at its first call.
    // RTLD_LOCAL keeps the plug-in's symbols from resolving references in libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* message = dlerror();
        // Building a std::string from a null pointer is undefined, hence the fallback text.
        error_ = message != nullptr ? message : "dlopen failed without a reason";
        return;
    }
    for (const char* name : kEntryPointNames) {
        if (entry_ != nullptr) break;
        entry_ = reinterpret_cast<EntryPoint>(dlsym(handle_, name));
    }
    if (entry_ == nullptr) error_ = "exports neither VSTPluginMain nor main";
}

Library::~Library() {
    if (handle_ != nullptr) dlclose(handle_);
}

bool Library::isLoaded(const std::string& path) {
    // A successful RTLD_NOLOAD lookup takes a reference of its own; give it back.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}
#endif

// Null means either that there is no entry point or that "main" refused; loaded() tells the two
// apart.
void* Library::create(Callback callback) const { return entry_ != nullptr ? entry_(callback) : nullptr; }

const Library& Library::shared() {
    // Never deleted, so no static destructor unloads the code while another static object may
    // still hold a record.
    static const Library* const library = new Library(builtPluginPath());
    return *library;
}

Instance::Instance(const Library& library, Callback callback) {
    if (!library.loaded()) {
        // ADD_FAILURE marks the test failed but does not stop it. The instance stays invalid, so a
        // test must check valid() before using the record.
        ADD_FAILURE() << "cannot load " << library.path() << ": " << library.error();
        return;
    }
    record_ = static_cast<unsigned char*>(library.create(callback));
    if (record_ == nullptr) ADD_FAILURE() << "main created no instance";
}

Instance& Instance::operator=(Instance&& other) noexcept {
    // Without this check, self-assignment would close the record and lose it. Otherwise the old
    // record is closed first, and the source is emptied so that only one object closes the new
    // one.
    if (this != &other) {
        if (record_ != nullptr) close();
        record_ = other.record_;
        other.record_ = nullptr;
    }
    return *this;
}

}  // namespace host_view
