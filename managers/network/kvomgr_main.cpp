// The two exports of the network manager library. Everything else in the
// library is hidden (see the version script of the KVOMgr target).
#include <memory>
#include <mutex>
#include <utility>

#include "kvomgrFiles.h"
#include "managers/network/manager_entry.h"

extern "C" __attribute__((visibility("default"))) int manager_init(const char* trkBaseWrite,
                                                                   const char* trkBaseConfig, void* module,
                                                                   int argc, char** argv) {
    return kvomgr::ManagerInit(&zq_embedded::kvomgrFiles, trkBaseWrite, trkBaseConfig, module, argc, argv);
}

extern "C" __attribute__((visibility("default"))) int manager_shutdown() { return kvomgr::ManagerShutdown(); }
