// What the simulated scanner presents when nothing but the settings file asks
// for it: an application (or an integrator trying the stack without hardware)
// that selects the simulator with "UsbDriver=sz:simulator" gets a scanner
// plugged in as the kit starts, with no test code linked in.
//
// The values sit under the same key as the kit's choice:
//
//   [SOFTWARE\MIREVALE\Quindle]
//   UsbDriver=sz:simulator
//   SimulatorModel=sz:current        ; a name of scannerModels(), any case
//   SimulatorAttached=dword:0        ; start with the scanner unplugged
//   SimulatorSerialNumber=sz:QN20-0417-0099  ; the serial number it reports
//   SimulatorFrontColour=dword:7     ; colour cameras: the planes lit for
//   SimulatorRearColour=dword:2      ; every line (1 red, 2 green, 4 blue)
//   SimulatorLinePacing=dword:0      ; camera lines at once, not at the
//                                    ; track's pace (for fast test runs)
//
// Every setting the simulator takes from the settings file is read here, in
// readSimulatorSettings(), and put in place by presentScanner(); the kit calls
// both once, when it first starts in a process (SimulatedScanner::
// claimStartup). A test that drives the simulator itself takes that turn away
// by resetting it first.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "sim/usb_scanner/scanner_models.h"

namespace sim {

class SimulatedScanner;

inline constexpr const char* kSimulatorSettingsKey = "SOFTWARE\\MIREVALE\\Quindle";
inline constexpr const char* kSimulatorModelSetting = "SimulatorModel";
inline constexpr const char* kSimulatorAttachedSetting = "SimulatorAttached";
inline constexpr const char* kSimulatorSerialNumberSetting = "SimulatorSerialNumber";
inline constexpr const char* kSimulatorFrontColourSetting = "SimulatorFrontColour";
inline constexpr const char* kSimulatorRearColourSetting = "SimulatorRearColour";
inline constexpr const char* kSimulatorLinePacingSetting = "SimulatorLinePacing";
inline constexpr const char* kDefaultScannerModel = "standard";

// A scanner the simulator can present: its track controller's state, changed
// from the power-on state of TrackControllerState. No model has an endorser
// board, so the manager's default (no board expected) fits each of them.
struct ScannerModel {
    const char* name;
    const char* description;
    void (*setUp)(TrackControllerState& state);
};

std::span<const ScannerModel> scannerModels();
// The model of that name, in any letter case; nullptr when there is none.
const ScannerModel* findScannerModel(std::string_view name);

struct SimulatorSettings {
    std::string model = kDefaultScannerModel;
    bool attached = true;
    // Empty: the scanner keeps its serial number (kDefaultSerialNumber).
    std::string serialNumber;
    // The planes each camera (front, rear) lights for every line; 0 grey.
    // Either one colour makes the scanner report its colour image module.
    std::array<uint8_t, 2> colourPlanes{};
    // A fed document's camera lines come as fast as the track carries it
    // past the cameras; off, all at once.
    bool paceCameraLines = true;
};

// The settings as the settings file holds them now; a value of the wrong type
// is left at its default, with a debug text that names it.
SimulatorSettings readSimulatorSettings();

// Sets the scanner up as the settings describe: the model's state, its
// colour cameras, the pace of its camera lines, and its
// track controller attached unless the settings start it detached. An unknown
// model attaches nothing (with a debug text listing the known ones), so a
// misspelt name shows as a missing scanner rather than as some other one.
// Returns false for an unknown model.
bool presentScanner(SimulatedScanner& scanner, const SimulatorSettings& settings);

}  // namespace sim
