// manager_init and manager_shutdown of the network manager: the machine-wide
// guards against another manager around the start-up and shutdown of the
// one `CRQManager` of the process.
#pragma once

#include "managers/network/network_manager.h"

namespace kvomgr {

// Refuses with -1011 while either manager's guard exists; otherwise holds
// both guards (and "MVLPaymentSystemsHQTS") while the manager runs. A failed
// start-up releases them again and gives its code.
int ManagerInit(const platform::EmbeddedFileTable* files, const char* trkBaseWrite, const char* trkBaseConfig,
                const void* module, int argc, char** argv, ManagerOptions options = {});
// Shuts the manager down and releases the guards; 0.
int ManagerShutdown();
// The running manager, or null (tests).
CRQManager* RunningManager();

}  // namespace kvomgr
