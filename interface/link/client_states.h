// The library's client states (one bit each) and the track state codes that
// the property tTrackState reports for them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zqlink {

enum ZQClientState : uint32_t {
    kClientPoweredOff = 0x1,
    kClientPoweringUp = 0x2,
    kClientPoweringDown = 0x4,
    kClientRecovering = 0x8,
    kClientMtrTcpMode = 0x10,
    kClientIdle = 0x20,
    kClientMtr = 0x40,
    kClientReadying = 0x80,
    kClientGoingIdle = 0x100,
    kClientReadyToProcess = 0x200,
    kClientFlowing = 0x400,
    kClientReadComplete = 0x800,
    kClientRemoveFromView2 = 0x1000,
    kClientGettingCodeLineImage = 0x2000,
    kClientMakeReadyToFlow = 0x4000,
    kClientException = 0x10000000,
    kClientExceptionComplete = 0x20000000,
    kClientMachineDead = 0x40000000,
};

enum ZQTrackState : int32_t {
    kTrackNoCode = -1,
    kTrackPoweredOff = 1,
    kTrackIdle = 2,
    kTrackRecovering = 3,
    kTrackReadyToProcess = 4,
    kTrackFlowing = 5,
    kTrackException = 6,
    kTrackMtr = 7,
    kTrackMachineDead = 8,
};

struct ClientStateInfo {
    ZQClientState state;
    std::string_view name;
    ZQTrackState trackState;  // kTrackNoCode: the state gives no code
};

inline constexpr std::array<ClientStateInfo, 18> kClientStateTable = {{
    {kClientPoweredOff, "POWERED OFF", kTrackPoweredOff},
    {kClientPoweringUp, "POWERING UP", kTrackNoCode},
    {kClientPoweringDown, "POWERING DOWN", kTrackPoweredOff},
    {kClientRecovering, "RECOVERING", kTrackRecovering},
    {kClientMtrTcpMode, "MTR TCP MODE", kTrackMtr},
    {kClientIdle, "IDLE", kTrackIdle},
    {kClientMtr, "MTR", kTrackMtr},
    {kClientReadying, "READYING", kTrackNoCode},
    {kClientGoingIdle, "GOING IDLE", kTrackNoCode},
    {kClientReadyToProcess, "READY TO PROCESS", kTrackReadyToProcess},
    {kClientFlowing, "FLOWING", kTrackFlowing},
    {kClientReadComplete, "READ COMPLETE", kTrackNoCode},
    {kClientRemoveFromView2, "REMOVE FROM VIEW 2", kTrackNoCode},
    {kClientGettingCodeLineImage, "GETTING CODE LINE IMAGE", kTrackNoCode},
    {kClientMakeReadyToFlow, "MAKE MACHINE READY TO FLOW", kTrackNoCode},
    {kClientException, "EXCEPTION", kTrackException},
    {kClientExceptionComplete, "EXCEPTION COMPLETE", kTrackNoCode},
    {kClientMachineDead, "MACHINE DEAD", kTrackMachineDead},
}};

inline constexpr std::string_view kBadStateName = "BAD STATE";

constexpr std::string_view clientStateName(uint32_t state) {
    for (const ClientStateInfo& info : kClientStateTable)
        if (info.state == state) return info.name;
    return kBadStateName;
}

// The code a new state gives. EXCEPTION COMPLETE has none of its own: the
// track state returns to that of the state stored before the exception.
constexpr ZQTrackState trackStateCode(uint32_t state) {
    for (const ClientStateInfo& info : kClientStateTable)
        if (info.state == state) return info.trackState;
    return kTrackNoCode;
}

}  // namespace zqlink
