// Start-up and shutdown of the USB manager inside the application's process:
// the guard against a second manager, the folders of the write root, the
// default files it carries, the thread registry, the trace, the storage
// bridge, the track controller, the inter-thread semaphores, the worker
// threads, the status monitor and the application link.
//
// manager_init succeeds only when all of it runs; a failed start-up undoes
// what it started, in the order of a shutdown, and returns its code. Shutdown
// stops the producers, signals every thread, joins them all, and only then
// frees what they used. No thread is ever ended forcibly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "managers/shell/config_readers.h"
#include "managers/shell/controller_interface.h"
#include "managers/shell/hexwick_proxy.h"
#include "managers/shell/manager_version.h"
#include "managers/shell/status_monitor.h"
#include "managers/shell/manager_threads.h"
#include "managers/shell/trace_facility.h"
#include "managers/shell/receipt_server.h"
#include "managers/shell/trace_trigger.h"
#include "platform/embedded_files.h"
#include "platform/kernel_objects.h"

class ThreadManager;

namespace kvmgr {

class ControllerResources;
class COcxComms;
class RQManager;
class RealtimeTraceWriter;
class TraceDumpSink;
class WCTrace;
class CDownstreamImager;
struct PlannedRingUsage;

// manager_init results.
inline constexpr int kManagerStarted = 0;
inline constexpr int kStartupFailed = -1;
inline constexpr int kAnotherManagerRuns = -1011;
inline constexpr int kTimerResolutionFailed = -1023;
inline constexpr int kFolderNotCreatable = -1019;


// The application-link thread reports that it runs within this many looks.
inline constexpr int kLinkStartLooks = 600;
inline constexpr uint32_t kLinkStartLookMs = 50;
// Shutdown: how long the link thread gets before "MgrShutdown: Timeout".
inline constexpr int kLinkStopLooks = 200;
inline constexpr uint32_t kLinkStopLookMs = 50;

inline constexpr int kTraceStartupMessage = 207;
inline constexpr int kTraceControllerStarted = 78;
inline constexpr int kTraceOcxCommFailed = 212;
inline constexpr int kTraceManagerFailed = 219;
inline constexpr int kTraceManagerStarted = 226;

inline constexpr std::string_view kManagerFailedText = "QuindleManager failed to start successfully.";
inline constexpr std::string_view kUnknownShutdownText = "Failed to Close all Threads.";

// The folders of the write root that receive each resource type.
struct ResourceFolder {
    std::string_view type;
    std::string_view folder;  // under the write root
};
inline constexpr std::array<ResourceFolder, 3> kResourceFolders = {{
    {"INHVE", "\\HVE\\"},
    {"INCONFIG", "\\Config\\"},
    {"INBIN", "\\bin\\"},
}};

// The nine worker threads, in start order.
struct WorkerThreadRow {
    std::string_view name;
    platform::ThreadPriority priority;
};
inline constexpr int kWorkerThreadCount = 9;
inline constexpr std::array<WorkerThreadRow, kWorkerThreadCount> kWorkerThreadTable = {{
    {"TrackCommandThread", platform::ThreadPriority::Highest},
    {"WaitRawDocDataThread", platform::ThreadPriority::Highest},
    {"ProcessFrontImageThread", platform::ThreadPriority::Highest},
    {"ProcessRearImageThread", platform::ThreadPriority::Highest},
    {"ProcessOcrThread", platform::ThreadPriority::TimeCritical},
    {"ProcessMicrDblDocThread", platform::ThreadPriority::Highest},
    {"ProcessMicrThread", platform::ThreadPriority::Highest},
    {"ProcessDblDocThread", platform::ThreadPriority::Highest},
    {"ReceiptServerThread", platform::ThreadPriority::Highest},
}};

// What a start-up depends on besides its arguments; tests replace parts.
struct UsbManagerOptions {
    const platform::EmbeddedFileTable* embeddedFiles = nullptr;
    // The status monitor; default: the library's own (TheMonitorRegulator()).
    // Borrowed: it outlives the manager.
    MonitorRegulator* monitor = nullptr;
    // Where `Hexwick` and the exception-handler program are taken from;
    // empty: the installation folder.
    std::string statisticsFolder;
    std::string exceptionHandlerFolder;
};

class UsbManager {
public:
    explicit UsbManager(UsbManagerOptions options);
    UsbManager(const UsbManager&) = delete;
    UsbManager& operator=(const UsbManager&) = delete;
    ~UsbManager();

    // manager_init: kManagerStarted once everything runs, otherwise the code
    // of the failure with nothing left running.
    int init(const char* trkBaseWrite, const char* trkBaseConfig, const void* module);
    // manager_shutdown; true when every thread ended cleanly.
    bool MgrShutdown();

    bool started() const { return started_; }
    const std::string& writeRoot() const { return writeRoot_; }
    const std::string& runtimeRoot() const { return runtimeRoot_; }
    WCTrace* trace() const { return trace_.get(); }
    HexwickProxy* statistics() const { return statistics_.get(); }
    // The manager's section of a trace dump.
    void VersionDumpCallback(TraceDumpSink& sink);

    // Unpacks the default files into the folders of the write root; each
    // message goes to messages. 0 or the failure of the calibration file.
    static int ExtractDefaultFiles(const platform::EmbeddedFileTable& files, const std::string& writeRoot,
                                   const std::string& patchFolder, std::vector<std::string>& messages);
    // The runtime root and its folders; 0 or 2.
    static int CreateRuntimeFolders(const std::string& writeRoot, const std::string& runtimeRoot);

private:
    int ManagerStartup(const char* trkBaseWrite, const char* trkBaseConfig, const void* module);
    bool WManager();
    bool CreateWorkerThreads();
    // The per-flow image queues of a ready-to-process, and the application
    // link's image rings they are copied into.
    bool setupFlowQueues(bool large);
    bool setupImageRings(const PlannedRingUsage& rings);
    bool startMonitor();
    uint32_t workerThread(int row);
    void teardown(bool announce);
    void say(std::string_view text);
    void trace(int id, uint32_t d1 = 0, uint32_t d2 = 0, uint32_t d3 = 0);
    void traceText(const std::string& text);
    // GetPrintStatus of the receipt endpoint.
    int32_t receiptPrintStatus();

    UsbManagerOptions options_;
    bool started_ = false;
    std::string writeRoot_;
    std::string runtimeRoot_;
    std::string patchFolder_;
    std::string libraryFolder_;

    platform::Handle guard_;
    std::unique_ptr<ThreadManager> threadManager_;
    std::unique_ptr<ManagerThreads> threads_;
    std::unique_ptr<WCTrace> trace_;
    std::unique_ptr<TraceFacility> traceFacility_;
    std::unique_ptr<TraceTrigger> traceTrigger_;
    std::unique_ptr<ReceiptServer> receiptServer_;
    bool receiptListening_ = false;
    std::unique_ptr<RealtimeTraceWriter> realtime_;
    ManagerSwitches switches_;
    std::unique_ptr<CDownstreamImager> storage_;
    std::vector<std::unique_ptr<ControllerInterface>> controllers_;
    std::unique_ptr<ControllerResources> resources_;
    std::unique_ptr<ApplicationSettings> settingsBlock_;
    std::unique_ptr<ConfigReaderContext> config_;
    std::unique_ptr<RQManager> rqManager_;
    std::unique_ptr<COcxComms> link_;
    MonitorRegulator* monitor_ = nullptr;  // borrowed, see UsbManagerOptions
    bool monitorStarted_ = false;
    std::unique_ptr<HexwickProxy> statistics_;
    std::array<TrackedThread, kWorkerThreadCount> workers_;
    // Set once every controller is prepared: the workers start before the
    // controllers, and the first one asks its controller whether it runs the
    // track commands only then.
    platform::Handle controllersPrepared_;
};

}  // namespace kvmgr
