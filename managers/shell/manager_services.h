// Neighbours of the manager's shell that are built apart from it: the status
// monitor (`MonitorRegulator`) and the statistics client (`Hexwick`). The
// shell reaches them only through these calls; the defaults do nothing, which
// is also what the manager does with the optional statistics library absent.
// \todo Bind MonitorRegulator (status_monitor.h) and the statistics library
// interface (hexwick_proxy.h) here once they are part of the manager.
#pragma once

#include <cstdint>

namespace kvmgr {

class StatusMonitorControl {
public:
    virtual ~StatusMonitorControl() = default;
    // MonitorRegulator::init with the number of controllers.
    virtual bool init(int /*controllers*/) { return true; }
    // Stops the monitor's threads and frees what it holds.
    virtual void shutdown() {}
    virtual bool exceptionHandlerStarted() const { return false; }
    virtual void StartExceptionHandler() {}
};

class StatisticsClient {
public:
    virtual ~StatisticsClient() = default;
    virtual void PushExceptionInfoFromCode(const uint8_t (& /*code*/)[5]) {}
    virtual void ShutDownClient() {}
};

}  // namespace kvmgr
