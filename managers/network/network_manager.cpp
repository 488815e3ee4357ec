/*
 * Builds the network manager in Startup, runs its threads and takes it down again in shutdown or
 * the destructor. Startup prepares folders and the trace, then init creates storage, controller,
 * monitor and application link in that order; StartListeners later opens the ports the scanner
 * connects to. Methods from the application link, the heartbeat and the statistics reset all meet
 * in dispatchMethod. The loops of the manager's own threads watch keepListening_, and the flags in
 * running_ tell which threads are still up. Teardown is endThreads followed by finish, since
 * finish frees what those threads use.
 */
#include "managers/network/network_manager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <filesystem>

#include "interface/common/thread_manager.h"
#include "interface/link/link_ids.h"
#include "managers/network/file_io_service.h"
#include "managers/network/net_monitor.h"
#include "managers/network/net_trace.h"
#include "managers/shell/manager_threads.h"
#include "managers/shell/realtime_trace.h"
#include "managers/shell/storage_bridge.h"
#include "managers/shell/trace_facility.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/library_loader.h"
#include "platform/paths.h"
#include "platform/settings_store.h"
#include "platform/timing.h"

namespace kvomgr {
namespace {

namespace ini = platform::ini;
namespace fs = std::filesystem;

// Resource types and the folders under the write root that receive them, in
// unpacking order. INBINDLL and INNOP files are never written: code comes
// only from the installation folder.
struct ResourceFolder {
    // The type is compared with the type an embedded file carries. The folder is put between the
    // write root and the file name without further separators, so it must begin and end with one.
    std::string_view type;
    std::string_view folder;
};
constexpr ResourceFolder kResourceFolders[] = {
    {"INCSE", "\\HVE\\"},
    {"INCONFIG", "\\Config\\"},
    {"INBIN", "\\bin\\"},
    {"INRDRFONTS", "\\RdrFonts\\"},
};

constexpr const char* kSimulatorSettingsKey = "SOFTWARE\\MIREVALE\\Quindle";
constexpr uint32_t kSimulatorDefaultPort = 8080;

// The result is cut at 1199 characters. The arguments go straight to snprintf, so a std::string
// has to be passed as c_str() and the types must fit the format.
std::string managerFormat(const char* f, auto... args) {
    char text[1200];
    std::snprintf(text, sizeof text, f, args...);
    return text;
}

// The error_code overload keeps a missing or unreadable path from throwing; such a path counts as
// no folder.
bool isFolder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(platform::resolvePath(path), ec);
}

}  // namespace

// Built on the first call and kept until the process ends, so the threads and listening sockets in
// it outlive any one manager. Startup also uses this function's address to find the folder of the
// library that contains it.
ManagerStatics& Statics() {
    static ManagerStatics statics;
    return statics;
}

CRQManager::CRQManager(ManagerOptions options) : options_(std::move(options)) {}

// finished_ is set by finish(), so after shutdown() or a failed init nothing is left to do here.
// Otherwise the same teardown runs without the progress texts.
CRQManager::~CRQManager() {
    if (finished_) return;
    endThreads(false);
    finish();
}

// endThreads passes its own announce flag through, which silences its progress texts for a failed
// start and for the destructor.
void CRQManager::say(std::string_view text, bool announce) const {
    if (announce) kvomgr::say(text);
}

// Returns a copy taken under the lock, as the listener threads ask for the address from outside
// the thread that sets it.
std::string CRQManager::managerAddress() const {
    std::lock_guard<std::mutex> guard(addressLock_);
    return managerAddress_;
}

// Returns kManagerStarted on success. No trace exists yet at this point, so texts are collected in
// messages; Startup traces them later or, on failure, prints them all and reports the last one.
int CRQManager::unpackAndCreateFolders(std::vector<std::string>& messages) {
    const std::string hve = writeRoot_ + "\\HVE\\";
    // Tried ahead of the other folders so that a write root that cannot be used gives its own
    // result, kFolderNotCreatable, with a text naming the folder.
    if (!platform::createFolderPath(platform::resolvePath(hve))) {
        messages.push_back(managerFormat("Unable to CreateDirectory(%s): %d", hve.c_str(), errno));
        return kFolderNotCreatable;
    }
    if (isFolder(patchFolder_.empty() ? writeRoot_ : patchFolder_))
        messages.push_back(managerFormat("Using %s as the patching folder.", patchFolder_.c_str()));
    else
        messages.push_back(managerFormat("Unable to GetFileAttributes(%s): %d. The trkbaseConfig folder may not exist.",
                                         patchFolder_.c_str(), ENOENT));
    // The empty entry stands for the write root itself. Any folder that cannot be made here ends
    // the start, because later steps write into them.
    for (const char* sub : {"", "\\bin", "\\Config", "\\HVE", "\\Traces", "\\Quindle", "\\Quindle\\HVE"})
        if (!platform::createFolderPath(platform::resolvePath(writeRoot_ + sub))) return kStartupFailed;
    if (!options_.embeddedFiles) return kManagerStarted;
    const std::string patch = platform::resolvePath(patchFolder_.empty() ? writeRoot_ : patchFolder_);
    const auto collect = [&](std::string_view line) { messages.emplace_back(line); };
    // The outer loop fixes the order of types, whatever order the embedded files have. Result
    // holds the last failure within one type, and a failed file does not stop the next one unless
    // its target could not be created. A failure among INCSE files therefore ends the start, while
    // one among INCONFIG files does not.
    for (const ResourceFolder& target : kResourceFolders) {
        const std::string folder = writeRoot_ + std::string(target.folder);
        if (!platform::createFolderPath(platform::resolvePath(folder)))
            messages.push_back(managerFormat("Unable to CreateDirectory(%s): %d", folder.c_str(), errno));
        int result = 0;
        for (const platform::EmbeddedFile& file : *options_.embeddedFiles) {
            if (target.type != file.type) continue;
            // A file already there in another letter case is the one replaced.
            const int rc = platform::unpackEmbeddedFile(file, platform::resolvePath(folder + file.name), patch, collect);
            if (rc != platform::kUnpackOk) result = rc;
            if (rc == platform::kUnpackTargetNotCreatable) break;
        }
        // Only the first type's result counts; the others are reported.
        if (target.type == "INCSE" && result != 0) return result;
    }
    return kManagerStarted;
}

// Returns kManagerStarted, the failure code of the folder step, or kStartupFailed. The steps are
// ordered by need: folders first, then the trace that writes into them, then init, which traces as
// it goes.
int CRQManager::Startup(const char* trkBaseWrite, const char* trkBaseConfig, const void* module, int argc,
                        char** argv) {
    std::vector<std::string> messages;
    // The module and the write root are required. The configuration folder may be null: it becomes
    // an empty string, and unpacking then uses the write root as its patch folder.
    if (!module || !trkBaseWrite) return kStartupFailed;
    writeRoot_ = std::string(trkBaseWrite).substr(0, 259);
    while (!writeRoot_.empty() && (writeRoot_.back() == '\\' || writeRoot_.back() == '/')) writeRoot_.pop_back();
    patchFolder_ = std::string(trkBaseConfig ? trkBaseConfig : "").substr(0, 259);
    messages.push_back(managerFormat("Startup: %s, %s, %p", writeRoot_.c_str(), patchFolder_.c_str(), module));

    const int unpacked = unpackAndCreateFolders(messages);
    if (unpacked != kManagerStarted) {
        for (const std::string& m : messages) platform::debugOutput(m + "\n");
        // The list holds at least the "Startup:" line added above, so back() is valid here.
        // reportEvent needs no installed trace.
        reportEvent(messages.back(), unpacked);
        return unpacked;
    }
    // Code is loaded only from the installation folder.
    libraryFolder_ = platform::moduleFolderOf(reinterpret_cast<const void*>(&Statics));
    platform::debugPrintf("Startup: before SetDllDirectory %s, %s\n", (writeRoot_ + "\\bin\\").c_str(),
                          libraryFolder_.c_str());
    platform::debugPrintf("Startup: before calling CTrace %s\n", libraryFolder_.c_str());

    // Each object refers to one made before it: the thread adapter to the thread manager, the
    // trace facility to both trace and adapter. finish() releases them in the reverse sense, and a
    // new member here needs its place there too.
    threadManager_ = std::make_unique<ThreadManager>();
    threads_ = std::make_unique<kvmgr::ThreadManagerThreads<ThreadManager>>(*threadManager_);
    trace_ = std::make_unique<kvmgr::WCTrace>(kvmgr::TraceTimeBase::steady(), NetTraceCatalogue::table());
    setNetTrace(trace_.get());
    kvmgr::TraceFacility::Options traceOptions;
    traceOptions.traceFolder = platform::resolvePath(writeRoot_ + "\\Traces");
    traceOptions.libraryFolder = libraryFolder_;
    platform::debugPrintf("Startup: before SetTessmerDllPath %s, %s\n", libraryFolder_.c_str(),
                          libraryFolder_.c_str());
    traceFacility_ = std::make_unique<kvmgr::TraceFacility>(*trace_, *threads_, traceOptions);
    traceFacility_->start();
    platform::debugOutput("Startup: before while loop tempLogs\n");
    // The lines gathered before the trace existed are written to it now, in their original order.
    for (const std::string& line : messages) TraceText(line);

    {
        // A capabilities file left in the old place moves.
        std::error_code ec;
        const fs::path from = platform::resolvePath(writeRoot_ + "\\HVE\\QuindleCfg.ini");
        if (fs::exists(from, ec)) {
            fs::copy_file(from, platform::resolvePath(writeRoot_ + "\\Quindle\\HVE\\QuindleCfg.ini"),
                          fs::copy_options::overwrite_existing, ec);
            fs::remove(from, ec);
        }
    }
    const std::string iniPath = managerIniPath(writeRoot_);
    TraceText("Startup: entering common code " + iniPath);
    {
        std::error_code ec;
        // shutdown() reads the scanner's state from this file. A State value left by an earlier
        // run could make it take the scanner for connected and sit through the disconnect delay.
        fs::remove(platform::resolvePath(writeRoot_ + "\\Quindle\\LatestEvents.ini"), ec);
    }
    htmlTrace_ = ini::getInt("General", "EnableHTMLTrace", 0, iniPath) != 0;

    realtime_ = std::make_unique<kvmgr::RealtimeTraceWriter>(
        fs::path(platform::resolvePath(writeRoot_ + "\\Traces")) / kvmgr::kRealtimeTraceFileName,
        options_.realtimeTraceMaxBytes, std::string(kRealtimeHeaderPrefix));
    // A writer that cannot start costs only the realtime file; start-up goes on. The thread is
    // started whatever the setting says, and EnableRealtimeTrace, 0 when absent, is handed to
    // install.
    if (!realtime_->start(*threads_, *trace_)) say("Can not start realtimetraceIO thread\n");
    realtime_->install(*trace_, ini::getInt("General", "EnableRealtimeTrace", 0, iniPath) != 0);

    platform::debugOutput("Startup: Before tsManager.init\n");
    if (init(argc, argv)) {
        TraceEvent(nettrace::kManagerStarted);
        return kManagerStarted;
    }
    // Failure is traced and reported before the teardown, since finish() removes the trace. After
    // finish() the destructor finds finished_ set and does nothing more.
    TraceEvent(nettrace::kManagerFailed);
    const std::string failed = managerFormat(kManagerFailedFormat, "KVOstrel", "\\Config\\DeridezOdarudManager.ini");
    say(failed + "\n");
    reportEvent(failed, 0);
    endThreads(false);
    finish();
    return kStartupFailed;
}

// May return false with only some of the members built. Startup then calls endThreads and finish,
// which test the pointers and handles before using them, so a new early return needs no cleanup of
// its own.
bool CRQManager::init(int argc, char** argv) {
    // Set before any thread starts, because their loops test it and would end at once on false.
    keepListening_ = true;
    if (!readManagerConfigIni(writeRoot_, config_)) {
        TraceEvent(nettrace::kConfigIniFailed);
        say("Failed to read DeridezOdarudManager.ini.\nIf missing the file then copy it from \\config\\sample "
            "directory.\n");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(addressLock_);
        managerAddress_ = config_.ipAddressBase;
    }
    // A configured address of "0" asks for the address that belongs to this machine's host name.
    // If the name or its address cannot be found, managerAddress_ keeps "0". The size passed is
    // one less than the buffer, so the zeroed last byte still ends a name that fills it.
    if (!config_.usbMode && config_.ipAddressBase == "0") {
        char host[256] = {};
        char address[260] = {};
        if (::gethostname(host, sizeof host - 1) == 0 && ResolveLocalAddress(host, address, sizeof address)) {
            std::lock_guard<std::mutex> guard(addressLock_);
            managerAddress_ = address;
        }
    }
    config_.dedicatedMode = true;
    // One scanner means t_ResetStats makes a single reset event, for sorter 0.
    numScanners_ = 1;
    startSettingsSimulator();

    storage_ = std::make_unique<kvmgr::CDownstreamImager>();
    {
        // The hooks lead storage's traces and reports to this manager's own functions. They are
        // moved into storage before its init so that problems during init are already written.
        storage::BridgeHooks hooks;
        hooks.traceEvent = [](int id, uint32_t a, uint32_t b, uint32_t c) { TraceEvent(id, a, b, c); };
        // Storage's free texts go under this catalogue's own text id.
        hooks.traceText = [](int, const std::string& text) { TraceText(text); };
        hooks.reportEvent = [](const std::string& text, uint32_t code) { reportEvent(text, static_cast<int>(code)); };
        const std::string iniPath = managerIniPath(writeRoot_);
        storage_->useImageStorage(
            storage::StorageConfig{
                .form = storage::Form::Network,
                .runtimeBase = writeRoot_,
                .libraryFolder = libraryFolder_,
                .writePrivateTiffTags = ini::getInt("GENERAL", "WritePrivateMirevaleTIFFTags", 1, iniPath),
                .preserveTiffHeaders = ini::getInt("DEBUG", "PreserveTIFFHeaders", 0, iniPath)},
            std::move(hooks));
    }
    if (!storage_->init(false)) {
        TraceText("downstreamImager could not initialize", NetTraceCatalogue::kFreeTextId, true);
        return false;
    }
    heartbeatInterval_ = kHeartbeatIntervalMs;
    heartbeatEnabled_ = true;
    // Only the first argument counts, and only when it is two characters long. "-S" or "/s"
    // selects the slow heartbeat interval and "-N" or "/n" turns the heartbeat off; "-slow" is
    // ignored.
    if (argc >= 2 && argv && argv[1]) {
        const std::string option = argv[1];
        if (option.size() == 2 && (option[0] == '-' || option[0] == '/')) {
            if (option[1] == 'S' || option[1] == 's') heartbeatInterval_ = kSlowHeartbeatIntervalMs;
            if (option[1] == 'N' || option[1] == 'n') heartbeatEnabled_ = false;
        }
    }
    {
        ControllerSettings settings;
        settings.separateFrontSocket = config_.useSeparateFrontImageSocket;
        settings.separateRearSocket = config_.useSeparateRearImageSocket;
        settings.heartbeatIntervalMs = heartbeatInterval_;
        settings.basePort = config_.basePort;
        controller_ = std::make_unique<CScannerController>(*this, settings);
        // The target is published under activityLock_, the lock markScannerActivity takes when the
        // file service calls it from elsewhere.
        std::lock_guard<std::mutex> guard(activityLock_);
        activityTarget_ = controller_.get();
    }

    {
        kvmgr::StatusMonitorSettings settings;
        settings.runtimeRoot = writeRoot_ + "\\Quindle";
        settings.trace = trace_.get();
        settings.threads = threads_.get();
        settings.enableExceptionHandler = config_.enableExceptionHandler == 1;
        settings.enableHexwicks = config_.enableHexwicks == 1;
        std::string error;
        std::lock_guard<std::recursive_mutex> guard(kvmgr::MonitorLock());
        // A monitor that does not start is only traced here. The wait at the end of init requires
        // monitorStarted_, so init still fails, after its full number of rounds. MonitorLock is
        // held here just as it is around the monitor's shutdown.
        monitorStarted_ = TheNetworkMonitor().initNetwork(settings, numScanners_, &error);
        if (!monitorStarted_) TraceText("MonitorRegulator could not start: " + error);
    }

    // The file-transfer service's state is made here, before Prandek registers
    // its exit handler that closes a device left open: made at the first
    // power-up it would be destroyed before that handler stops the listeners,
    // which read it.
    CFileIOService::started();
    // Both events exist before the threads that wait on them are started. endThreads sets each one
    // to end its thread's wait.
    killHeartBeat_ = platform::createEvent(false, false, kKillHeartBeatName);
    killResetStats_ = platform::createEvent(false, false, kKillResetStatsName);
    if (!Statics().resetStatsThread.run([this] { return t_ResetStats(); })) {
        TraceText("Can not start Reset Stats thread", NetTraceCatalogue::kFreeTextId, true);
        return false;
    }

    link_ = std::make_unique<COcxComms>(Statics().ocxCommThread, running_.ocxComm,
                                        [this](const uint8_t* record, size_t length) {
                                            dispatchMethod(record, length);
                                        });
    // Set before init_ocxComms, because that call starts the link thread and the link thread is
    // the one that calls the handler.
    link_->setVanishedHandler([this] { applicationVanished(); });
    if (!link_->init_ocxComms()) {
        TraceEvent(nettrace::kOcxCommFailed);
        say("Can not initialize ocx comm\n");
        return false;
    }
    trace_->LoadDumpCallback([this](kvmgr::TraceDumpSink& sink) { sink.writePiece(dumpContent()); });
    // A thread that was started may not have raised its flag yet, so the monitor and the link get
    // kThreadLookRounds looks, kThreadLookRoundMs apart. The listeners are not awaited, since
    // StartListeners starts them separately.
    for (int round = 0; round < kThreadLookRounds; ++round) {
        if (monitorStarted_ && TheNetworkMonitor().running() && running_.ocxComm) return true;
        platform::sleepMs(kThreadLookRoundMs);
    }
    TraceEvent(nettrace::kThreadsDidNotStart);
    return false;
}

// Called when the control listener leaves its loop and again from endThreads, so the controller's
// stop() must accept a second call. After endThreads has taken the controller away this does
// nothing.
void CRQManager::stopController() {
    if (controller_) controller_->stop();
}


// Cuts the identifier at its last colon, so "scanner7:9000" becomes "scanner7", and stores the
// name with its addresses for admitScannerPeer. The lookup runs before the lock is taken, because
// resolving a name can take long and listener threads need the same lock. A name that does not
// resolve replaces the former list with an empty one.
void CRQManager::setScannerHost(const std::string& sorterIdentifier) {
    std::string host = sorterIdentifier;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) host.erase(colon);
    std::vector<std::string> addresses = ResolveHostAddresses(host);
    if (addresses.empty())
        TraceText("The scanner host \"" + host + "\" does not resolve: no peer can be served",
                  NetTraceCatalogue::kFreeTextId, true);
    std::lock_guard<std::mutex> guard(addressLock_);
    scannerHost_ = host;
    scannerAddresses_ = std::move(addresses);
}

// Admits a peer whose address text equals one of the stored addresses, so both sides must use the
// same notation. An empty list refuses everybody. The caller keeps the socket and has to close it
// after a refusal.
bool CRQManager::admitScannerPeer(const CClientSocket& peer, int port) const {
    std::string host;
    {
        std::lock_guard<std::mutex> guard(addressLock_);
        for (const std::string& address : scannerAddresses_)
            if (address == peer.peerAddress()) return true;
        // The name is copied so that tracing and the event log entry run without addressLock_
        // held.
        host = scannerHost_;
    }
    const std::string text = managerFormat("Refused a connection from %s on port %d: only the scanner \"%s\" is served",
                                           peer.peerAddress(), port, host.c_str());
    TraceText(text, NetTraceCatalogue::kFreeTextId, true);
    reportEvent(text, 0);
    return false;
}

// The lock is held during the call, not just while reading the pointer. endThreads clears the
// pointer under the same lock before it destroys the controller, so the controller cannot
// disappear in the middle of the call.
void CRQManager::markScannerActivity() {
    std::lock_guard<std::mutex> guard(activityLock_);
    if (activityTarget_) activityTarget_->markActivity();
}

// Can be called repeatedly: parts that already run are left alone. A failed file service or image
// listener gives false but the remaining threads are still started; a failed control listener or
// heartbeat thread returns at once.
bool CRQManager::StartListeners() {
    ManagerStatics& s = Statics();
    bool result = true;
    if (!CFileIOService::started()) {
        FileIOSettings settings;
        settings.writeRoot = writeRoot_;
        settings.usbMode = config_.usbMode != 0;
        settings.bindAddress = managerAddress();
        settings.admit = [this](const CClientSocket& peer, int port) { return admitScannerPeer(peer, port); };
        settings.markActivity = [this] { markScannerActivity(); };
        settings.listener1Running = &running_.fileIO1;
        settings.listener2Running = &running_.fileIO2;
        // All ports are offsets from the base port. With a base of 5000 the file service gets 5004
        // and 5001, control connections use 5000, front images 5007 and rear images 5008.
        if (!CFileIOService::start(config_.basePort + 4, config_.basePort + 1, std::move(settings))) {
            TraceText("Can not initialize file IO service");
            say("Can not initialize file IO service\n");
            result = false;
        }
    }
    // A running control listener ends the call here, so the image listeners and the heartbeat are
    // not started a second time either.
    if (s.scannerListenerThread.is_running()) {
        TraceText("INFO: StartListeners(): scannerListenerThread returned true for is_running(). Skipping startup "
                  "for scannerListenerThread\n");
        return result;
    }
    // These listeners live in Statics(), beyond the life of one manager, and endThreads interrupts
    // them. They are rearmed before any thread opens them.
    for (CServerSocket* listener : {&s.controlListener, &s.frontImageListener, &s.rearImageListener})
        listener->Rearm();
    if (!s.scannerListenerThread.run([this] { return t_rqctrl_service_listener(); })) {
        TraceEvent(nettrace::kListenerStartFailed);
        say("Can not start scannerListenerThread\n");
        return false;
    }
    if (config_.useSeparateFrontImageSocket && !s.FrontImageListenerThread.run([this] { return t_imageListener(true); })) {
        TraceText("Can not start Front Image socket listening thread", NetTraceCatalogue::kFreeTextId, true);
        result = false;
    }
    if (config_.useSeparateRearImageSocket && !s.RearImageListenerThread.run([this] { return t_imageListener(false); })) {
        TraceText("Can not start Rear Image socket listening thread", NetTraceCatalogue::kFreeTextId, true);
        result = false;
    }
    // Raised before the thread starts, so that anyRunning() counts a heartbeat thread that has
    // been created but not yet scheduled. It is lowered again if the start fails.
    running_.heartbeat = true;
    if (!s.heartbeatThread.run([this] { return t_heartBeat(); })) {
        running_.heartbeat = false;
        TraceText("Can not start heartbeat thread");
        say("Can not start heart beat thread\n");
        return false;
    }
    TraceText("Started heartbeat thread");
    return result;
}

// Body of the control listener thread: accepts connections on the base port and hands one scanner
// at a time to the controller. When the port cannot be opened the thread ends; StartListeners has
// no part in that result.
uint32_t CRQManager::t_rqctrl_service_listener() {
    CServerSocket& listener = Statics().controlListener;
    if (config_.usbMode) TraceText("USBMode requested, but Quindle NDX does not support USB mode.");
    if (!listener.Open(config_.basePort, managerAddress().c_str())) {
        TraceText("Manager can not open server side socket for CONTROL comms.");
        say("Manager can not open server side socket.\n");
        reportEvent("Manager can not open server side socket for CONTROL comms.", 0);
        running_.listener = false;
        return 0;
    }
    running_.listener = true;
    TraceEvent(nettrace::kAwaitingScanner);
    while (keepListening_) {
        std::unique_ptr<CClientSocket> scanner = listener.AwaitForConnection();
        // Tested before the null check, as endThreads interrupts the wait on purpose and that must
        // not be reported as a socket error.
        if (!keepListening_) break;
        if (!scanner) {
            TraceText("Scanner tried to connect and failed due to socket error", NetTraceCatalogue::kFreeTextId, true);
            reportEvent("Scanner tried to connect and failed due to socket error.", 0);
            // Without the pause a lasting socket error would turn this loop into a busy one that
            // floods the trace and the event log.
            platform::sleepMs(kThreadLookRoundMs);
            continue;
        }
        TraceEvent(nettrace::kScannerDetected);
        if (!admitScannerPeer(*scanner, config_.basePort)) {
            scanner->Close();
            continue;
        }
        // A second connection is closed while the first one is still served; the existing scanner
        // is not disturbed.
        if (controller_->connected()) {
            const char* text = "Manager is in dedicated mode. Cannot service more than one scanner";
            TraceText(text, NetTraceCatalogue::kFreeTextId, true);
            reportEvent(text, 0);
            scanner->Close();
            continue;
        }
        controller_->BeginServiceRQ(std::move(scanner));
    }
    // The controller stops before this thread ends, and endThreads waits for this thread, so no
    // new connection can reach the controller after that wait.
    stopController();
    TraceText("The Manager's socket listening thread exited", NetTraceCatalogue::kFreeTextId, true);
    listener.Close();
    running_.listener = false;
    return 0;
}

// Serves both image ports: front selects the listener, the flag, the port offset (7 for front, 8
// for rear) and the texts. It passes accepted sockets to the controller and reads no image data
// itself.
uint32_t CRQManager::t_imageListener(bool front) {
    CServerSocket& listener = front ? Statics().frontImageListener : Statics().rearImageListener;
    std::atomic<bool>& running = front ? running_.frontListener : running_.rearListener;
    if (!listener.Open(config_.basePort + (front ? 7 : 8), managerAddress().c_str())) {
        const char* text = front ? "DeridezOdarudManager can not open server side socket for Front Image comms."
                                 : "DeridezOdarudManager can not open server side socket for rear image comms.";
        TraceText(text);
        reportEvent(text, 0);
        say("DeridezOdarudManager can not open server side socket.\n");
        return 0;
    }
    running = true;
    while (keepListening_) {
        std::unique_ptr<CClientSocket> socket = listener.AwaitForConnection();
        if (!keepListening_) break;
        if (!socket) {
            const std::string text = front ? "DeridezOdarud Front Image tried to connect and failed due to socket error"
                                           : "DeridezOdarud Rear Image tried to connect and failed due to socket error";
            TraceText(text, NetTraceCatalogue::kFreeTextId, true);
            reportEvent(text + ".", 0);
            platform::sleepMs(kThreadLookRoundMs);
            continue;
        }
        if (!admitScannerPeer(*socket, config_.basePort + (front ? 7 : 8))) {
            socket->Close();
            continue;
        }
        // The control connection of the same scanner may still be on its way.
        for (int round = 0; round < 50 && !controller_->connected() && keepListening_; ++round) platform::sleepMs(10);
        if (controller_->connected()) {
            if (front)
                controller_->attachFrontImageSocket(std::move(socket));
            else
                controller_->attachRearImageSocket(std::move(socket));
            continue;
        }
        const char* text = front ? "DeridezOdarudManager is not connected failed to attach Front Image Socket."
                                 : "Scanner is not connected; failed to attach Rear Image Socket.";
        TraceText(text, NetTraceCatalogue::kFreeTextId, true);
        reportEvent(text, 0);
        socket->Close();
    }
    TraceText(front ? "The Front Image socket listening thread exited" : "The Rear Image socket listening thread exited",
              NetTraceCatalogue::kFreeTextId, true);
    listener.Close();
    running = false;
    return 0;
}

// Feeds M_HEARTBEAT into the same dispatch that handles the application's methods. With the
// heartbeat disabled by the start option, the loop is not entered and the thread ends at once.
uint32_t CRQManager::t_heartBeat() {
    running_.heartbeat = true;
    while (keepListening_ && heartbeatEnabled_) {
        // Waiting on the kill event doubles as the timer: a timeout means a heartbeat is due,
        // anything else ends the thread. The wait is half the interval, so an interval of 10000 ms
        // sends one every 5000 ms.
        const uint32_t r = platform::waitOne(killHeartBeat_, heartbeatInterval_ / 2);
        if (r != platform::kWaitTimeout) break;
        if (!keepListening_) break;
        // The method id fills the first four bytes and the rest stays zero. Memcpy writes it
        // without assuming that the byte array is aligned for a 32-bit value.
        uint8_t record[zqlink::kIdOnlyRecordSize] = {};
        const uint32_t id = zqlink::M_HEARTBEAT;
        std::memcpy(record, &id, sizeof id);
        dispatchMethod(record, sizeof record);
    }
    say("The DeridezOdarud HeartBeat thread exited\n");
    TraceText("WARNING: The DeridezOdarud HeartBeat thread exited");
    say(keepListening_ ? "The DeridezOdarud HeartBeat thread exited - m_bHeartBeatEnabled reset\n"
                       : "The DeridezOdarud HeartBeat thread exited - bKeepListening reset\n");
    running_.heartbeat = false;
    return 0;
}

// Waits on one named event per scanner, through which a reset can be asked for from outside this
// thread, and turns each signal into an M_RESETSTATS method.
uint32_t CRQManager::t_ResetStats() {
    std::vector<platform::Handle> events;
    for (int n = 0; n < numScanners_; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, kResetStatsEventFormat, n);
        events.push_back(platform::createEvent(false, false, name));
    }
    // The pointers refer to elements of events, so that vector must not grow once they are taken.
    // The kill event comes last, which keeps the index of a reset event equal to its scanner
    // number.
    std::vector<const platform::Handle*> waits;
    for (const platform::Handle& e : events) waits.push_back(&e);
    waits.push_back(&killResetStats_);
    while (keepListening_) {
        const uint32_t r = platform::waitAny(std::span(waits.data(), waits.size()), platform::kInfinite);
        // With one scanner, kWaitObject0 is the reset of scanner 0 and kWaitObject0 + 1 is the
        // kill event, which ends the loop.
        if (r >= platform::kWaitObject0 + events.size()) break;  // the kill event, or a failed wait
        if (!keepListening_) break;
        // Eight bytes: the method id at offset 0 and the sorter number at offset 4.
        uint8_t record[8] = {};
        const uint32_t id = zqlink::M_RESETSTATS;
        const uint32_t sorter = r - platform::kWaitObject0;
        std::memcpy(record, &id, sizeof id);
        std::memcpy(record + 4, &sorter, sizeof sorter);
        dispatchMethod(record, sizeof record);
    }
    events.clear();
    say("The Reset Stats thread exited\n");
    return 0;
}

// The monitor is asked only if its start succeeded. Its own running() is used, as it has no flag
// in running_.
bool CRQManager::anyRunning() const {
    return running_.fileIO1 || running_.fileIO2 || running_.configService || running_.heartbeat ||
           running_.listener || (monitorStarted_ && TheNetworkMonitor().running()) || running_.frontListener ||
           running_.rearListener || running_.ocxComm;
}

// Stops the threads from the outside in: listeners first, so no new scanner arrives, then the
// controller, the file service, the monitor and at last the application link. It accepts a manager
// whose init stopped halfway. The objects themselves are left for finish(), apart from the
// controller.
void CRQManager::endThreads(bool announce) {
    ManagerStatics& s = Statics();
    // Cleared before the listeners are interrupted and the kill events are set, so that a thread
    // woken by either sees that it has to leave.
    keepListening_ = false;
    say("CRQManager::shutdown() - ConfigService::shutdown\n", announce);
    if (s.scannerListenerThread.is_running() || s.FrontImageListenerThread.is_running() ||
        s.RearImageListenerThread.is_running()) {
        say("CRQManager::shutdown() - Close the Listener thread\n", announce);
    }
    // Interrupting a listener ends its wait for a connection; it closes its
    // own socket on the way out.
    for (CServerSocket* listener : {&s.controlListener, &s.frontImageListener, &s.rearImageListener})
        listener->Interrupt();
    // The first wait is limited only so that a slow listener can be named on the console; the
    // second has no limit. The controller may not be taken away while one of these threads could
    // still use it.
    for (CThread* listener : {&s.scannerListenerThread, &s.FrontImageListenerThread, &s.RearImageListenerThread})
        if (listener->holdsThread() && listener->wait(kListenerWaitMs) != kThreadWaitEnded) {
            say("CRQManager::shutdown() - " + listener->name() + " has not ended yet, waiting\n", announce);
            listener->wait(platform::kInfinite);
        }
    // Covers a manager whose control listener never ran or could not open its port, and which
    // therefore did not stop the controller on its way out.
    stopController();
    if (controller_) say("CRQManager::shutdown() - Delete scanner controllers 1\n", announce);
    {
        // Taken out under the manager lock: a method the application link is
        // still dispatching (an application that left without closing) ends
        // first, and the next finds no controller. Destroyed outside it, since
        // the controller's threads take the lock on their way out.
        std::unique_ptr<CScannerController> gone;
        {
            // managerLock_ is taken before activityLock_; code that needs both must keep this
            // order to avoid a deadlock.
            std::lock_guard<std::recursive_mutex> guard(managerLock_);
            std::lock_guard<std::mutex> activity(activityLock_);
            activityTarget_ = nullptr;
            gone = std::move(controller_);
        }
    }
    say("CRQManager::shutdown() - Clear scanner controllers\n", announce);
    say("CRQManager::shutdown() - CFileIOService::shutdown\n", announce);
    CFileIOService::shutdown();
    // The handles are empty when init failed before creating them.
    if (killHeartBeat_) platform::setEvent(killHeartBeat_);
    if (killResetStats_) platform::setEvent(killResetStats_);
    say("CRQManager::shutdown() - Close the Monitor Manager Thread\n", announce);
    if (monitorStarted_) {
        std::lock_guard<std::recursive_mutex> guard(kvmgr::MonitorLock());
        TheNetworkMonitor().shutdown();
    }
    // From here on anyRunning() leaves the monitor out, so the wait below concerns only the flags
    // in running_.
    monitorStarted_ = false;
    say("CRQManager::shutdown() - COcxComms::shutdown\n", announce);
    // Comes after the controller has been taken out, so a method still arriving over the link
    // meets a manager without one.
    if (link_) link_->shutdown_ocxComms();

    // Pairs each console text with a pointer to its flag, so one loop can name the threads that
    // are still up in every round.
    static constexpr std::pair<const char*, std::atomic<bool> Indicators::*> kTexts[] = {
        {"CRQManager::shutdown() - bFileIO1Running\n", &Indicators::fileIO1},
        {"CRQManager::shutdown() - bFileIO2Running\n", &Indicators::fileIO2},
        {"CRQManager::shutdown() - bConfigServiceRunning\n", &Indicators::configService},
        {"CRQManager::shutdown() - bListenerRunning\n", &Indicators::listener},
        {"CRQManager::shutdown() - bFrontListenerRunning\n", &Indicators::frontListener},
        {"CRQManager::shutdown() - bRearListenerRunning\n", &Indicators::rearListener},
        {"CRQManager::shutdown() - bOcxCommRunning\n", &Indicators::ocxComm},
    };
    // Gives the threads a limited time to lower their flags. What is still set afterwards is
    // written to the event log with all values, and then the joins below wait without a limit.
    for (int round = 0; round < kThreadLookRounds && anyRunning(); ++round) {
        platform::sleepMs(kThreadLookRoundMs);
        for (const auto& [text, flag] : kTexts)
            if ((running_.*flag).load()) say(text, announce);
    }
    if (anyRunning()) {
        const std::string text = managerFormat(
            "MgrShutdown: Failed to Close all Threads:\n  bFileIO1Running:%d, bFileIO2Running:%d, "
            "bConfigServiceRunning:%d,\n  bHeartBeatRunning:%d, bListenerRunning:%d, bMonitorMgrRunning:%d,\n  "
            "bFrontListenerRunning:%d, bRearListenerRunning:%d,bOcxCommRunning:%d\n",
            int(running_.fileIO1), int(running_.fileIO2), int(running_.configService), int(running_.heartbeat),
            int(running_.listener), int(TheNetworkMonitor().running()), int(running_.frontListener),
            int(running_.rearListener), int(running_.ocxComm));
        platform::debugOutput(text);
        reportEvent(text, 0);
    }
    // Nothing outlives the manager: the threads are joined whatever the time.
    for (CThread* t : {&s.heartbeatThread, &s.resetStatsThread, &s.ocxCommThread})
        if (t->holdsThread()) t->wait(platform::kInfinite);
}

// Does nothing unless the NetworkScanner setting reads "simulator" in any letter case. The library
// is loaded from the installation folder, and a simulator that cannot start is traced while
// start-up goes on.
void CRQManager::startSettingsSimulator() {
    std::string choice;
    if (platform::settings::queryString(kSimulatorSettingsKey, "NetworkScanner", choice) != platform::settings::kOk ||
        ::strcasecmp(choice.c_str(), "simulator") != 0)
        return;
    uint32_t port = kSimulatorDefaultPort;
    platform::settings::queryDword(kSimulatorSettingsKey, "NetworkSimulatorPort", port);
    std::string error;
    simulator_ = platform::Library::load(libraryFolder_ + "libnetscanner_sim.so", &error);
    // The start function is looked up only in a library that loaded, and a non-zero return from it
    // counts as failure.
    auto start = simulator_ ? reinterpret_cast<int (*)(int)>(simulator_.symbol("netscanner_sim_start")) : nullptr;
    if (!start || start(static_cast<int>(port)) != 0) {
        TraceText("The simulated network scanner could not start: " + error, NetTraceCatalogue::kFreeTextId, true);
        return;
    }
    TraceText("The simulated network scanner serves 127.0.0.1:" + std::to_string(port));
}

// Frees everything the manager owns and must run after endThreads, because the threads use these
// objects. finished_ is set first so that the destructor does not repeat the teardown.
void CRQManager::finish() {
    finished_ = true;
    if (simulator_) {
        // The stop function lies inside the simulator library, so it is called before the library
        // object is replaced by an empty one.
        if (auto stop = reinterpret_cast<void (*)()>(simulator_.symbol("netscanner_sim_stop"))) stop();
        simulator_ = platform::Library();
    }
    // On the way through shutdown() this is the second call on the same storage, which therefore
    // has to accept being shut down twice.
    if (storage_) storage_->shutdown();
    storage_.reset();
    link_.reset();
    if (trace_) trace_->setStopped(true);
    if (traceFacility_) traceFacility_->stop();
    // The broadcast tells registered threads to end, and both waits follow it. Only when the
    // realtime writer and all other registered threads are done are the trace and the adapter they
    // use destroyed.
    if (threadManager_) threadManager_->BroadcastShutdown();
    if (realtime_) realtime_->join();
    if (threadManager_) threadManager_->WaitAll(platform::kInfinite);
    realtime_.reset();
    traceFacility_.reset();
    // The installed pointer is cleared before the trace is destroyed, so later TraceEvent and
    // TraceText calls find null and drop their records.
    setNetTrace(nullptr);
    trace_.reset();
    threads_.reset();
    threadManager_.reset();
    killHeartBeat_.close();
    killResetStats_.close();
}

// Returns true when no thread flag was left set after endThreads. The result is taken before
// finish(), and everything printed after finish() goes to the debug output, which needs no trace.
bool CRQManager::shutdown() {
    say("CRQManager::shutdown begin\n");
    const std::string latest = writeRoot_ + "\\Quindle\\LatestEvents.ini";
    // Read before the teardown starts. State 1 means not connected, and a missing file or entry
    // also gives 1, so the delay below is then skipped.
    const bool connected = ini::getInt("Quindle0", "State", 1, latest) != 1;
    endThreads(true);
    const bool clean = !anyRunning();
    say("CRQManager::shutdown() - m_DownstreamImager.shutdown\n");
    if (storage_) storage_->shutdown();
    platform::debugOutput("KVOMgr:shutdown Deleting ptrace object\n");
    finish();
    if (connected) {
        const int productLine =
            ini::getInt("ACTUAL", "ProductLine", kProductLineLongDelay, writeRoot_ + "\\Quindle\\HVE\\QuindleCfg.ini");
        const int fallback = productLine == kProductLineLongDelay ? static_cast<int>(kLongShutdownDelayMs)
                                                                  : static_cast<int>(kShutdownDelayMs);
        const int delay = ini::getInt("TRACK", "ShutdownDelay" + std::to_string(productLine), fallback,
                                      writeRoot_ + "\\BIN\\device.ini");
        sayf("Shutdown delay = %d msec\n", delay);
        platform::debugOutput("KVOMgr:shutdown() scanner disconnecting ------\n");
        // A configured 0 or negative value skips the sleep; without the test a negative number
        // would become a huge unsigned one.
        if (delay > 0) platform::sleepMs(static_cast<uint32_t>(delay));
    }
    platform::debugOutput("KVOMgr:shutdown() ----------------------------\n");
    return clean;
}

}  // namespace kvomgr
