/*
 * Keeps the one heap-allocated state that the library's exports share. state() creates it on first
 * use, existingState() only looks, and releaseState() deletes it unless a device is still open.
 * debugText() consults it to decide whether a text also goes to the log manager.
 */
#include "interface/prandek_state.h"

#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "interface/common/log_manager.h"
#include "platform/debug_output.h"
#include "platform/threads.h"

namespace prandek {

namespace {

ProcessState* stateInstance = nullptr;

}  // namespace

ProcessState* existingState() { return stateInstance; }

void releaseState() {
    // A device still open has threads that use it: it stays.
    if (stateInstance != nullptr && (!stateInstance->liveProxies.empty() || stateInstance->control.load())) return;
    delete std::exchange(stateInstance, nullptr);
}

ProcessState& state() {
    // The local static makes the first creation thread-safe; stateInstance receives the same
    // pointer so that existingState() can look without creating.
    static ProcessState* const instance = stateInstance = new ProcessState;
    return *instance;
}

PrandekHandle* currentHandle() {
    ProcessState& s = state();
    auto it = s.liveHandles.find(s.currentDeviceType);
    return it == s.liveHandles.end() ? nullptr : it->second.get();
}

bool acceptableHandle(const PrandekHandle* handle) {
    if (!handle) return true;
    for (const auto& [type, record] : state().liveHandles)
        if (record.get() == handle) return true;
    return false;
}

int threadNumber() { return static_cast<int>(platform::currentThreadId()); }

void debugText(size_t bufferSize, const char* format, ...) {
    std::vector<char> text(bufferSize);
    va_list args;
    va_start(args, format);
    // Longer text is cut to bufferSize - 1 characters and still terminated.
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (!state().logStopped.load()) LogManager::GetInstance(true).Log(text.data());
    platform::debugOutput(text.data());
}

}  // namespace prandek
