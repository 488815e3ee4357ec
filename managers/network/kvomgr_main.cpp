// The two exports of the network manager library. Everything else in the
// library is hidden (see the version script of the KVOMgr target).
#include <memory>
#include <mutex>
#include <utility>

#include "kvomgrFiles.h"
#include "managers/network/manager_entry.h"

// The type Prandek calls it through (ManagerInitFunction): the last two
// arguments are reserved ints, always 0, not an argument list.
extern "C" __attribute__((visibility("default"))) int manager_init(const char* trkBaseWrite,
                                                                   const char* trkBaseConfig, void* module, int,
                                                                   int) {
    return kvomgr::ManagerInit(&zq_embedded::kvomgrFiles, trkBaseWrite, trkBaseConfig, module, 0, nullptr);
}

extern "C" __attribute__((visibility("default"))) int manager_shutdown() { return kvomgr::ManagerShutdown(); }
