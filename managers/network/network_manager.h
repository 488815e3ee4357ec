// The network manager core `CRQManager`: start-up (folders, default files,
// trace, real-time trace), initialisation (configuration, storage bridge,
// status monitor, reset-statistics thread, application link), the listener
// and heartbeat threads started by the first power-up, and the ordered
// shutdown.
//
// A failed start-up undoes what it started and gives its code. No thread
// outlives shutdown: every wait of the manager's threads ends on its kill
// event, the link's stop or an interrupted socket, and shutdown joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "managers/network/named_thread.h"
#include "managers/network/net_config.h"
#include "managers/network/net_ocx_comms.h"
#include "managers/network/scanner_controller.h"
#include "managers/network/sockets.h"
#include "platform/embedded_files.h"
#include "platform/kernel_objects.h"
#include "platform/library_loader.h"

class ThreadManager;

namespace kvmgr {
class WCTrace;
class TraceFacility;
class RealtimeTraceWriter;
class ManagerThreads;
class CDownstreamImager;
}  // namespace kvmgr

namespace kvomgr {

// manager_init results.
inline constexpr int kManagerStarted = 0;
inline constexpr int kStartupFailed = -1;
inline constexpr int kAnotherManagerRuns = -1011;
inline constexpr int kFolderNotCreatable = -1019;

inline constexpr std::string_view kGuardEventName = "Global\\DeridezOdarudManagerAtomNameEvent";
inline constexpr std::string_view kUsbGuardEventName = "Global\\WManagerAtomNameEvent";
inline constexpr std::string_view kPaymentSystemsEventName = "MVLPaymentSystemsHQTS";
inline constexpr std::string_view kKillHeartBeatName = "KILL_HEART_BEAT";
inline constexpr std::string_view kKillResetStatsName = "KILL_RESET_STATS";
inline constexpr const char* kResetStatsEventFormat = "RESET_STATS_SORTERID%d";

inline constexpr uint32_t kHeartbeatIntervalMs = 5000;
inline constexpr uint32_t kSlowHeartbeatIntervalMs = 15000;
inline constexpr int kThreadLookRounds = 600;
inline constexpr uint32_t kThreadLookRoundMs = 50;
inline constexpr uint32_t kListenerWaitMs = 30000;
inline constexpr uint32_t kRealtimeWaitMs = 1000;
inline constexpr int kProductLineLongDelay = 21;
inline constexpr uint32_t kLongShutdownDelayMs = 30000;
inline constexpr uint32_t kShutdownDelayMs = 500;
inline constexpr const char* kManagerFailedFormat =
    "Tolvarin %s Manager failed to start successfully.\nMake sure that another Manager is not already "
    "running.\nMake sure that the IpAddressBase is set correctly in the %s file.";
inline constexpr std::string_view kRealtimeHeaderPrefix = "\nManager version 9.3.3.1 - Current time is ";

// The objects that exist while the library is loaded.
struct ManagerStatics {
    CServerSocket controlListener;
    CServerSocket frontImageListener;
    CServerSocket rearImageListener;
    CServerSocket fileIOListener1;
    CServerSocket fileIOListener2;
    CThread scannerListenerThread{"scannerListenerThread"};
    CThread FrontImageListenerThread{"FrontImageListenerThread"};
    CThread RearImageListenerThread{"RearImageListenerThread"};
    CThread heartbeatThread{"heartbeatThread"};
    CThread resetStatsThread{"resetStatsThread"};
    CThread thrdRealtimeTrace{"thrdRealtimeTrace"};
    CThread ocxCommThread{"ocxCommThread"};
    CThread fileIOListenerThread{"fileIOListenerThread"};
    CThread fileIOListenerThread2{"fileIOListenerThread2"};
    CThread cfgServiceThread{"cfgServiceThread"};
};
ManagerStatics& Statics();

struct ManagerOptions {
    const platform::EmbeddedFileTable* embeddedFiles = nullptr;
    int64_t realtimeTraceMaxBytes = 0x2000000;
    // Receives each method the application link or a manager thread passes
    // to the dispatch (the method dispatch itself comes with the controller).
    std::function<void(const uint8_t* record, size_t length)> methodHook;
};

class CRQManager final : public ControllerHost {
public:
    explicit CRQManager(ManagerOptions options = {});
    CRQManager(const CRQManager&) = delete;
    CRQManager& operator=(const CRQManager&) = delete;
    ~CRQManager() override;

    // manager_init after the guards: kManagerStarted once the manager runs,
    // else the code of the failure with nothing left running.
    int Startup(const char* trkBaseWrite, const char* trkBaseConfig, const void* module, int argc, char** argv);
    // Steps of CRQManager::init; false when the manager cannot run.
    bool init(int argc, char** argv);
    // The listeners and the heartbeat (the first M_POWERUP); true when all started.
    bool StartListeners();
    // The ordered shutdown; true when every thread ended in time.
    bool shutdown();

    // The method dispatch, under the manager lock.
    void dispatchMethod(const uint8_t* record, size_t length);
    // The application's process ended without closing: the scanner is
    // brought out of the application's last state and every document it has
    // read gets its process-document method (DIN 0), so that it leaves the
    // track.
    void applicationVanished();

    // ControllerHost.
    void SendEventToApp(const uint8_t* record, size_t length) override;
    void SendImageEvent(const ImageEvent& event) override;
    void replayAfter(uint32_t scannerEvent) override;
    kvmgr::CDownstreamImager* storage() override { return storage_.get(); }
    bool storageEnabled() const override { return storageEnabled_; }
    bool hopperEmptyEnabled() const override { return hopperEmptyEnabled_; }
    bool storageOnlyMode() const override { return storageOnly_; }
    int32_t configuredCarDocType() const override { return carDocType_; }
    bool oneDocumentAhead() const override { return oneDocAhead_; }
    bool exceptionHandlerEnabled() const override { return exceptionHandler_; }
    uint32_t inkLowThreshold() const override { return inkLowThreshold_; }
    std::string writeRoot() const override { return writeRoot_; }
    bool keepListening() const override { return keepListening_; }
    void collectDumpFile(const std::string& name, uint16_t flag) override;

    // The manager's section of a trace dump.
    std::string dumpContent();
    CScannerController* controller() const { return controller_.get(); }
    int applicationState() const { return appState_; }

    // Takes the scanner's addresses from M_POWERUP's sorter identifier ("host"
    // or "host:port"): the only peers the listeners serve.
    void setScannerHost(const std::string& sorterIdentifier);
    // Whether a connection accepted on port comes from the scanner; another
    // peer is traced and reported (the caller closes it).
    bool admitScannerPeer(const CClientSocket& peer, int port) const;
    // A file transfer: every scanner controller counts it as a sign of life.
    void markScannerActivity();

    const NetManagerConfig& config() const { return config_; }
    std::string managerAddress() const;
    COcxComms* link() const { return link_.get(); }
    kvmgr::WCTrace* trace() const { return trace_.get(); }
    uint32_t heartbeatInterval() const { return heartbeatInterval_; }

private:
    struct Indicators {
        std::atomic<bool> fileIO1{false}, fileIO2{false}, configService{false}, heartbeat{false}, listener{false},
            frontListener{false}, rearListener{false}, ocxComm{false};
    };

    int unpackAndCreateFolders(std::vector<std::string>& messages);
    uint32_t t_rqctrl_service_listener();
    uint32_t t_imageListener(bool front);
    uint32_t t_heartBeat();
    uint32_t t_ResetStats();
    void endThreads(bool announce);
    bool anyRunning() const;
    void say(std::string_view text, bool announce = true) const;
    void finish();  // frees what start-up made; every thread has ended
    void readyToProcess(const std::vector<uint8_t>& app);
    void sendOwn(uint32_t internalId, const void* payload = nullptr, size_t length = 0);
    void saveMethod(uint32_t id, const std::vector<uint8_t>& app, const std::vector<uint8_t>& scanner);
    void replay(uint32_t id);
    void stopController();
    void runFlasher();
    void startSettingsSimulator();

    ManagerOptions options_;
    std::string writeRoot_;
    std::string patchFolder_;
    std::string libraryFolder_;
    NetManagerConfig config_;
    uint32_t heartbeatInterval_ = kHeartbeatIntervalMs;
    bool heartbeatEnabled_ = true;
    bool htmlTrace_ = false;
    int numScanners_ = 1;
    mutable std::mutex addressLock_;
    std::string managerAddress_;
    std::string scannerHost_;                   // address lock
    std::vector<std::string> scannerAddresses_;  // address lock
    std::mutex activityLock_;                    // the controller file transfers mark, while it lives
    CScannerController* activityTarget_ = nullptr;

    std::atomic<bool> keepListening_{false};
    Indicators running_;
    bool monitorStarted_ = false;
    bool finished_ = false;  // every thread ended and everything freed
    std::recursive_mutex managerLock_;

    platform::Handle killHeartBeat_;
    platform::Handle killResetStats_;
    std::unique_ptr<ThreadManager> threadManager_;
    std::unique_ptr<kvmgr::ManagerThreads> threads_;
    std::unique_ptr<kvmgr::WCTrace> trace_;
    std::unique_ptr<kvmgr::TraceFacility> traceFacility_;
    std::unique_ptr<kvmgr::RealtimeTraceWriter> realtime_;
    std::unique_ptr<kvmgr::CDownstreamImager> storage_;
    std::unique_ptr<COcxComms> link_;
    std::unique_ptr<CScannerController> controller_;
    platform::Library simulator_;  // the settings' simulated scanner, when chosen

    // The dispatcher's view of the application (manager lock).
    int appState_ = kPoweredDown;
    bool powerUpIssued_ = false, readyIssued_ = false, startFlowIssued_ = false, stopFlowIssued_ = false;
    bool idleWaiting_ = false, mtrEntryWaiting_ = false, mtrExitWaiting_ = false, readySeen_ = false;
    std::string snippetIniPath_;
    std::string finalStorageDirectory_;
    std::string applicationFiles_[3];  // reader, endorser and image files of the last ready-to-process
    std::map<uint32_t, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> saved_;
    int readyCounter_ = 0, flowStoppedCounter_ = 0;
    std::atomic<bool> storageEnabled_{false}, storageActive_{false}, hopperEmptyEnabled_{false}, storageOnly_{false},
        oneDocAhead_{false}, exceptionHandler_{false};
    std::atomic<int32_t> carDocType_{0};
    std::atomic<uint32_t> inkLowThreshold_{340000000};
    std::mutex dumpFilesLock_;
    std::vector<std::string> dumpFiles_;  // files a scanner asked the dump to collect
};

}  // namespace kvomgr
