// The network manager's status monitor: the shell's monitor with the network
// scanner's record fields (IP address, product line, code lines by pocket),
// their change operations, the network section writer of "LatestEvents.ini"
// and the locked wrappers through which the controller calls it.
#pragma once

#include <cstdint>

#include "managers/shell/status_monitor.h"

namespace kvomgr {

inline constexpr uint32_t kProductLineWithRevision = 23;
// "Stat12" of an ink capacity that the scanner reports as 0.
inline constexpr uint32_t kUnknownInkCapacity = 10000000;
inline constexpr size_t kNetCodelineChars = 96;

class NetworkMonitorRegulator final : public kvmgr::MonitorRegulator {
public:
    NetworkMonitorRegulator() = default;
    ~NetworkMonitorRegulator() override { shutdown(); }

    // Starts the monitor with the network manager's trace numbers.
    bool initNetwork(kvmgr::StatusMonitorSettings settings, int scannerCount, std::string* error = nullptr);

    void changeProductLine(uint32_t sorterId, uint32_t productLine);
    void changeIPAddress(uint32_t sorterId, const char* address);  // 20-byte text
    void changeWriteToErrorLog(uint32_t sorterId, uint32_t value);
    // Up to the first NUL, at most 96 characters, trailing blanks dropped;
    // sets the field without marking the record.
    void changeNetCodeline(uint32_t sorterId, int line, int pocket, const char* text);

protected:
    void updateVarlen(const kvmgr::KnownSorter& record, bool exceptionHandlerOn) override;
};

// The library's network monitor (built at load, destroyed at unload).
NetworkMonitorRegulator& TheNetworkMonitor();

// Locked wrappers: each takes the monitor lock around one call.
void MonitorChangeException(uint32_t sorterId, const uint8_t* exceptionCode);
void MonitorChangeCodeline(uint32_t sorterId, int line, int pocket, const char* text);
void MonitorChangeTrackControlwareVersion(uint32_t sorterId, uint8_t major, uint8_t minor, uint8_t patch,
                                          uint8_t build);
void MonitorChangeFlashVersion(uint32_t sorterId, uint8_t major, uint8_t minor, uint8_t patch, uint8_t build);
void MonitorChangeMBSerialNumber(uint32_t sorterId, const char* serialNumber);
void MonitorChangeStatistics(uint32_t sorterId, const uint32_t* values);
void MonitorChangeClearingExceptionEventFlag(uint32_t sorterId, uint32_t flag);
void MonitorChangeState(uint32_t sorterId, uint32_t state);
void MonitorChangeProductLine(uint32_t sorterId, uint32_t productLine);
void MonitorChangeIPAddress(uint32_t sorterId, const char* address);
void MonitorChangeWriteToErrorLog(uint32_t sorterId, uint32_t value);
void MonitorChangeCodelineFlag(uint32_t sorterId, uint32_t flag);

}  // namespace kvomgr
