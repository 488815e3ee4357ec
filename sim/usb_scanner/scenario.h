// Scenarios: what the simulated scanner's entries hold when the kit starts,
// so that an application scans without any test code. With no scenario the
// hopper holds the default 25 cheques (sim/documents/); the settings value
// "SimulatorScenario" names a scenario file instead.
//
// A scenario file is an INI file of groups of documents, fed in the order of
// its sections. Each section whose name begins with "Documents" is one group;
// see sim/usb_scanner/README.md for the keys. A file that is missing, holds
// no group, or has a key or value it does not know is refused as a whole.
#pragma once

#include <string>
#include <vector>

#include "sim/usb_scanner/paper_path.h"

namespace sim {

struct Scenario {
    std::vector<HopperDocument> hopper;
    std::vector<HopperDocument> idCards;
};

// The default 25 cheques, no faults, no card.
Scenario defaultScenario();

struct ScenarioLoad {
    Scenario scenario;  // empty when refused
    std::string error;  // names the file, and the section and key at fault
    bool ok() const { return error.empty(); }
};
ScenarioLoad loadScenario(const std::string& path);

// Where the kit's start looks for a scenario file.
inline constexpr const char* kScenarioSettingsKey = "SOFTWARE\\MIREVALE\\Quindle";  // beside "UsbDriver"
inline constexpr const char* kScenarioSettingName = "SimulatorScenario";
inline constexpr const char* kScenarioSectionPrefix = "Documents";
inline constexpr uint32_t kMaxScenarioDocuments = 10000;

// The scenario the settings name, or the default one; a refused file leaves
// the entries empty and says why in the debug sink.
Scenario kitStartScenario();

}  // namespace sim
