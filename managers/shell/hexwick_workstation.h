// Starting the statistics client for the scanner when the application readies
// it: the workstation record built from the controller's facts, handed to
// `Hexwick` through the manager's proxy.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "managers/shell/controller_interface.h"
#include "managers/shell/hexwick_proxy.h"

namespace kvmgr {

class WCTrace;

inline constexpr std::string_view kHexwickManagerName = "QuindleManager";
inline constexpr std::string_view kHexwickVendorName = "Olvenic";

// Model names by machine type; any other type is kHexwickDefaultModel.
inline constexpr std::array<std::string_view, 5> kHexwickModelNames = {
    "Quindle Nolvan", "Quindle Orvane", "Quindle Dravel", "Quindle Zentor", "Quindle Pellin Zentor"};
inline constexpr std::string_view kHexwickDefaultModel = "Quindle";

std::string_view HexwickModelName(int32_t machineType);

// Fills the client's start record from the controller's facts (texts point at
// constants and at the controller's serial number, which must outlive the call).
InitClientEvent MakeInitClientEvent(const ControllerInterface& controller, const WorkstationFacts& facts);

// HexwicksUpdateWorkstation: traces the facts, marks the client not started,
// starts it and marks it started when InitializeClientEx answered
// kHexwickStarted. Returns what InitializeClientEx answered.
int HexwicksUpdateWorkstation(ControllerInterface& controller, HexwickProxy& proxy, WCTrace* trace);

}  // namespace kvmgr
