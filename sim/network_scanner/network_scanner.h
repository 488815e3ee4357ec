// The simulated network scanner: a peer on loopback that serves the
// scanner's web service (the invitation), connects back to the manager's
// control port (and its image ports when the invitation names them),
// answers each method record with the scanner's events and feeds documents
// with their code lines and images (front and rear image 1 as little-endian
// TIFF Group 4; front and rear image 2 as JPEG when the ready-to-process
// block asks for it).
//
// It is built from the record tables alone (managers/network/scanner_protocol.h)
// and records every method and HTTP request it receives. Tests drive it
// through this class; an application gets one from the settings file
// (network_scanner_settings.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/documents/document.h"
#include "sim/network_scanner/file_transfer_client.h"
#include "sim/network_scanner/method_log.h"

namespace sim::net {

enum class HttpMode { Normal, Refuse, Unavailable, Unquoted };
// Where a scripted drop ends the connection while a document is fed.
enum class DropPoint { None, AfterRead, MidImage, AfterImages };

struct ScannerOptions {
    std::string serialNumber = "514615039";
    std::string model = "Quindle Ostrel NDX";
    uint32_t productLine = 23;
    std::string bindAddress = "127.0.0.1";  // the web service
    int httpPort = 0;                         // 0: a free port
    std::string sourceAddress;                // the control connection's own address (empty: any)
    uint8_t stackerPockets = 0;
    uint32_t imageConnectDelayMs = 0;  // image connections come this late
    int binaryPacketLength = 1300;     // of each "SLTZ" answer
    int dpi = 200;
};

class SimulatedNetworkScanner {
public:
    explicit SimulatedNetworkScanner(ScannerOptions options = {});
    ~SimulatedNetworkScanner();
    SimulatedNetworkScanner(const SimulatedNetworkScanner&) = delete;
    SimulatedNetworkScanner& operator=(const SimulatedNetworkScanner&) = delete;

    bool start();
    void stop();
    int httpPort() const { return httpPort_.load(); }
    // "127.0.0.1:<port>": the sorter identifier an application gives.
    std::string sorterIdentifier() const;

    // The documents still to feed; the hopper starts with the default batch.
    void loadHopper(std::vector<documents::DocumentSpec> documents);
    size_t hopperLeft() const;

    // Recordings.
    std::vector<std::vector<uint8_t>> methods() const;
    std::vector<uint32_t> methodIds() const;
    std::vector<std::string> httpRequests() const;
    int connections() const { return connections_.load(); }
    bool connected() const { return connected_.load(); }
    // Documents taken from the hopper, and those the scanner finished (its
    // completion made, so pocketed), over every connection.
    std::size_t documentsFed() const;
    std::size_t documentsPocketed() const;
    // The bytes of the images last fed for a document: front 1, rear 1.
    std::vector<uint8_t> frontImageOf(uint16_t docId) const;
    std::vector<uint8_t> rearImageOf(uint16_t docId) const;
    // Waits until the count of method id reaches times.
    bool waitForMethod(uint32_t id, size_t times, uint32_t limitMs) const;
    bool waitForConnections(int count, uint32_t limitMs) const;

    // Injections.
    void setHttpMode(HttpMode mode) { httpMode_ = mode; }
    // Ends the connection from the scanner's side (what was sent still arrives).
    void dropNow();
    // Ends it at once in both directions.
    void cutNow();
    // Receives but answers nothing until the connection ends.
    void setStalled(bool stalled) { stalled_ = stalled; }
    // Connects back to the manager this late after answering an invitation,
    // as a scanner busy with something else would.
    void setConnectBackDelay(uint32_t ms) { connectBackDelayMs_ = ms; }
    // Stalls at the M_PROCESSDOC of the count-th document fed on this connection.
    void stallAfterDocuments(int count) { stallAfter_ = count; }
    void dropAtDocument(int index, DropPoint point);  // index from 0 within this connection's feed
    void dropAfterDocuments(int count, DropPoint point);  // the document after the next `count` ones
    bool sendRaw(const std::vector<uint8_t>& bytes, bool onFrontImageSocket = false);
    // An exception event with its five code bytes.
    bool sendException(const uint8_t code[5], int32_t type = 1, int32_t device = 0);
    bool sendStats(uint32_t docCount, uint32_t inkDrops, uint32_t inkThreshold);
    // Completions are held and sent together, count at a time.
    void holdCompletions(int count) { completionBatch_ = count; }
    // A second control connection while one is served: true when the manager
    // closed it.
    bool secondConnectionRefused(uint32_t limitMs);
    void setDumpFileName(std::string name);
    void setStatusForNextCompletions(uint32_t status) { completionStatus_ = status; }

    // A file-transfer connection to the manager of the last invitation: its
    // announced file-transfer port (P+4), or P+1 beside the control port.
    // From the scanner's own address unless source names another. Null
    // before any invitation.
    std::unique_ptr<FileTransferClient> openFileTransfer(bool announcedPort, const std::string& source = {}) const;
    // The manager's address and base port of the last invitation.
    std::string managerAddress() const;
    int managerBasePort() const;

private:
    struct Fed {
        uint16_t docId;
        std::vector<uint8_t> front1, rear1;
    };
    void httpLoop();
    void serveHttp(int client);
    void connectBack(std::string address, int controlPort, int frontPort, int rearPort);
    void session(int control);
    void answer(const std::vector<uint8_t>& method);
    void feedNext();
    bool writeEvent(const std::vector<uint8_t>& record);
    bool writeImage(int socket, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> event(uint32_t id) const;
    void closeSockets();

    const ScannerOptions options_;
    std::atomic<int> httpPort_{0};
    std::atomic<bool> running_{false};
    std::atomic<HttpMode> httpMode_{HttpMode::Normal};
    std::atomic<bool> stalled_{false};
    std::atomic<uint32_t> connectBackDelayMs_{0};
    std::atomic<bool> connected_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> completionBatch_{1};
    std::atomic<int> stallAfter_{0};
    std::atomic<uint32_t> completionStatus_{0};
    int listenSocket_ = -1;
    std::thread httpThread_;
    std::thread sessionThread_;  // started by the HTTP thread only
    std::mutex sessionLock_;     // sessionThread_ between the HTTP thread and stop

    mutable std::mutex lock_;  // everything below
    mutable std::condition_variable changed_;
    std::deque<documents::DocumentSpec> hopper_;
    MethodLog methods_;
    std::vector<std::string> requests_;
    std::vector<Fed> fed_;
    std::size_t fedCount_ = 0, pocketedCount_ = 0;
    int controlSocket_ = -1, frontSocket_ = -1, rearSocket_ = -1;
    std::mutex writeLock_;  // one record at a time on each socket
    bool flowing_ = false;
    bool stopRequested_ = false;
    bool awaitingProcessDoc_ = false;
    std::deque<uint16_t> openDocs_;
    std::vector<std::vector<uint8_t>> heldCompletions_;
    uint16_t nextDocId_ = 1;
    int fedThisConnection_ = 0;
    int dropIndex_ = -1;
    DropPoint dropPoint_ = DropPoint::None;
    bool hopperEmptyEvents_ = false;
    int32_t front2Type_ = 0, rear2Type_ = 0;
    std::string dumpFileName_ = "scanner_trace.txt";
    std::string managerAddress_;
    int controlPort_ = 0, fileIoPort_ = 0;
};

}  // namespace sim::net
