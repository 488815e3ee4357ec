// `CScannerController`: the manager's end of one network scanner. It owns
// the control connection and the optional image connections, keeps the
// scanner's state and its open documents, sends the application's methods
// as scanner records when the state allows, turns the scanner's events into
// application events through its host, completes documents into image
// storage, and invites the scanner again whenever the connection breaks.
//
// Every wait on the scanner is bounded or ends on shutdown: reads on the
// sockets end when the connection is interrupted (a missed heartbeat, stop),
// waits for image connections and completions have time limits.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/network/named_thread.h"
#include "managers/network/net_ocx_comms.h"
#include "managers/network/sockets.h"
#include "platform/kernel_objects.h"
#include "platform/timing.h"

namespace kvmgr {
class CDownstreamImager;
}

namespace kvomgr {

// `ControllerStates`.
enum ControllerState : int {
    kUnknown = 0,
    kDisconnected = 1,
    kConnected = 2,
    kIdle = 3,
    kReady = 4,
    kFlowing = 5,
    kPoweredDown = 6,
    kPoweringDown = 7,
    kPoweringUp = 8,
    kStoppingFlow = 9,
    kMaintenance = 10,
};
const char* stateName(int state);

// Whether a scanner of this serial number has the display line, the return
// from maintenance and the endorsement logo fields.
bool isEnhancedSerial(const std::string& serial);

// The scanner's capabilities from RQ_E_POWEREDUP into "QuindleCfg.ini" [ACTUAL].
void WriteFittedConfiguration(const std::string& writeRoot, const uint8_t* poweredUp, uint32_t productLine);

inline constexpr int kServiceWaitRounds = 99;
inline constexpr uint32_t kServiceWaitRoundMs = 100;
inline constexpr uint32_t kImageSocketWaitMs = 500;
inline constexpr uint32_t kMonitorStopWaitMs = 60000;
inline constexpr int kCompletionWaitRounds = 100;
inline constexpr int kExceptionCompletionWaitRounds = 1000;
inline constexpr uint32_t kCompletionWaitRoundMs = 10;
inline constexpr int32_t kLargeImageBytes = 0x4F000;
// The most one document's images may take together; more ends the connection.
inline constexpr int64_t kMaxImageBlockBytes = 64 * 1024 * 1024;
// The first read of an image's bytes; each further read takes twice the last.
inline constexpr int64_t kImageReadStepBytes = 64 * 1024;
inline constexpr size_t kBinaryCollectBytes = 330480;
inline constexpr size_t kBinaryPacketData = 1296;
inline constexpr int kProcessedRingSize = 100;
inline constexpr uint32_t kDefaultInkLowThreshold = 340000000;
inline constexpr int64_t kMgrErrorLogLimit = 0x200000;

struct DocumentRecord {
    uint16_t docId = 0;
    bool frontPresent[3] = {};
    bool rearPresent[2] = {};
    bool keepA = false, keepB = false;
    bool inException = false;
    bool frontArrived = false, rearArrived = false;  // the side's image event was read
    uint16_t docLength = 0;
    char codeLine[3][97] = {};
    int16_t cantRead[3] = {};
    uint32_t docRdrStatus = 0;
    int32_t rEndorserSequenceNumber = 0;
    int32_t cEndorserSequenceNumber = 0;
    bool processDocSent = false;
    uint32_t readTime = 0, processTime = 0;
    int32_t appDocDIN = 0;
    uint8_t appDocData[231] = {};
    int16_t appDocDataLen = 0;
    int32_t pStkPocket = -1;
    int32_t pImgOptions = 0;
    int16_t pImgCarDocType = 0;
    char pImgFilename[257] = {};
    std::shared_ptr<std::vector<uint8_t>> frontBlock;
    int32_t frontSize[3] = {};
    std::shared_ptr<std::vector<uint8_t>> rearBlock;
    int32_t rearSize[2] = {};
    int32_t corners[8] = {};
    bool oneDocAhead = false;
    bool endorsementFromFlowStart = false;
    int32_t endOptions = 0, endPosition = 0, endFontNumber = 0;
    int32_t endLineLength[4] = {};
    char endLine[4][96] = {};
    int16_t endlogoNumber = 0, secondEndorsementValue = 0;
    int32_t stmpOptions = 0;
    int32_t docCompleteStatus = 0;
    int32_t docCompleteDIN = 0;
};

// What the controller needs of the manager.
class ControllerHost {
public:
    virtual ~ControllerHost() = default;
    // An internal event for the application (under the manager lock).
    virtual void SendEventToApp(const uint8_t* record, size_t length) = 0;
    virtual void SendImageEvent(const ImageEvent& event) = 0;
    // The scanner answered: replay the saved methods that follow this event
    // (RQ_E_POWEREDUP, RQ_E_POWEREDDOWN, RQ_E_READYTOPROCESS, RQ_E_MTRENTERED),
    // or the saved M_POWERUP at a new connection (event 0).
    virtual void replayAfter(uint32_t scannerEvent) = 0;
    virtual kvmgr::CDownstreamImager* storage() = 0;
    virtual bool storageEnabled() const = 0;
    virtual bool hopperEmptyEnabled() const = 0;
    virtual bool storageOnlyMode() const = 0;
    virtual int32_t configuredCarDocType() const = 0;
    virtual bool oneDocumentAhead() const = 0;
    virtual bool exceptionHandlerEnabled() const = 0;
    virtual uint32_t inkLowThreshold() const = 0;
    virtual std::string writeRoot() const = 0;
    virtual bool keepListening() const = 0;
    virtual void collectDumpFile(const std::string& name, uint16_t flag) = 0;
};

struct ControllerSettings {
    bool separateFrontSocket = false;
    bool separateRearSocket = false;
    uint32_t heartbeatIntervalMs = 5000;
    int basePort = 50001;
    // How long a new connection waits for its image connections to attach.
    uint32_t attachWaitMs = kImageSocketWaitMs;
    // The pause of the controller's bounded polling waits (a test may shorten it).
    void (*pause)(uint32_t milliseconds) = platform::sleepMs;
};

class CScannerController {
public:
    CScannerController(ControllerHost& host, ControllerSettings settings);
    ~CScannerController();
    CScannerController(const CScannerController&) = delete;
    CScannerController& operator=(const CScannerController&) = delete;

    // Ends every thread of the controller: the connection, the monitor.
    void stop();
    // Takes over an accepted control connection (the listener's thread).
    void BeginServiceRQ(std::unique_ptr<CClientSocket> socket);
    void attachFrontImageSocket(std::unique_ptr<CClientSocket> socket);
    void attachRearImageSocket(std::unique_ptr<CClientSocket> socket);

    // An application method: appRecord as the application wrote it; scanner
    // the prepared scanner record for the methods the dispatcher builds
    // (M_READYTOPROCESS, M_STARTFLOW), empty otherwise.
    void gateMethod(const std::vector<uint8_t>& appRecord, const std::vector<uint8_t>& scanner);
    void SendMethodToRQ(const std::vector<uint8_t>& appRecord, const std::vector<uint8_t>& scanner);
    // M_POWERUP's host, address and port for the invitations.
    void setInvitation(const std::string& host, const std::string& managerAddress, int basePort);
    // Ends the invitations (M_STOPFLOW while nothing flows).
    void stopConnectionMonitor();
    void sendDumpTrace();
    // A file transfer of the scanner: a sign of life for the heartbeat.
    void markActivity();

    void writeMgrErrorLog(const uint8_t* code);
    std::string dumpContent() const;

    bool connected() const { return connected_.load(); }
    int state() const { return state_.load(); }
    // Read documents whose process-document method has not gone out.
    size_t documentsAwaitingProcess() const;
    int scannerNumber() const { return scanner_.load(); }
    std::string serialNumber() const;
    uint32_t productLine() const { return productLine_.load(); }
    bool enhanced() const { return enhanced_.load(); }
    bool dumpAnswered() const { return dumpAnswered_.load(); }
    // A read document still waits for its M_PROCESSDOC.
    bool holdsUnprocessedDocument() const;

private:
    uint32_t t_connectionMonitor();
    uint32_t t_waitForRQEventThread();
    uint32_t t_ProcessDocThread();
    uint32_t t_socketImage(bool front);

    bool sendHandshake();
    void startConnectionMonitor();
    bool GetEventFromRQ();
    bool readEventPayload(uint32_t id, std::vector<uint8_t>& record);
    void readError(int got, size_t expected);
    bool readImageEvent(bool front);
    // false ends the connection (a short read or a size past the limits).
    bool readImage(bool front, const uint8_t* event, CClientSocket& connection);
    void EndServiceRQ();
    void finishPending();
    void flushDocuments();
    void archiveDocument(DocumentRecord& document);
    void ProcessDocComplete(const std::vector<uint8_t>& pending);
    void waitForCompletions(int rounds);
    void checkInkLow(uint32_t drops, uint32_t threshold);
    void heartbeat();
    bool write(const void* record, size_t length);
    void setState(int state);
    void sendInternal(uint32_t id, const uint8_t* payload = nullptr, size_t length = 0);
    void sendException(uint32_t scanner, uint8_t byte, int32_t appDocDin, int32_t code);
    ImageEvent imageEventOf(const DocumentRecord& document, bool front) const;
    std::shared_ptr<CClientSocket> controlSocket() const;

    ControllerHost& host_;
    const ControllerSettings settings_;
    std::atomic<int> scanner_{-1};
    std::atomic<int> state_{kDisconnected};
    std::atomic<int> stateBeforeBreak_{kUnknown};  // set when the connection breaks

    mutable std::mutex socketLock_;  // the socket pointers
    std::shared_ptr<CClientSocket> control_;
    // One side's image connection: its socket and the thread that reads it.
    void attachImageSocket(bool front, std::unique_ptr<CClientSocket> socket);
    std::shared_ptr<CClientSocket> front_, rear_;
    std::mutex attachLock_;  // image threads start only while a connection is served

    platform::Handle frontAttached_, rearAttached_, documentReady_, stopConnecting_;
    CThread frontThread_{"CScannerController.FrontImageThread"};
    CThread rearThread_{"CScannerController.RearImageThread"};
    CThread processDocThread_{"CScannerController.ProcessDocThread"};
    CThread eventThread_{"CScannerController.waitForRQEventThread"};
    CThread monitorThread_{"CScannerController.FNDXConnectionThread"};
    std::mutex monitorLock_;  // starting and stopping the monitor
    std::atomic<bool> httpStop_{false};
    std::atomic<bool> monitorInviting_{false};

    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> readyForService_{true};
    std::atomic<bool> readyAcknowledged_{false};
    std::atomic<bool> dumpAnswered_{false};
    std::atomic<bool> inkLow_{false};
    std::atomic<uint32_t> lifeDocCount_{0};
    std::atomic<uint32_t> productLine_{21};
    std::atomic<bool> enhanced_{false};

    mutable std::mutex invitationLock_;
    std::string scannerHost_;
    std::string managerAddress_;
    int basePort_;
    std::string serial_;

    std::recursive_mutex gateLock_, sendLock_, flushLock_, serviceLock_;
    mutable std::recursive_mutex docLock_;
    std::mutex pendingLock_, readLock_, logLock_, heartbeatLock_;
    std::list<DocumentRecord> documents_;
    std::deque<std::vector<uint8_t>> pending_;  // completions in arrival order
    std::array<DocumentRecord, kProcessedRingSize> processed_{};
    int processedIndex_ = 0;
    bool processedWrapped_ = false;

    // Endorsement one document ahead.
    bool endorsementFromFlowStart_ = false;
    std::array<uint8_t, 400> savedEndorsement_{};

    // Binary transfer (send lock for the start, read side for the rest).
    std::mutex binaryLock_;
    bool binaryActive_ = false;
    size_t binaryOffset_ = 0, binaryTotal_ = 0;
    std::vector<uint8_t> binary_;

    bool eventSinceHeartbeat_ = true;  // heartbeat lock
    uint32_t lastEventTime_ = 0;       // heartbeat lock
};

}  // namespace kvomgr
