// The two exports of the USB manager library. Everything else in the library
// is hidden (see the version script of the KVMgr target).
#include <memory>
#include <mutex>
#include <utility>

#include "managers/shell/usb_manager.h"
#include "kvmgrFiles.h"

namespace {

std::mutex managerLock;
// Not a static object: at process exit, static objects are destroyed while
// the interface library's exit handler may still be about to close the device
// with the manager's threads running. Only manager_shutdown ends the manager.
kvmgr::UsbManager* manager = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int manager_init(const char* trkBaseWrite,
                                                                   const char* trkBaseConfig,
                                                                   void* module, int, int) {
    std::lock_guard<std::mutex> guard(managerLock);
    if (manager && manager->started()) return kvmgr::kAnotherManagerRuns;
    kvmgr::UsbManagerOptions options;
    options.embeddedFiles = &zq_embedded::kvmgrFiles;
    auto candidate = std::make_unique<kvmgr::UsbManager>(std::move(options));
    const int result = candidate->init(trkBaseWrite, trkBaseConfig, module);
    if (result == kvmgr::kManagerStarted) {
        delete manager;
        manager = candidate.release();
    }
    return result;
}

extern "C" __attribute__((visibility("default"))) int manager_shutdown() {
    std::lock_guard<std::mutex> guard(managerLock);
    if (manager) manager->MgrShutdown();
    delete std::exchange(manager, nullptr);
    return 0;
}
