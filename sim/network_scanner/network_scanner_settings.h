// The simulated network scanner chosen by the settings file, so that an
// application runs on it without test code:
//
//   [SOFTWARE\MIREVALE\Quindle]
//   NetworkScanner=sz:simulator
//   NetworkSimulatorPort=dword:8080     (the web service's port; default 8080)
//
// The network manager then loads "libnetscanner_sim.so" from its own folder
// at start-up and calls these functions; the application powers up with the
// sorter identifier "127.0.0.1:<port>". A test that drives the simulator
// itself does not name it in the settings.
#pragma once

#include "sim/network_scanner/network_scanner.h"

namespace sim::net {

inline constexpr const char* kSettingsKey = "SOFTWARE\\MIREVALE\\Quindle";
inline constexpr const char* kSettingName = "NetworkScanner";
inline constexpr const char* kSettingSimulator = "simulator";
inline constexpr const char* kPortSettingName = "NetworkSimulatorPort";
inline constexpr int kDefaultPort = 8080;

}  // namespace sim::net

extern "C" {
// Starts the settings' scanner on 127.0.0.1:port; 0 when it runs.
__attribute__((visibility("default"))) int netscanner_sim_start(int port);
__attribute__((visibility("default"))) void netscanner_sim_stop();
}
