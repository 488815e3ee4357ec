// What the manager's shell needs of a track controller: `postMethod` to hand
// it one application method, `sendEvent` for its state handlers to report to
// the application, its start and stop, and the scanner facts and flags that
// the method handling reads and writes. `CWController` implements it; until
// then the manager runs an idle stand-in (DeferredController) and the tests
// put their own controller in its place.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "managers/shell/application_settings.h"
#include "managers/shell/manager_threads.h"
#include "managers/shell/rq_event.h"

namespace kvmgr {

class AltThresholdList;
class ControllerResources;
class CDownstreamImager;
class COcxComms;
class HexwickProxy;
class WCTrace;
struct ManagerSwitches;

// What the start-up hands a controller before its threads start; all
// borrowed, outliving the controller.
struct ControllerSetup {
    std::string writeRoot;
    WCTrace* trace = nullptr;
    ControllerResources* resources = nullptr;
    COcxComms* link = nullptr;
    const ManagerSwitches* switches = nullptr;
    const platform::Handle* shutdownEvent = nullptr;
    CDownstreamImager* storage = nullptr;  // the manager's storage bridge
    HexwickProxy* statistics = nullptr;     // the maker's statistics client; borrowed, may be null
    // The current configuration the method handling keeps.
    std::function<void(ApplicationSettings&)> snapshotSettings;
    // The requested devices of the current configuration.
    std::function<uint32_t()> requestedDevices;
    // The document parameter area (400 bytes) and whether M_STARTFLOW filled it.
    std::function<void(uint8_t*, bool&)> documentParameters;
    // The trace trigger, consulted with the code of each exception entered.
    std::function<void(uint32_t)> checkTraceTrigger;
    // Calls its argument with the alternate-threshold document list of the
    // current configuration (null when none) under the list's lock.
    std::function<void(const std::function<void(const AltThresholdList*)>&)> withAltThresholdList;
};

// The manager's side as a controller sees it: the application link's event
// translator.
class ControllerHost {
public:
    virtual ~ControllerHost() = default;
    // Writes the application event for one internal event; record is the
    // application event record the caller filled (see postEventToApp).
    virtual bool postEventToApp(const RqEvent& event, void* record, size_t length) = 0;
};

inline constexpr size_t kSerialNumberBytes = 28;
inline constexpr int kEndorserTokenKinds = 7;  // %C %Y %M %D %h %m %s
inline constexpr int kEndorserSequenceFields = 16;

// Sequence-number and date/time token positions of one set of preset
// endorsement lines, as the endorsement fills them.
struct EndorserTokenTable {
    struct Field {
        int16_t position = -1;
        int16_t width = 0;
    };
    std::array<std::array<Field, kEndorserSequenceFields>, kEndorseLineCount> sequence{};
    std::array<int, kEndorseLineCount> sequenceCount{};
    // Positions of each token kind per line, tokenCount of them.
    std::array<std::array<std::array<int16_t, kEndorseLineBytes>, kEndorserTokenKinds>, kEndorseLineCount>
        tokens{};
    std::array<std::array<int, kEndorserTokenKinds>, kEndorseLineCount> tokenCount{};
    std::array<bool, kEndorseLineCount> hasToken{};
};

// What the statistics client is told about the workstation: the endorser
// cartridge, the document count and the scanner's versions. The track
// controller gives them from its statistics and capabilities.
struct WorkstationFacts {
    uint32_t inkDropCount = 0;             // the statistics counter of endorser dots
    uint32_t endorserInkTypeAndYield = 0;
    const char* inkLevel = nullptr;        // "High", "Medium", "Low"; null when the cartridge is empty
    bool inkChangedToday = false;
    bool inkEmptyToday = false;
    uint32_t lifetimeDocumentCount = 0;
    std::array<uint8_t, 4> flashVersion{};        // major, minor, patch, build
    std::array<uint8_t, 4> controlwareVersion{};  // major, minor, build, revision
};

// Machine types with their own rules.
inline constexpr int32_t kMachineTypeSmall = 0;
inline constexpr int32_t kMachineTypeSmallAlt = 4;
inline constexpr int32_t kMachineTypeMid = 1;
inline constexpr int32_t kMachineTypeMidAlt = 3;
inline constexpr int32_t kMachineTypeLarge = 2;

class ControllerInterface {
public:
    virtual ~ControllerInterface() = default;

    // Called once at start-up before any method.
    virtual void attach(ControllerHost* host) { host_ = host; }
    // Called once at start-up, after attach and before startThreads; false
    // when the controller cannot run.
    virtual bool prepare(const ControllerSetup& setup) {
        (void)setup;
        return true;
    }
    // The track-command worker's body, run on the manager's
    // "TrackCommandThread"; false when the controller has none.
    virtual bool runsTrackCommands() const { return false; }
    virtual uint32_t TrackCommandThread() { return 0; }
    // The body of another worker row (1: document data, 2 to 7: image and
    // reader workers), run on the manager's worker thread of that row; false
    // when the controller has none for the row.
    virtual bool runsWorker(int row) const {
        (void)row;
        return false;
    }
    virtual uint32_t runWorker(int row) {
        (void)row;
        return 0;
    }
    // The code-line readers' section of the diagnostic report: the last
    // documents' reader data as files in the traces folder.
    // The image threads' section of the diagnostic report; empty: none.
    virtual std::string DumpImageProcessing() { return {}; }
    // After every thread has ended: the image threads' tables are released.
    virtual void FreeImageProcessing() {}
    virtual void DumpMicrDblDocHistory() {}
    // Creates and loads an alternate-threshold document list; empty: the
    // controller keeps none.
    virtual std::function<std::unique_ptr<AltThresholdList>(const std::string& path, int32_t defaultThreshold)>
    altThresholdListLoader() const {
        return {};
    }
    // The controller's parts of the diagnostic report: the scanner's
    // statistics and trace memories as files of the runtime root's "Traces"
    // folder (each file named to addFile: name, whether it is a full path),
    // its content section, and the application statistics report.
    virtual void WriteReportDeviceFiles(const std::string& runtimeRoot,
                                        const std::function<void(const std::string&, bool)>& addFile) {
        (void)runtimeRoot;
        (void)addFile;
    }
    virtual std::string dumpContent() const { return {}; }
    virtual void WriteAppStatisticsReport(const std::string& path) { (void)path; }
    virtual bool hasEndorserBoard() const { return false; }
    // The receipt print: the controller's state (its state machine's number,
    // 0 when it has none) and whether it runs receipt prints at all; a print
    // it takes ends with exactly one outcome through the done callback.
    virtual uint32_t trackState() const { return 0; }
    virtual bool takesReceiptPrints() const { return false; }
    virtual bool postReceiptPrint(std::vector<uint8_t> image, uint32_t option, int32_t value,
                                  std::function<void(uint32_t)> done) {
        (void)image;
        (void)option;
        (void)value;
        (void)done;
        return false;
    }
    // Starts the controller's own threads (response thread, document
    // completion, state machine) through the registry; false when one fails.
    virtual bool startThreads(ManagerThreads& threads) = 0;
    // Stops producing: no further events, no device work. Threads end on the
    // registry's shutdown event and are joined by the manager.
    virtual void shutdown() = 0;

    // Keeps what the state machine needs of the method record and wakes it.
    // Never blocks. Called with the manager lock held.
    virtual void postMethod(const void* record, size_t length) = 0;

    // The facts for the statistics client (HexwicksUpdateWorkstation). A
    // controller without statistics reports none.
    virtual WorkstationFacts workstationFacts() const { return {}; }

    // The state handlers' way to the application: builds the internal event
    // from the filled application record and hands both to the link.
    virtual bool sendEvent(void* record, size_t length) {
        if (!host_) return false;
        const RqEvent event = rqEventFromRecord(record, length);
        return host_->postEventToApp(event, record, length);
    }

    // An image event whose buffers the internal event carries.
    bool sendImageEvent(const RqEvent& event, void* record, size_t length) {
        return host_ != nullptr && host_->postEventToApp(event, record, length);
    }

    // Scanner facts (read by the shell).
    std::atomic<bool> m_bConnected{false};
    std::atomic<uint32_t> m_SorterId{0};
    std::atomic<int32_t> m_SorterState{0};
    int32_t m_MachineType = kMachineTypeSmall;
    int32_t frontUvSetting = 0;
    std::atomic<int32_t> imageModuleType{0};  // set at each power-up
    int32_t hardwareLevel = 0;
    int32_t productLine = 0;
    std::atomic<bool> fullHeightOcrReader{false};  // set at each power-up
    bool grey300DpiCapable = false;
    int32_t maxDocumentsPerMinute = 0;
    std::atomic<bool> receiptMode{false};
    std::atomic<bool> m_bStatsClientLoaded{false};
    char serialNumber[kSerialNumberBytes] = {};

    // Fields the method handling writes.
    uint32_t flowDocumentCount = 0;
    bool flowFlag = false;  // cleared at every M_READYTOPROCESS
    bool m_bRequestedDevicesFailed = false;
    bool m_bOcrReaderConfigured = false;
    bool m_bCode7Requested = false;
    bool m_bColourRequested = false;
    bool settingsAdjusted = false;
    bool bothRearSnippets = false;
    uint32_t m_EndorserSequenceLimit = 0xFFFFFFFFu;
    EndorserTokenTable documentTokens;
    EndorserTokenTable pageTokens;

protected:
    ControllerHost* host_ = nullptr;  // borrowed: the manager's link outlives its controllers
};

// The manager's controller until the track controller is built in: it takes
// every method and does nothing with it.
// \todo The track controller (`CWController`) goes here.
class DeferredController final : public ControllerInterface {
public:
    bool startThreads(ManagerThreads&) override { return true; }
    void shutdown() override {}
    void postMethod(const void*, size_t) override {}
};

}  // namespace kvmgr
