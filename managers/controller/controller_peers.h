// What the track controller tells the rest of the manager: the application
// link (events), the status monitor and the application status block. The
// manager binds these to its link and its monitor; tests record them. Each
// call does its own locking (the status monitor takes its monitor lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "managers/controller/exception_codes.h"
#include "managers/shell/rq_event.h"

namespace kvmgr {

struct TrackDocumentRecord;

inline constexpr std::size_t kMonitorStatisticsCount = 32;
// The status monitor keeps the last good code lines 1 to 3 of two pocket kinds.
inline constexpr int kMonitorCodelineLines = 3;
inline constexpr int kMonitorCodelineKinds = 2;

// The controller events that are not a filled application record: the
// image-complete events of a flushed document (their image slots are the
// document completion's business) and the process-document-complete event
// of a flushed document.
enum class FlushEventKind : uint8_t { FrontImageComplete, RearImageComplete, ProcessDocComplete };

class ControllerPeers {
public:
    virtual ~ControllerPeers() = default;

    // An application event record (u32 event id, u32 scanner number, data),
    // written into the event ring. sendEvent is the state machine's road,
    // SendEventToApp the method handling's.
    virtual void postEventToApp(const void* record, std::size_t size) {
        (void)record;
        (void)size;
    }
    virtual void SendEventToApp(const void* record, std::size_t size) {
        (void)record;
        (void)size;
    }
    // An image event: the record is the application's E_DOCIMAGECOMPLETE
    // record, the event carries the buffers, which the link copies into the
    // image rings before it returns. False when the images could not be
    // written.
    virtual bool SendImageEvent(const RqEvent& event, void* record, std::size_t size) {
        (void)event;
        (void)record;
        (void)size;
        return true;
    }
    // One event built for a flushed document; the record is valid during the call.
    virtual void SendFlushEvent(FlushEventKind kind, const TrackDocumentRecord& record) {
        (void)kind;
        (void)record;
    }

    // Status monitor.
    virtual void changeException(uint32_t sorterId, const ExceptionBytes& bytes) {
        (void)sorterId;
        (void)bytes;
    }
    virtual void changeState(uint32_t sorterState) { (void)sorterState; }
    // The serial, main-board serial and base-plate numbers the scanner
    // reported at power-up.
    virtual void changeSerialNumbers(uint32_t sorterId, const std::string& serial, const std::string& mainBoard,
                                     const std::string& basePlate) {
        (void)sorterId;
        (void)serial;
        (void)mainBoard;
        (void)basePlate;
    }
    // The firmware's version (major, minor, patch) and build number.
    virtual void changeFlashVersion(uint8_t major, uint8_t minor, uint8_t patch, uint8_t build) {
        (void)major;
        (void)minor;
        (void)patch;
        (void)build;
    }
    // The last good code line of a line (1 to 3) and pocket kind (1 or 2);
    // other pairs are ignored by the monitor.
    virtual void changeLastGoodCodeline(int line, int pocket, const std::string& text) {
        (void)line;
        (void)pocket;
        (void)text;
    }
    virtual void changeClearingExceptionEventFlag(uint32_t flag) { (void)flag; }
    virtual void changeStatistics(const std::array<uint32_t, kMonitorStatisticsCount>& values) {
        (void)values;
    }
    virtual void changeInkCartridge(uint32_t serial, uint32_t type, uint32_t value) {
        (void)serial;
        (void)type;
        (void)value;
    }
    virtual void changeWarningCode(uint32_t code) { (void)code; }
    virtual void changeProcessingWarningFlag(uint32_t flag) { (void)flag; }
    virtual void changeWriteToErrorLog() {}
    virtual void changeCodelineFlag(uint32_t flag) { (void)flag; }
    virtual void changeProcessingExceptionFlag(uint32_t flag) { (void)flag; }
    // Waits, at most limitMs, until the status monitor has written the
    // changes made so far.
    virtual void waitStatusWritten(uint32_t limitMs) { (void)limitMs; }
    // Marks the status monitor's record of a scanner that is off or powering up.
    virtual void markStatusRecord() {}
    // Shuts the maker's statistics client down when the scanner goes idle.
    virtual void shutDownStatisticsClient() {}
    // Whether the maker's statistics client was started (at ready-to-process).
    virtual bool statisticsClientLoaded() { return false; }
    // One completed document's statistics to the statistics client.
    struct ItemStatistics {
        uint16_t micrRejectCount = 0;
        uint16_t codelineChars = 0;
        uint16_t charactersPrinted = 0;
    };
    virtual void pushItemStatistics(const ItemStatistics& statistics) { (void)statistics; }
    // Ends the outside exception-handler program or closes its window.
    virtual void closeExceptionHandler() {}

    // The application status block ("TRKSTATUSMEMORY").
    virtual void SetTrackStatusHopperEmpty(bool empty) { (void)empty; }
    virtual void SetTrackStatusIdCardPresent(bool present) { (void)present; }
};

}  // namespace kvmgr
