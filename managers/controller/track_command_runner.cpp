#include "managers/controller/track_command_runner.h"

#include "managers/controller/camera_services.h"
#include "managers/controller/commands/track_command_context.h"
#include "managers/controller/commands/track_command_dispatcher.h"
#include "managers/controller/commands/track_commands.h"
#include "platform/paths.h"

#include <cstdio>
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/readers/endorser_services.h"

namespace kvmgr {

struct TrackCommandRunner::Impl {
    TrackCommandContext context;
    StopSignal stop;
};

TrackCommandRunner::TrackCommandRunner() : impl_(std::make_unique<Impl>()) {}

uint8_t TrackCommandRunner::primeEndorserLines(uint8_t inkType, uint32_t lineMask, uint32_t elapsedMs,
                                               int32_t gaugeLevel) {
    return PrimeEndorserLines(impl_->context, inkType, lineMask, elapsedMs, gaugeLevel).result;
}
void TrackCommandRunner::readDeviceTraces(const std::string& folder, bool board) {
    tcReadTrackTrace(impl_->context, folder);
    if (board) tcReadTebTrace(impl_->context, folder);
}

std::string TrackCommandRunner::trackTraceFile() { return std::string(kTrackTraceFile); }
std::string TrackCommandRunner::boardTraceFile() { return std::string(kTebTraceFile); }

void TrackCommandRunner::writeMachineStatistics(const std::string& path, std::span<const uint8_t> block) {
    WriteMachineStatistics(std::fopen(platform::resolvePath(path).c_str(), "w"), block);
}

TrackCommandRunner::~TrackCommandRunner() { RemoveEndorserServices(); }

void TrackCommandRunner::setup(WCTrace* trace, CBufQueMgr* queues, const platform::Handle* shutdownEvent,
                               const std::string& writeRoot,
                               std::function<void(ApplicationSettings&)> copySettings) {
    TrackCommandContext& c = impl_->context;
    c.transport = &usbTrackTransport();
    c.trace = trace;
    c.queues = queues;
    impl_->stop.shutdownEvent = shutdownEvent;
    c.stop = &impl_->stop;
    c.setWriteRoot(writeRoot);
    c.copyCurrentSettings = std::move(copySettings);
    InstallEndorserServices(c);
    InstallCameraServices(c);
}

NeighbourServices& TrackCommandRunner::services() { return impl_->context.services; }
TrackCommandContext& TrackCommandRunner::context() { return impl_->context; }

uint32_t TrackCommandRunner::run(const InterThreadSemaphores& semaphores, const platform::Handle& shutdownEvent) {
    return TrackCommandThread(impl_->context, semaphores, shutdownEvent);
}

}  // namespace kvmgr
