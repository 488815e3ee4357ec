#include "managers/network/manager_entry.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/debug_output.h"

namespace kvomgr {
namespace {

std::mutex entryLock;
// Not a static object: at process exit static objects are destroyed while
// the interface library's exit handler may still close the device. Only
// manager_shutdown ends the manager.
CRQManager* manager = nullptr;

struct Guards {
    platform::Handle network;
    platform::Handle usb;
    platform::Handle payment;
    void release() {
        payment.close();
        usb.close();
        network.close();
    }
};
Guards guards;

}  // namespace

int ManagerInit(const platform::EmbeddedFileTable* files, const char* trkBaseWrite, const char* trkBaseConfig,
                const void* module, int argc, char** argv, ManagerOptions options) {
    std::lock_guard<std::mutex> lock(entryLock);
    platform::debugPrintf("DeridezOdarud Manager V %d.%d.%d  Build %d\n", 9, 3, 3, 1);
    if (manager) return kAnotherManagerRuns;
    platform::CreateInfo info;
    guards.network = platform::createEvent(false, false, kGuardEventName, &info);
    if (!guards.network || info.alreadyExisted) {
        guards.network.close();
        return kAnotherManagerRuns;
    }
    info = {};
    guards.usb = platform::createEvent(false, false, kUsbGuardEventName, &info);
    if (!guards.usb || info.alreadyExisted) {
        // Released, so that the manager can start later in this process.
        guards.release();
        return kAnotherManagerRuns;
    }
    guards.payment = platform::createEvent(false, false, kPaymentSystemsEventName);

    options.embeddedFiles = files;
    auto candidate = std::make_unique<CRQManager>(std::move(options));
    const int result = candidate->Startup(trkBaseWrite, trkBaseConfig, module, argc, argv);
    if (result != kManagerStarted) {
        candidate.reset();
        guards.release();
        return result;
    }
    manager = candidate.release();
    return kManagerStarted;
}

int ManagerShutdown() {
    std::lock_guard<std::mutex> lock(entryLock);
    if (manager) {
        manager->shutdown();
        delete std::exchange(manager, nullptr);
    }
    guards.release();
    return 0;
}

CRQManager* RunningManager() {
    std::lock_guard<std::mutex> lock(entryLock);
    return manager;
}

}  // namespace kvomgr
