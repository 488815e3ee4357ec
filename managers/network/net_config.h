// The network manager's configuration file, "\Config\DeridezOdarudManager.ini"
// under the write root, as start-up reads it.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kvomgr {

inline constexpr std::string_view kManagerIniPath = "\\Config\\DeridezOdarudManager.ini";
inline constexpr int kDefaultBasePort = 50001;
inline constexpr int kMaxScanners = 5;
inline constexpr size_t kSorterIdChars = 27;

inline constexpr std::string_view kDedicatedModeText =
    "Dedicated Mode is not configured correctly...\nSorterId0 must be configured with a serial number.\nMake sure "
    "that DeridezOdarudManager.ini exists under \\config.";

struct NetManagerConfig {
    int basePort = kDefaultBasePort;
    bool portConfigured = false;
    int speedMode = 0;
    int usbMode = 0;
    int maxNumSorter = kMaxScanners;
    bool dedicatedMode = false;
    bool useSeparateFrontImageSocket = false;
    bool useSeparateRearImageSocket = false;
    std::array<std::string, kMaxScanners> sorterIds;
    int enableHexwicks = 0;
    int enableExceptionHandler = 0;
    int enableHTMLTrace = 0;
    int enableRealtimeTrace = 0;
    int enableAutoFlash = 0;
    std::string ipAddressBase;
    std::string subnetMask;
};

// The file's path under writeRoot.
std::string managerIniPath(const std::string& writeRoot);

// Reads the file into config. False in dedicated mode without a SorterId0,
// with the console texts and the event-log entry of that case.
bool readManagerConfigIni(const std::string& writeRoot, NetManagerConfig& config);

}  // namespace kvomgr
