#include "managers/shell/usb_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "interface/common/thread_manager.h"
#include "interface/link/link_objects.h"
#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/usb/usb_transport.h"
#include "managers/controller/usb_controller.h"
#include "managers/shell/controller_resources.h"
#include "managers/shell/controller_factory.h"
#include "managers/shell/ocx_comms.h"
#include "managers/shell/realtime_trace.h"
#include "managers/shell/rq_manager.h"
#include "managers/shell/storage_bridge.h"
#include "managers/shell/trace_catalogue.h"
#include "managers/shell/version_report.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/library_loader.h"
#include "platform/paths.h"
#include "platform/threads.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

constexpr size_t kWorkerNameField = 23;  // names are padded to this in the debug text

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Copies from to to, overwriting; 0, or the errno value of the failure.
int copyFile(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    return error ? (error.value() != 0 ? error.value() : EIO) : 0;
}


// The colour planes a camera lights for the configured images, so that its
// raw queue holds one line of each per line of travel: all three for a
// colour image of the side, green alone on the rear beside a colour front
// JPEG. Ultraviolet scanners light further planes that these queues do not
// size for.
uint32_t litColourPlanes(const ApplicationSettings& s, bool front) {
    const auto type = [&](int entry) { return s.images[entry].compressionType; };
    constexpr int32_t kColourBitmap = 7, kColourJpeg = 8;
    const bool frontColourJpeg = type(kFrontImage1) == kColourJpeg || type(kFrontImage2) == kColourJpeg;
    if (front) return type(kFrontImage1) == kColourBitmap || frontColourJpeg ? 0x7u : 0u;
    if (type(kRearImage1) == kColourBitmap || type(kRearImage1) == kColourJpeg || type(kRearImage2) == kColourJpeg)
        return 0x7u;
    return frontColourJpeg && (type(kRearImage1) != 0 || type(kRearImage2) != 0) ? 0x2u : 0u;
}

}  // namespace

UsbManager::UsbManager(UsbManagerOptions options) : options_(std::move(options)) {
    monitor_ = options_.monitor ? options_.monitor : TheMonitorRegulator();
}

UsbManager::~UsbManager() {
    if (started_) MgrShutdown();
}

void UsbManager::say(std::string_view text) { platform::debugOutput(text); }

void UsbManager::trace(int id, uint32_t d1, uint32_t d2, uint32_t d3) {
    if (trace_) trace_->TraceEvent(id, d1, d2, d3);
}

void UsbManager::traceText(const std::string& text) {
    if (trace_) trace_->TraceText(text.c_str(), TraceCatalogue::kFreeTextId);
}

int UsbManager::CreateRuntimeFolders(const std::string& writeRoot, const std::string& runtimeRoot) {
    for (const char* sub : {"", "bin", "Config", "HVE"})
        if (!platform::createFolderPath(platform::resolvePath(runtimeRoot + sub))) return 2;
    const std::string hve = platform::resolvePath(writeRoot + "\\HVE\\");
    const std::string runtimeHve = platform::resolvePath(runtimeRoot + "HVE\\");
    copyFile(hve + "/QuindleCfg.ini", runtimeHve + "/QuindleCfg.ini");  // the result does not matter
    if (std::filesystem::exists(platform::resolvePath(writeRoot + "\\HVE\\cal.ini"))) {
        if (copyFile(platform::resolvePath(writeRoot + "\\HVE\\cal.ini"), runtimeHve + "/cal.ini") != 0) return 2;
    }
    for (const char* sub : {"LogFile", "Traces"})
        if (!platform::createFolderPath(platform::resolvePath(runtimeRoot + sub))) return 2;
    return 0;
}

int UsbManager::ExtractDefaultFiles(const platform::EmbeddedFileTable& files, const std::string& writeRoot,
                                    const std::string& patchFolder, std::vector<std::string>& messages) {
    const auto collect = [&](std::string_view line) { messages.emplace_back(line); };
    const std::string patch = platform::resolvePath(patchFolder.empty() ? writeRoot : patchFolder);
    for (const ResourceFolder& target : kResourceFolders) {
        const std::string folder = platform::resolvePath(writeRoot + std::string(target.folder));
        if (target.type != "INHVE" && !platform::createFolderPath(folder)) {
            char line[600];
            std::snprintf(line, sizeof line, "Unable to CreateDirectory(%s): %d",
                          (writeRoot + std::string(target.folder)).c_str(), errno);
            messages.emplace_back(line);
        }
        int result = 0;
        for (const platform::EmbeddedFile& file : files) {
            if (target.type != file.type) continue;
            const int rc = platform::unpackEmbeddedFile(file, folder + "/" + file.name, patch, collect);
            if (rc != platform::kUnpackOk) result = rc;
            // A folder that cannot take files takes none of the others.
            if (rc == platform::kUnpackTargetNotCreatable) break;
        }
        // Only the calibration file ends the start-up; the others are logged.
        if (target.type == "INHVE" && result != 0) return result;
    }
    return 0;
}

int UsbManager::init(const char* trkBaseWrite, const char* trkBaseConfig, const void* module) {
    if (started_) return kAnotherManagerRuns;
    platform::CreateInfo info;
    guard_ = platform::createEvent(false, false, zqlink::kUsbManagerGuardName, &info);
    if (!guard_) return kStartupFailed;
    if (info.alreadyExisted) {
        // The handle we got is the other manager's object: drop ours, keep theirs.
        guard_.close();
        return kAnotherManagerRuns;
    }
    // The timer resolution of this platform is fine-grained already; nothing to request.
    const int result = ManagerStartup(trkBaseWrite, trkBaseConfig, module);
    if (result != kManagerStarted) {
        teardown(false);
        return result;
    }
    started_ = true;
    return kManagerStarted;
}

int UsbManager::ManagerStartup(const char* trkBaseWrite, const char* trkBaseConfig, const void* module) {
    if (!module || !trkBaseWrite) return kStartupFailed;
    writeRoot_ = std::string(trkBaseWrite).substr(0, zqlink::kAppModulePathSize - 1);
    while (!writeRoot_.empty() && (writeRoot_.back() == '\\' || writeRoot_.back() == '/')) writeRoot_.pop_back();
    runtimeRoot_ = writeRoot_ + "\\Quindle\\";
    patchFolder_ = std::string(trkBaseConfig ? trkBaseConfig : "").substr(0, zqlink::kAppModulePathSize - 1);

    std::vector<std::string> messages;
    const std::string hve = writeRoot_ + "\\HVE\\";
    if (!platform::createFolderPath(platform::resolvePath(hve))) {
        char line[600];
        std::snprintf(line, sizeof line, "Unable to CreateDirectory(%s): %d", hve.c_str(), errno);
        messages.emplace_back(line);
        ReportEventLogError(line, kFolderNotCreatable);
        return kFolderNotCreatable;
    }
    {
        char line[600];
        if (isFolder(platform::resolvePath(patchFolder_.empty() ? writeRoot_ : patchFolder_)))
            std::snprintf(line, sizeof line, "Using %s as the patching folder.", patchFolder_.c_str());
        else
            std::snprintf(line, sizeof line,
                          "Unable to GetFileAttributes(%s): %d. The trkbaseConfig folder may not exist.",
                          patchFolder_.c_str(), ENOENT);
        messages.emplace_back(line);
    }
    if (CreateRuntimeFolders(writeRoot_, runtimeRoot_) != 0) {
        ReportEventLogError("Unable to create the runtime folders", kStartupFailed);
        return kStartupFailed;
    }
    if (options_.embeddedFiles) {
        const int rc = ExtractDefaultFiles(*options_.embeddedFiles, writeRoot_, patchFolder_, messages);
        if (rc != 0) {
            ReportEventLogError("Unable to unpack the calibration file", rc);
            return rc;
        }
    }
    // Code is loaded only from the installation folder: kvdriver and the
    // optional libraries stand beside the manager library.
    libraryFolder_ = platform::moduleFolderOf(reinterpret_cast<const void*>(&kWorkerThreadTable));
    {
        char line[600];
        std::snprintf(line, sizeof line, "KVMgr Start: library folder <%s>\n", libraryFolder_.c_str());
        say(line);
    }

    threadManager_ = std::make_unique<ThreadManager>();
    threads_ = std::make_unique<ThreadManagerThreads<ThreadManager>>(*threadManager_);
    trace_ = std::make_unique<WCTrace>();
    trace_->setStopped(false);
    TraceFacility::Options traceOptions;
    traceOptions.traceFolder = platform::resolvePath(runtimeRoot_ + "Traces");
    traceOptions.libraryFolder = libraryFolder_;
    traceFacility_ = std::make_unique<TraceFacility>(*trace_, *threads_, traceOptions);
    traceFacility_->start();
    ReceiptServerOptions receiptOptions;
    receiptOptions.trace = trace_.get();
    receiptOptions.printStatus = [this](uint32_t) { return receiptPrintStatus(); };
    receiptOptions.submit = [this](const ReceiptPrintJob& job) {
        if (controllers_.empty()) return false;
        ReceiptServer* server = receiptServer_.get();
        return controllers_[0]->postReceiptPrint(job.image, job.option, job.value,
                                                 [server](uint32_t outcome) { server->ReceiptPrintDone(outcome); });
    };
    receiptServer_ = std::make_unique<ReceiptServer>(std::move(receiptOptions));
    {
        std::string error;
        receiptListening_ = receiptServer_->listen(&error);
        if (!receiptListening_) traceText("RECEIPT: endpoint not available: " + error);
    }
    traceTrigger_ = std::make_unique<TraceTrigger>(TraceTriggerOptions{
        .runtimeRoot = runtimeRoot_, .trace = trace_.get(), .shutdown = &threadManager_->ShutdownEvent()});
    for (const std::string& line : messages) traceText(line);

    realtime_ = std::make_unique<RealtimeTraceWriter>(
        std::filesystem::path(platform::resolvePath(runtimeRoot_ + "Traces")) / kRealtimeTraceFileName);

    if (!WManager()) {
        trace(kTraceManagerFailed);
        platform::debugOutput(std::string(kManagerFailedText) + "\n");
        ReportEventLogError(kManagerFailedText, 0);
        return kStartupFailed;
    }
    trace(kTraceManagerStarted);
    return kManagerStarted;
}

bool UsbManager::WManager() {
    say("ThreadMgr: Creating thread t_RealtimeTraceIO\n");
    if (!realtime_->start(*threads_, *trace_)) platform::debugOutput("Can not start realtimetraceIO thread\n");

    switches_ = ReadManagerSwitches(writeRoot_);
    realtime_->install(*trace_, switches_.EnableRealtimeTrace != 0);
    // Bound on first use; absent, it says so once in the trace and stays off.
    statistics_ = std::make_unique<HexwickProxy>(HexwickProxy::Options{
        .enabled = switches_.EnableHexwicks == 1, .folder = options_.statisticsFolder, .trace = trace_.get()});

    storage_ = std::make_unique<CDownstreamImager>();
    {
        storage::BridgeHooks hooks;
        WCTrace* trace = trace_.get();
        hooks.traceEvent = [trace](int id, uint32_t a, uint32_t b, uint32_t c) { trace->TraceEvent(id, a, b, c); };
        hooks.traceText = [trace](int id, const std::string& text) { trace->TraceText(text.c_str(), id); };
        hooks.reportEvent = [](const std::string& text, uint32_t code) {
            ReportEventLogError(text, static_cast<int>(code));
        };
        storage_->useImageStorage(storage::StorageConfig{.form = storage::Form::Usb, .runtimeBase = runtimeRoot_},
                                  std::move(hooks));
    }
    if (!storage_->init(false)) {
        traceText("downstreamImager could not initialize");
        platform::debugOutput("downstreamImager could not initialize\n");
        return false;
    }

    {
        std::unique_ptr<ControllerInterface> controller = makeController();
        // Without a test's own controller the manager runs the track controller.
        if (dynamic_cast<DeferredController*>(controller.get()) != nullptr) controller = makeUsbController();
        controllers_.push_back(std::move(controller));
    }

    settingsBlock_ = std::make_unique<ApplicationSettings>();
    resources_ = std::make_unique<ControllerResources>();
    resources_->create(trace_.get());

    controllersPrepared_ = platform::createEvent(true, false);
    if (!CreateWorkerThreads()) {
        traceText("WMANAGER: Could not create all W threads");
        platform::debugOutput("WManager: Could not create all W threads\n");
        return false;
    }

    config_ = std::make_unique<ConfigReaderContext>();
    config_->writeRoot = writeRoot_;
    config_->trace = trace_.get();
    config_->switches = &switches_;

    OcxCommsOptions linkOptions;
    linkOptions.trace = trace_.get();
    linkOptions.threads = threads_.get();
    linkOptions.controllers = &controllers_;
    linkOptions.statistics = statistics_.get();
    linkOptions.carDocType = [this] { return config_->carDocType; };
    linkOptions.rqManager = [this](ApplicationSettings& settings, const MethodRecord& method) {
        rqManager_->handle(settings, method);
    };
    link_ = std::make_unique<COcxComms>(std::move(linkOptions));

    RqManagerOptions rqOptions;
    rqOptions.writeRoot = writeRoot_;
    rqOptions.trace = trace_.get();
    rqOptions.controllers = &controllers_;
    rqOptions.storage = storage_.get();
    rqOptions.link = link_.get();
    rqOptions.config = config_.get();
    rqOptions.switches = &switches_;
    rqOptions.monitor = monitor_;
    rqOptions.statistics = statistics_.get();
    rqOptions.setupImageQueues = [this](bool large) { return setupFlowQueues(large); };
    resources_->queues().setImageUsageHook([this](const PlannedRingUsage& rings) { return setupImageRings(rings); });
    rqManager_ = std::make_unique<RQManager>(std::move(rqOptions));

    for (auto& controller : controllers_) {
        controller->attach(link_.get());
        ControllerSetup setup;
        setup.writeRoot = writeRoot_;
        setup.trace = trace_.get();
        setup.resources = resources_.get();
        setup.link = link_.get();
        setup.switches = &switches_;
        setup.shutdownEvent = &threadManager_->ShutdownEvent();
        setup.storage = storage_.get();
        setup.statistics = statistics_.get();
        setup.snapshotSettings = [this](ApplicationSettings& settings) { settings = rqManager_->currentConfiguration(); };
        setup.requestedDevices = [this] { return rqManager_->requestedDevices(); };
        setup.checkTraceTrigger = [this](uint32_t code) { traceTrigger_->CheckTraceTrigger(code); };
        setup.withAltThresholdList = [this](const std::function<void(const AltThresholdList*)>& use) {
            WithAltThresholdList(*config_, use);
        };
        setup.documentParameters = [this](uint8_t* out, bool& fromStartFlow) {
            uint8_t area[kDocumentParameterBytes];
            rqManager_->documentParameters(area, fromStartFlow);
            std::memcpy(out, area, sizeof area);
        };
        if (!controller->prepare(setup)) return false;
        controller->m_SorterId = 0;
        controller->m_bConnected = true;
        controller->m_SorterState = 2;  // CONNECTED
        trace(kTraceControllerStarted);
        say("ThreadMgr: Creating thread t_waitWTrackRspThread\n");
        if (!controller->startThreads(*threads_)) return false;
    }
    // The document list belongs to the image library the controller brings.
    if (!controllers_.empty()) config_->loadAltThresholdList = controllers_[0]->altThresholdListLoader();
    platform::setEvent(controllersPrepared_);

    if (!startMonitor()) return false;

    if (!link_->init_ocxComms()) {
        trace(kTraceOcxCommFailed);
        platform::debugOutput("WManager: Cannot initialize ocx comm\n");
        return false;
    }
    // The report reads the link and the method handling: teardown stops the
    // dump thread before it frees either.
    trace_->LoadDumpCallback([this](TraceDumpSink& sink) { VersionDumpCallback(sink); });

    for (int look = 0; look < kLinkStartLooks; ++look) {
        if (link_->running()) return true;
        platform::sleepMs(kLinkStartLookMs);
    }
    return false;
}

bool UsbManager::setupFlowQueues(bool large) {
    const ApplicationSettings settings = rqManager_->currentConfiguration();
    FlowQueueSettings flow;
    flow.requestedDevices = rqManager_->requestedDevices();
    flow.compressionFront1 = settings.images[kFrontImage1].compressionType;
    flow.compressionFront2 = settings.images[kFrontImage2].compressionType;
    flow.compressionRear1 = settings.images[kRearImage1].compressionType;
    flow.compressionRear2 = settings.images[kRearImage2].compressionType;
    flow.captureDpi = settings.imageResolution;
    flow.addingMachineTape = settings.AddingMachineTape;
    flow.maxPageLength = settings.MAXPAGELENGTH;
    flow.autoFlip = settings.AutoFlip;
    flow.autoRotate = settings.AutoRotate;
    flow.scannerClass2 = large;
    flow.frontIlluminations = litColourPlanes(settings, true);
    flow.rearIlluminations = litColourPlanes(settings, false);
    return resources_->queues().setupImageQueues(flow);
}

bool UsbManager::setupImageRings(const PlannedRingUsage& rings) {
    COIMSharedQueue* images = link_ ? link_->images() : nullptr;
    if (images == nullptr) return true;
    ImageRingUsage& usage = images->usage();
    usage = ImageRingUsage{};
    std::array<bool, zqlink::kImageRingOrder.size()> requested{};
    for (std::size_t i = 0; i < zqlink::kImageRingOrder.size(); ++i) {
        const auto type = static_cast<std::size_t>(zqlink::kImageRingOrder[i]);
        requested[i] = rings.used[type];
        usage.slotSize[type] = rings.entrySize[type];
        usage.slotCount[type] = rings.entryCount[type];
    }
    return images->setupImageUsage(requested) == 0;
}

bool UsbManager::startMonitor() {
    if (!monitor_) {
        traceText("MonitorRegulator: no status monitor in this library");
        return false;
    }
    StatusMonitorSettings settings;
    settings.runtimeRoot = runtimeRoot_;
    settings.trace = trace_.get();
    settings.threads = threads_.get();
    settings.enableExceptionHandler = switches_.EnableExceptionHandler == 1;
    settings.enableHexwicks = switches_.EnableHexwicks == 1;
    settings.exceptionHandlerFolder = options_.exceptionHandlerFolder;
    std::string error;
    {
        std::lock_guard<std::recursive_mutex> guard(MonitorLock());
        monitorStarted_ = monitor_->init(settings, static_cast<int>(controllers_.size()), &error);
    }
    if (monitorStarted_) return true;
    const std::string line = "MonitorRegulator could not start: " + error;
    traceText(line);
    ReportEventLogError(line, kStartupFailed);
    return false;
}

void UsbManager::VersionDumpCallback(TraceDumpSink& sink) {
    VersionReportSources sources;
    sources.writeRoot = writeRoot_;
    sources.runtimeRoot = runtimeRoot_;
    sources.patchFolder = patchFolder_;
    sources.controllers = static_cast<int>(controllers_.size());
    sources.rq = rqManager_.get();
    sources.link = link_.get();
    sources.facility = traceFacility_.get();
    sources.storage = storage_.get();
    if (!controllers_.empty()) {
        sources.dumpReaderHistory = [this] { controllers_[0]->DumpMicrDblDocHistory(); };
        sources.controller = controllers_[0].get();
        sources.endorserBoard = controllers_[0]->hasEndorserBoard();
        sources.dumpImageProcessing = [this] { return controllers_[0]->DumpImageProcessing(); };
    }
    sources.dumpAltThresholdList = [this](const std::string& path) {
        if (!config_) return;
        WithAltThresholdList(*config_, [&](const AltThresholdList* list) {
            if (list != nullptr) list->Dump(path);
        });
    };
    WriteVersionReport(sink, sources);
}

bool UsbManager::CreateWorkerThreads() {
    for (int row = 0; row < kWorkerThreadCount; ++row) {
        const WorkerThreadRow& r = kWorkerThreadTable[row];
        char line[96];
        std::snprintf(line, sizeof line, "ThreadMgr: Creating thread %-*s\n", static_cast<int>(kWorkerNameField),
                      std::string(r.name).c_str());
        say(line);
        if (!CreateTrackedThread(*threads_, trace_.get(), std::string(r.name),
                                 [this, row] { return workerThread(row); }, workers_[row], r.priority))
            return false;
        platform::debugPrintf("A thread is created: the thread Id is %d\n", static_cast<int>(workers_[row].id));
    }
    return true;
}

uint32_t UsbManager::workerThread(int row) {
    const platform::Handle& shutdown = threadManager_->ShutdownEvent();
    const platform::Handle* wake = resources_->workerWake(row);
    // The controller's workers start once the controllers are prepared.
    if (row < kWorkerThreadCount - 1) {
        if (platform::waitAny({&shutdown, &controllersPrepared_}, platform::kInfinite) != platform::kWaitObject0 + 1)
            return 0;
        if (!controllers_.empty()) {
            ControllerInterface& controller = *controllers_[0];
            if (row == 0 && controller.runsTrackCommands()) return controller.TrackCommandThread();
            if (row != 0 && controller.runsWorker(row)) return controller.runWorker(row);
        }
    }
    if (row == kWorkerThreadCount - 1 && receiptListening_) return receiptServer_->ReceiptServerThread();
    for (;;) {
        const uint32_t r = wake ? platform::waitAny({&shutdown, wake}, platform::kInfinite)
                                : platform::waitOne(shutdown, platform::kInfinite);
        if (r == platform::kWaitObject0 || r == platform::kWaitFailed) return 0;
    }
}

int32_t UsbManager::receiptPrintStatus() {
    constexpr uint32_t kAddingMachineTape = 0x100;
    if (controllers_.empty() || !rqManager_) return receipt::kNotReady;
    if ((rqManager_->requestedDevices() & kAddingMachineTape) != 0) return receipt::kNotReady;
    ControllerInterface& controller = *controllers_[0];
    const uint32_t state = controller.trackState();
    if (state >= 12 && state <= 21) return receipt::kBusy;
    const bool accepting = state == 8 || state == 11 || state == 22 || state == 24 || state == 25 || state == 26;
    return accepting && controller.takesReceiptPrints() ? receipt::kReadyToPrint : receipt::kNotReady;
}

bool UsbManager::MgrShutdown() {
    if (!started_) return true;
    teardown(true);
    started_ = false;
    return true;
}

void UsbManager::teardown(bool announce) {
    auto step = [&](std::string_view text) {
        if (announce) say(text);
    };
    // Producers stop first, then every thread is told to end.
    step("MgrShutdown: Controllers Shutdown\n");
    for (auto& controller : controllers_) controller->shutdown();
    if (receiptServer_) receiptServer_->stop();
    step("MgrShutdown: Broadcast Shutdown\n");
    if (threadManager_) threadManager_->BroadcastShutdown();
    step("MgrShutdown: OcxComm shutdown\n");
    if (link_) link_->requestShutdown();

    // Every thread is joined before anything it uses is freed.
    step("MgrShutdown: Wait OCX and USB Data threads exit\n");
    bool linkStopped = true;
    if (link_) {
        linkStopped = false;
        for (int look = 0; look < kLinkStopLooks && !linkStopped; ++look)
            linkStopped = link_->waitStopped(kLinkStopLookMs);
        if (!linkStopped) {
            step("MgrShutdown: Timeout\n");
            linkStopped = link_->waitStopped(platform::kInfinite);
        }
    }
    step("MgrShutdown: Kill All Threads\n");
    for (TrackedThread& worker : workers_) {
        if (worker.handle) platform::waitOne(worker.handle, platform::kInfinite);
        worker.handle.close();
    }
    if (traceFacility_) traceFacility_->stop();
    step("MgrShutdown: ThreadMgr WaitAll\n");
    if (threadManager_) threadManager_->WaitAll(platform::kInfinite);

    // Nothing runs any more: free.
    step("MgrShutdown: USB Close\n");
    usb::DriverUninit();
    step("MgrShutdown: QMgr Shutdown\n");
    if (resources_) resources_->shutdownQueues();
    if (link_) link_->shutdown_ocxComms();
    rqManager_.reset();
    link_.reset();
    // Nothing calls the statistics client any more: unbind it.
    statistics_.reset();
    step("MgrShutdown: DownstreamImager Shutdown\n");
    if (storage_) storage_->shutdown();
    step("MgrShutdown: Monitor shutdown\n");
    if (monitorStarted_ && monitor_) monitor_->shutdown();
    monitorStarted_ = false;
    step("MgrShutdown: image shutdown\n");
    for (auto& controller : controllers_) controller->FreeImageProcessing();
    step("MgrShutdown: Controllers clear\n");
    controllers_.clear();
    step("MgrShutdown: Kill All Events\n");
    if (resources_) resources_->closeSemaphores();
    resources_.reset();
    if (config_) FreeAltThresholdList(*config_);
    config_.reset();
    settingsBlock_.reset();
    storage_.reset();
    step("MgrShutdown: delete pTrace\n");
    realtime_.reset();
    traceFacility_.reset();
    traceTrigger_.reset();
    receiptServer_.reset();
    trace_.reset();
    threads_.reset();
    threadManager_.reset();
    controllersPrepared_.close();
    guard_.close();
    step("MgrShutdown: unload kvdriver\n");
    usb::UnloadDriverKit();
    if (!announce) return;
    // No thread is ended forcibly, so the waits above end only when every
    // thread has stopped.
    if (linkStopped) say("MgrShutdown: shutdown complete\n");
}

}  // namespace kvmgr
