// The two exports of the USB manager library. Everything else in the library
// is hidden (see the version script of the KVMgr target).
#include <memory>
#include <mutex>

#include "managers/shell/usb_manager.h"
#include "kvmgrFiles.h"

namespace {

std::mutex managerLock;
std::unique_ptr<kvmgr::UsbManager> manager;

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
    if (result == kvmgr::kManagerStarted) manager = std::move(candidate);
    return result;
}

extern "C" __attribute__((visibility("default"))) int manager_shutdown() {
    std::lock_guard<std::mutex> guard(managerLock);
    if (manager) manager->MgrShutdown();
    manager.reset();
    return 0;
}
