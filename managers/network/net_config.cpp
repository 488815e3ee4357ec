/*
 * Fills the manager's settings from its INI file and tells the caller whether start-up can go on
 * with them. Sorter ids pass through one clean-up helper, and the mode decides how many ids are
 * read and whether a missing one is an error. On that error the function returns early, so the
 * fields read after the id check keep the values the caller passed in.
 */
#include "managers/network/net_config.h"

#include <algorithm>

#include "managers/network/net_trace.h"
#include "platform/ini_file.h"

namespace kvomgr {
namespace {

namespace ini = platform::ini;

// Up to the first comma, blanks removed, at most 27 characters.
std::string sorterId(const std::string& value) {
    // The comma cut comes first and the length limit last, so blanks do not use up the 27
    // characters: "AB 12,rest" gives "AB12". Without a comma the whole value is taken.
    std::string id = value.substr(0, value.find(','));
    id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
    return id.substr(0, kSorterIdChars);
}

}  // namespace

std::string managerIniPath(const std::string& writeRoot) { return writeRoot + std::string(kManagerIniPath); }

bool readManagerConfigIni(const std::string& writeRoot, NetManagerConfig& c) {
    const std::string file = managerIniPath(writeRoot);
    const int port = ini::getInt("General", "BaseNetworkPortNumber", -1, file);
    // -1 stands for a missing key; basePort then keeps its earlier value and portConfigured is not
    // set.
    if (port != -1) {
        c.basePort = port;
        c.portConfigured = true;
    }
    c.speedMode = ini::getInt("General", "SpeedMode", 0, file);
    if (c.speedMode < 0 || c.speedMode > 2) c.speedMode = 0;
    c.usbMode = ini::getInt("General", "USBMode", 0, file);
    say(c.usbMode ? "Sorter connection will be made with USB.\n" : "Sorter connection will be made with ethernet.\n");
    c.maxNumSorter = ini::getInt("General", "MaxNumSorter", kMaxScanners, file);
    // The test is for "not 1": a missing key means 1 and leaves dedicated mode off, while 0 or any
    // other number turns it on.
    c.dedicatedMode = ini::getInt("GENERAL", "ServerMode", 1, file) != 1;
    c.useSeparateFrontImageSocket = ini::getInt("GENERAL", "UseSeperateFrontImageSocket", 0, file) == 1;
    c.useSeparateRearImageSocket = ini::getInt("GENERAL", "UseSeperateRearImageSocket", 0, file) == 1;
    if (c.dedicatedMode) {
        // Replaces the MaxNumSorter value just read, so the single-sorter block further down also
        // runs in dedicated mode.
        c.maxNumSorter = 1;
        c.sorterIds[0] = sorterId(ini::getString("General", "SorterId0", "", file));
        if (c.sorterIds[0].empty()) {
            say("Dedicated Mode is not configured correctly...\n");
            say("SorterId0 must be configured with a serial number.\n");
            reportEvent(kDedicatedModeText, 0);
            return false;
        }
    } else {
        // Bounds the index to the sorterIds array: a configured 9 reads ids 0 to 4, and a negative
        // number reads none.
        const int count = std::clamp(c.maxNumSorter, 0, kMaxScanners);
        for (int n = 0; n < count; ++n)
            c.sorterIds[static_cast<size_t>(n)] =
                sorterId(ini::getString("General", "SorterId" + std::to_string(n), "", file));
    }
    if (c.maxNumSorter == 1) {
        c.enableHexwicks = ini::getInt("HexwicksHandling", "EnableHexwicks", 0, file);
        c.enableExceptionHandler = ini::getInt("ExceptionHandling", "EnableExceptionHandler", 0, file);
    }
    c.ipAddressBase = ini::getString("General", "IpAddressBase", "", file).substr(0, 15);
    c.subnetMask = ini::getString("General", "SubnetMask", "", file).substr(0, 15);
    c.enableHTMLTrace = ini::getInt("General", "EnableHTMLTrace", 0, file);
    c.enableRealtimeTrace = ini::getInt("General", "EnableRealtimeTrace", 0, file);
    c.enableAutoFlash = ini::getInt("General", "EnableAutoFlash", 0, file);
    return true;
}

}  // namespace kvomgr
