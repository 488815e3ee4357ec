#include "managers/shell/hexwick_workstation.h"

#include <cstdio>
#include <string>

#include "managers/shell/manager_version.h"
#include "managers/shell/wc_trace.h"

namespace kvmgr {

namespace {

void traceLine(WCTrace* trace, const char* format, auto value) {
    if (!trace) return;
    char line[160];
    std::snprintf(line, sizeof line, format, value);
    trace->TraceText(line, kTraceHexwickText);
}

HexwickVersion version(uint16_t a, uint16_t b, uint16_t c, uint16_t d) { return HexwickVersion{{a, b, c, d}}; }

}  // namespace

std::string_view HexwickModelName(int32_t machineType) {
    if (machineType >= 0 && static_cast<size_t>(machineType) < kHexwickModelNames.size())
        return kHexwickModelNames[static_cast<size_t>(machineType)];
    return kHexwickDefaultModel;
}

InitClientEvent MakeInitClientEvent(const ControllerInterface& controller, const WorkstationFacts& facts) {
    InitClientEvent event{};
    // The names are views of string literals, so their data is zero-terminated.
    event.managerName = kHexwickManagerName.data();
    event.vendorName = kHexwickVendorName.data();
    event.modelName = HexwickModelName(controller.m_MachineType).data();
    event.serialNumber = controller.serialNumber;
    event.inkLevel = facts.inkLevel;
    event.inkChangedToday = facts.inkChangedToday ? 1 : 0;
    event.inkEmptyToday = facts.inkEmptyToday ? 1 : 0;
    const auto& f = facts.flashVersion;
    event.flashVersion = version(f[0], f[1], f[2], f[3]);
    event.managerVersion = version(kVersionMajor, kVersionMinor, kVersionPatch, kVersionBuild);
    const auto& c = facts.controlwareVersion;
    // The client takes the controlware's build in the last place and no revision.
    event.controlwareVersion = version(c[0], c[1], 0, c[2]);
    event.lifetimeDocumentCount = facts.lifetimeDocumentCount;
    return event;
}

int HexwicksUpdateWorkstation(ControllerInterface& controller, HexwickProxy& proxy, WCTrace* trace) {
    const WorkstationFacts facts = controller.workstationFacts();
    const InitClientEvent event = MakeInitClientEvent(controller, facts);
    traceLine(trace, "Ink Drop Count = %d", static_cast<int>(facts.inkDropCount));
    traceLine(trace, "EndorserInkTypeAndYield = %d", static_cast<int>(facts.endorserInkTypeAndYield));
    if (facts.inkLevel)
        traceLine(trace, "InkJet Level = %s", facts.inkLevel);
    else
        traceLine(trace, "InkJet Empty Today = %d", static_cast<int>(event.inkEmptyToday));
    traceLine(trace, "InkJet Changed Today = %d", static_cast<int>(event.inkChangedToday));
    traceLine(trace, "LifetimeDocumentCount = %d", static_cast<int>(facts.lifetimeDocumentCount));

    controller.m_bStatsClientLoaded = false;
    const int result = proxy.InitializeClientEx(&event);
    const char* outcome = "WCONTROLLER: Hexwicks initialization failed.";
    if (result == kHexwickStarted) {
        controller.m_bStatsClientLoaded = true;
        outcome = "WCONTROLLER: Hexwicks initialization successful.";
    } else if (result == kHexwickComponentsMissing) {
        outcome = "WCONTROLLER: Hexwicks initialization failed because software components not present.";
    }
    if (trace) trace->TraceText(outcome, kTraceHexwickText);
    return result;
}

}  // namespace kvmgr
