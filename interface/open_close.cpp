// Opening and closing the device of the process, the device list and the
// last error.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <cxxabi.h>
#include <sys/stat.h>

#include "interface/common/log_manager.h"
#include "interface/prandek_state.h"
#include "interface/properties/last_error.h"
#include "interface/zqocxctl.h"
#include "platform/paths.h"

using prandek::debugText;
using prandek::kOpenCloseTextSize;
using prandek::state;
using prandek::threadNumber;

extern "C" void* __dso_handle;

namespace {

constexpr const char* kUsbDescription = "Quindle Orvane/Nolvan/Dravel Series";
constexpr const char* kNetworkDescription = "Quindle Ostrel Series";
constexpr uint32_t kOpenRecordState = 2;
constexpr size_t kMaxPath = 260;
constexpr const char* kDefaultRuntimeFolder = "Tolvarin.Runtime\\";
constexpr int kAlreadyExists = 183;  // the system's code for an existing folder

PrandekHandle makeRecord(int deviceType, uint32_t recordState, uint32_t openFlags) {
    PrandekHandle record{};
    record.size = ZQ_HANDLE_SIZE;
    record.appContext = 0;
    record.description = deviceType == prandek::kNetworkDeviceType ? kNetworkDescription : kUsbDescription;
    record.deviceType = static_cast<uint32_t>(deviceType);
    record.state = recordState;
    record.openFlags = openFlags;
    return record;
}

// Creates the one folder level; 0 or the system error (kAlreadyExists when it
// was there).
int createFolder(const std::string& windowsPath) {
    const std::string path = platform::resolvePath(windowsPath);
    if (::mkdir(path.c_str(), 0775) == 0) return 0;
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return kAlreadyExists;
    return error;
}

std::string userTempFolder() {
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            std::string folder(value);
            if (folder.back() != '/' && folder.back() != '\\') folder += '\\';
            return folder.substr(0, kMaxPath - 1);
        }
    }
    return "/tmp\\";
}

// An application may end with the device open: returning from main, exit()
// from a menu or a crash handler, or the last dlclose of this library. The
// manager's threads and ours would then run on while the process destroys its
// static objects and unmaps the libraries, so the device goes down first, as
// ZQCloseHandle takes it down (every wait of that path is bounded or ends on
// the shutdown it broadcasts). The handler is registered once the first open
// has succeeded, after the platform objects the close uses exist: exit
// handlers run in reverse order of registration, so everything made before it
// is still there when it runs. Objects the manager makes later are kept out of
// the static teardown by the manager itself.
void closeOpenDevicesAtExit() {
    prandek::ProcessState* s = prandek::existingState();
    if (s == nullptr) return;
    std::vector<PrandekHandle*> open;
    for (const auto& [type, record] : s->liveHandles) open.push_back(record.get());
    for (PrandekHandle* handle : open) {
        debugText(kOpenCloseTextSize, "[Thread-%d] The process ends with device type %d open: closing it\n",
                  threadNumber(), static_cast<int>(handle->deviceType));
        ZQCloseHandle(handle);
    }
}

// Tied to this library, so that the exit of a process that has unloaded it
// never calls into it.
void closeAtExitOnce() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        abi::__cxa_atexit([](void*) { closeOpenDevicesAtExit(); }, nullptr, &__dso_handle);
    });
}

// The library's own destructor: at the last dlclose it runs before the
// library's exit handlers, so the devices are closed here; at exit it runs
// after them, with nothing left open. Then the process state goes.
__attribute__((destructor)) void closeAtUnload() {
    closeOpenDevicesAtExit();
    prandek::releaseState();
}

}  // namespace

extern "C" ZQ_API intptr_t ZQOpenHandleEx(int32_t deviceTypeId, const char* trkBaseWrite,
                                          const char* trkBaseConfig, int32_t openFlags) {
    prandek::ProcessState& s = state();
    if (!s.threadManager) s.threadManager = std::make_unique<ThreadManager>();

    debugText(kOpenCloseTextSize, "[Thread-%d] ZQOpenHandleEx registering LogManager thread\n", threadNumber());
    s.logStopped = false;
    LogManager& log = LogManager::GetInstance(true);
    s.threadManager->Register(log.ThreadHandle());

    if (!trkBaseWrite || !trkBaseConfig) {
        debugText(kOpenCloseTextSize, "ZQOpenHandleEx(): a folder argument is null\n");
        return ZQ_RESULT_BAD_ARGUMENT;
    }
    s.trkBaseWrite = std::string(trkBaseWrite).substr(0, kMaxPath - 1);
    const std::string logFolder = s.trkBaseWrite + "\\traces\\";
    debugText(kOpenCloseTextSize,
              "\n[Thread-%d] ZQOpenHandleEx()deviceTypeId(%d), trkBaseWrite(%s), trkBaseConfig(%s), openFlags(%d)\n",
              threadNumber(), static_cast<int>(deviceTypeId), trkBaseWrite, trkBaseConfig,
              static_cast<int>(openFlags));

    const int folderResult = createFolder(logFolder);
    if (folderResult != 0 && folderResult != kAlreadyExists) {
        debugText(kOpenCloseTextSize, "ZQOpenHandleEx Unable to CreateDirectory(%s): %d\n", logFolder.c_str(),
                  folderResult);
        return ZQ_RESULT_NO_TRACE_FOLDER;
    }
    debugText(kOpenCloseTextSize, "ZQOpenHandleEx LogManager::GetInstance() logPath(%s)\n", logFolder.c_str());
    log.SetLogFolder(platform::resolvePath(logFolder));

    if (deviceTypeId != prandek::kUsbDeviceType && deviceTypeId != prandek::kNetworkDeviceType) {
        debugText(kOpenCloseTextSize, "ZQOpenHandleEx(): Invalid deviceTypeId: %d\n", static_cast<int>(deviceTypeId));
        return ZQ_RESULT_BAD_DEVICE_TYPE;
    }

    auto proxy = std::make_unique<KVProxy>(deviceTypeId);
    if (!proxy->IsLoaded() || !proxy->HasManagerEntries()) {
        debugText(kOpenCloseTextSize, "ZQOpenHandleEx(): KVProxy invalid\n");
        return ZQ_RESULT_NO_MANAGER;
    }

    int result = proxy->ManagerInit()(trkBaseWrite, trkBaseConfig, const_cast<platform::Library*>(&proxy->GetModule()),
                                      0, 0);
    debugText(kOpenCloseTextSize, "ZQOpenHandleEx manager_init return=%d\n", result);
    if (result != 0) {
        debugText(kOpenCloseTextSize, "ZQOpenHandleEx(): Quindle%sManager was unable to initialize.\n",
                  deviceTypeId == prandek::kNetworkDeviceType ? "Ostrel" : "");
        // A positive result would read as a handle address: pass it on negated.
        return result > 0 ? -static_cast<intptr_t>(result) : result;
    }

    // The handle record before the control object: its event thread passes
    // the record to every callback from its first event on.
    s.liveProxies[deviceTypeId] = std::move(proxy);
    s.liveHandles[deviceTypeId] =
        std::make_unique<PrandekHandle>(makeRecord(deviceTypeId, kOpenRecordState, static_cast<uint32_t>(openFlags)));
    s.currentDeviceType = deviceTypeId;

    auto control = std::make_unique<CZqocxCtrl>(s.threadManager.get(), s.trkBaseWrite);
    control->Properties().setLong(zq::PropertyId::StartSorterType, deviceTypeId);
    control->Comms().WithPropertiesLocked([&](zqlink::PrandekPropertiesBlock& block) {
        zqlink::setText(block.configPath, std::string(trkBaseConfig).substr(0, kMaxPath));
        zqlink::setText(block.writePath, std::string(trkBaseWrite).substr(0, kMaxPath));
    });
    s.control.store(control.release(), std::memory_order_release);
    debugText(kOpenCloseTextSize, "ZQOpenHandleEx return %d live handles.\n", static_cast<int>(s.liveHandles.size()));
    closeAtExitOnce();
    return reinterpret_cast<intptr_t>(s.liveHandles[deviceTypeId].get());
}

extern "C" ZQ_API intptr_t ZQOpenHandle(void) {
    const std::string folder = userTempFolder() + kDefaultRuntimeFolder;
    debugText(kOpenCloseTextSize, "\n[Thread-%d] ZQOpenHandle(): Forwarding to new with (%d, %s, %s)\n",
              threadNumber(), prandek::kUsbDeviceType, folder.c_str(), folder.c_str());
    // The runtime folder may not exist yet on a fresh machine; the open makes
    // only the one level under it.
    platform::createFolderPath(folder);
    return ZQOpenHandleEx(prandek::kUsbDeviceType, folder.c_str(), folder.c_str(), 0);
}

extern "C" ZQ_API void ZQCloseHandle(PrandekHandle* handle) {
    prandek::ProcessState& s = state();
    debugText(kOpenCloseTextSize, "\n[Thread-%d] ZQCloseHandle() Begin\n", threadNumber());
    auto end = [] { debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() End\n", threadNumber()); };

    if (!handle) {
        debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() handle is %d return\n", threadNumber(), 0);
        return end();
    }
    // Only a record this library handed out is read: a stale or foreign
    // pointer is answered like a record of no open device.
    if (s.liveProxies.empty()) {
        debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() liveProxies is empty return\n", threadNumber());
        return end();
    }
    if (!prandek::acceptableHandle(handle)) {
        debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() hdl has invalid deviceTypeID %d return\n",
                  threadNumber(), 0);
        return end();
    }
    const int deviceType = static_cast<int>(handle->deviceType);
    if (deviceType != prandek::kUsbDeviceType && deviceType != prandek::kNetworkDeviceType) {
        debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() hdl has invalid deviceTypeID %d return\n",
                  threadNumber(), deviceType);
        return end();
    }
    auto proxyIt = s.liveProxies.find(deviceType);
    if (proxyIt == s.liveProxies.end() || !proxyIt->second) {
        debugText(kOpenCloseTextSize, "ZQCloseHandle() KVProxy %d was not found in the live proxies\n", deviceType);
        return end();
    }

    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() LogManager shutdown\n", threadNumber());
    LogManager& log = LogManager::GetInstance(true);
    log.Shutdown();
    s.logStopped = true;

    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() BroadcastShutdown\n", threadNumber());
    s.threadManager->BroadcastShutdown();
    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() WaitAll()\n", threadNumber());
    s.threadManager->WaitAll(platform::kInfinite);

    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() manager_shutdown\n", threadNumber());
    if (proxyIt->second->ManagerShutdown()) proxyIt->second->ManagerShutdown()();

    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() unRegister LogManager()\n", threadNumber());
    const bool unregistered = s.threadManager->unRegister(log.ThreadHandle());
    log.ClearThreadHandle();
    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() unRegister LogManager() result = %d\n",
              threadNumber(), unregistered ? 1 : 0);

    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() liveProxies.erase\n", threadNumber());
    std::unique_ptr<KVProxy> proxy = std::move(proxyIt->second);
    s.liveProxies.erase(proxyIt);
    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() liveHandles.erase\n", threadNumber());
    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() delete live\n", threadNumber());
    s.liveHandles.erase(deviceType);

    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() delete threadManager()\n", threadNumber());
    s.threadManager.reset();
    proxy.reset();  // unloads the manager

    debugText(kOpenCloseTextSize, "[Thread-%d] ZQCloseHandle() finalize to delete zqOCX\n", threadNumber());
    delete s.control.exchange(nullptr, std::memory_order_acq_rel);
    end();
}

extern "C" ZQ_API int32_t getZQDevices(PrandekHandle* out, uint32_t* count) {
    int32_t result = ZQ_RESULT_BAD_ARGUMENT;
    if (count && out && *count >= ZQ_DEVICE_LIST_COUNT) {
        out[0] = makeRecord(prandek::kUsbDeviceType, 0, 0);
        out[1] = makeRecord(prandek::kNetworkDeviceType, 0, 0);
        result = ZQ_RESULT_OK;
    }
    if (count) *count = ZQ_DEVICE_LIST_COUNT;
    return result;
}

extern "C" ZQ_API int32_t ZQGetLastError(void) { return zq::zqGetLastError(); }
