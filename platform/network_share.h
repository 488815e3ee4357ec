// Network shares behind drive letters, in the calls and error numbers of the
// original platform (get the connection of a local name, connect it, cancel
// it). On Linux nothing is mounted here: an unprivileged process cannot
// mount, so the administrator mounts the share on the drive letter's folder
// (under ZQ_DRIVE_ROOT), and "connecting" finds that mount. Tests install a
// scripted share through setNetworkShare.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/settings_store.h"

namespace platform {

inline constexpr uint32_t kShareOk = 0;
inline constexpr uint32_t kShareBadNetName = 67;     // the remote name is not mounted there
inline constexpr uint32_t kShareAlreadyAssigned = 85;  // the local name is in use
inline constexpr uint32_t kShareNotConnected = 2250;
inline constexpr uint32_t kShareDeviceInUse = 2404;

class NetworkShare {
public:
    virtual ~NetworkShare() = default;
    // The remote name the local name ("D:") is connected to.
    virtual uint32_t getConnection(std::string_view localName, std::string& remoteName) = 0;
    virtual uint32_t addConnection(std::string_view localName, std::string_view remoteName,
                                   std::string_view user, const settings::Secret& password) = 0;
    virtual uint32_t cancelConnection(std::string_view localName) = 0;
};

// The process's share layer: the mount-table one unless a test installed another.
NetworkShare& networkShare();
void setNetworkShare(NetworkShare* replacement);

// "\\SERVER\Share\dir" as a mount source ("//SERVER/Share/dir"), letter case kept.
std::string remoteNameAsMountSource(std::string_view remoteName);

}  // namespace platform
