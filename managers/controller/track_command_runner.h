// The track-command thread's context over the USB transport, kept apart
// from the controller's headers (each side has its own view of the
// cartridge record).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/kernel_objects.h"

namespace kvmgr {

class CBufQueMgr;
class InterThreadSemaphores;
class WCTrace;
struct ApplicationSettings;
struct NeighbourServices;
struct TrackCommandContext;

class TrackCommandRunner {
public:
    TrackCommandRunner();
    ~TrackCommandRunner();
    TrackCommandRunner(const TrackCommandRunner&) = delete;
    TrackCommandRunner& operator=(const TrackCommandRunner&) = delete;

    // All borrowed; they outlive the runner.
    void setup(WCTrace* trace, CBufQueMgr* queues, const platform::Handle* shutdownEvent,
               const std::string& writeRoot, std::function<void(ApplicationSettings&)> copySettings);
    // One endorser priming pass on the command context, for a caller that
    // holds the controller's CommandLock, so the track-command thread is idle;
    // 0, or 2 when it failed.
    uint8_t primeEndorserLines(uint8_t inkType, uint32_t lineMask, uint32_t elapsedMs, int32_t gaugeLevel);
    // Saves the device trace memories into folder ("WTRACE.ztr", and with
    // board "WTRACE_TEB.ztr"), for a caller that holds the CommandLock.
    void readDeviceTraces(const std::string& folder, bool board);
    static std::string trackTraceFile();
    static std::string boardTraceFile();
    // The text dump of a machine statistics block into path (created anew).
    static void writeMachineStatistics(const std::string& path, std::span<const uint8_t> block);
    // The neighbouring subsystems' hooks; set before the thread runs.
    NeighbourServices& services();
    // The command context, for hooks that send device requests of their own
    // while they run on the track-command thread.
    TrackCommandContext& context();
    // TrackCommandThread until the shutdown event.
    uint32_t run(const InterThreadSemaphores& semaphores, const platform::Handle& shutdownEvent);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvmgr
