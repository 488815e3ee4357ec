// Process-wide state of the interface library: the open device's handle
// record and manager binding, the control object, the thread registry, and
// the debug texts every export writes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "interface/common/dll_proxy.h"
#include "interface/common/thread_manager.h"
#include "zq/zq.h"

class CZqocxCtrl;

namespace prandek {

inline constexpr int kUsbDeviceType = ZQ_DEVICE_QUINDLE;
inline constexpr int kNetworkDeviceType = ZQ_DEVICE_DERIDEZODARUD;
inline constexpr size_t kOpenCloseTextSize = 1024;
inline constexpr size_t kCommandTextSize = 128;

struct ProcessState {
    // Device type -> the handle record given to the application / the loaded
    // manager; both hold entries for the same device types.
    std::map<int, std::unique_ptr<PrandekHandle>> liveHandles;
    std::map<int, std::unique_ptr<KVProxy>> liveProxies;
    std::unique_ptr<ThreadManager> threadManager;
    // The control object of the open device; exports read it from any thread.
    std::atomic<CZqocxCtrl*> control{nullptr};
    int currentDeviceType = 0;
    std::string trkBaseWrite;  // of the last open, kept for the process
    // Set once the close sequence has stopped the log manager: debug texts
    // then go to the debug output alone.
    std::atomic<bool> logStopped{false};
};

// Lives until releaseState(), not as a static object: at exit static objects
// go while an exit handler of the application may still use the library.
ProcessState& state();
// Frees the state once no device is open; for the library's unload.
void releaseState();
// The state, or null before the first state() and after releaseState().
ProcessState* existingState();

// The control object, or null while no device is open.
inline CZqocxCtrl* control() { return state().control.load(std::memory_order_acquire); }

// The handle record of the current device type (passed to callbacks); null
// while none is open.
PrandekHandle* currentHandle();

// A handle an export was given: null (the exports do not need it) or one of
// the live records. A stale or foreign pointer is refused without reading it.
bool acceptableHandle(const PrandekHandle* handle);

// "[Thread-%d] "-style debug texts: formatted into a buffer of bufferSize
// bytes, queued to the log manager (until the close stops it) and passed to
// the debug output.
void debugText(size_t bufferSize, const char* format, ...) __attribute__((format(printf, 2, 3)));
int threadNumber();

}  // namespace prandek
