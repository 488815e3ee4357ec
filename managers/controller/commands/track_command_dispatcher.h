// TrackCommandThread and its dispatcher: the one thread that runs every track
// command, taking command records from Endpoint0Out and answering each with a
// result record in Endpoint0In.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/kernel_objects.h"

#include "managers/controller/commands/track_command_context.h"

namespace kvmgr {

class InterThreadSemaphores;

inline constexpr int kTraceBufferTooSmall = 329;
inline constexpr int kTraceCommandReceived = 334;
inline constexpr int kTraceCommandComplete = 335;
inline constexpr int kTracedCommandBytes = 10;
inline constexpr int kDispatcherAnswered = 0;
inline constexpr int kDispatcherNotAnswered = 2;

// Runs one command record and writes its returned data into resultData.
// Returns the traced name of the row that ran.
TcResult runTrackCommand(TrackCommandContext& ctx, std::span<const uint8_t> command,
                         std::span<uint8_t> resultData, std::string_view& name);

// Answers the oldest command: 0 when answered, 2 when not.
int TrackCommandDispatcher(TrackCommandContext& ctx);

// The thread body: InitComms, then one dispatch per wake of
// "SEM1TRACKCOMMANDAVAIL" until the shutdown event. Returns 0.
uint32_t TrackCommandThread(TrackCommandContext& ctx, const InterThreadSemaphores& semaphores,
                            const platform::Handle& shutdownEvent);

}  // namespace kvmgr
