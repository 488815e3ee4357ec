/*
 * Runs the scanner library for the host: starts it, turns its callbacks into host calls and device
 * states, and shuts it down. InitializePlugin reads the settings, opens the library through a
 * logging proxy, arms a timer and posts the power-up; the outcome arrives later as a callback or
 * as that timer. Callbacks find the object through one process-wide pointer, and work that should
 * not run inside them is posted to the window and done in OnMessage. driverState_ follows the
 * library and flowState_ the dialogue with the host, while startupPending_ marks a start not yet
 * finished. ShutdownPlugin pumps messages until driverState_ reaches its target, so the handlers
 * must set that state for the waits to end.
 */
#include "plugin/core/plugin_main.h"

#include <filesystem>

#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/timing.h"
#include "plugin/support/call_logger.h"

namespace {

constexpr const char* kUsbManagerGuardEvent = "Global\\WManagerAtomNameEvent";
constexpr const char* kDefaultDeviceName = "12345";
constexpr int32_t kUsbDeviceType = 7;
constexpr int32_t kNetworkDeviceType = 8;
constexpr int32_t kDefaultPowerUpTimeMs = 20000;
// With whole seconds the largest value that passes is 59, which gives 59000.
constexpr int32_t kMaxPowerUpTimeMs = 59999;
constexpr int32_t kMaxBasePort = 65526;
// Longest single wait in the message pump, so the target state and the deadline are checked again
// at least about every 20 ms when no handler runs.
constexpr uint32_t kPumpSliceMs = 20;
constexpr uint32_t kNoWaitSleepMs = 500;

// Indexed by the driver state number, 0 to 13, so the order here must match the DriverState_
// values. A new state needs its name at the same position.
const char* const kDriverStateNames[] = {
    "PowerOff", "PoweringUp", "PoweringDown", "Idle",     "Readying",   "Ready",   "GoingIdle",
    "GoingReady", "MakingReadyToFlow", "Entering", "Recovering", "Slewing", "GettingMicrofilmLength",
    "GettingCodeLineImage",
};

// Set by the constructor and again by InitializePlugin, cleared by the destructor. It is atomic
// because library callbacks may read it on another thread.
std::atomic<PluginMain*> thePlugin{nullptr};

// Every callback finds the plug-in through the process-wide pointer; the
// callbacks carry no context of their own.
#define ZQ_PLUGIN_CALLBACK(name, body)                                \
    void name(PrandekHandle*) {                                       \
        PluginCallLogger logger("PluginMain::" #name "()");           \
        PluginMain* plugin = thePlugin;                               \
        if (plugin == nullptr) return;                                \
        body;                                                         \
    }

// Disconnected, Idle and PoweredDown reach their handlers only while the
// plug-in is not being quiet, or when a shutdown waits for them.
#define ZQ_UNLESS_QUIET if (plugin->Quiet() && !plugin->WaitForIdleOnShutdown()) return

// Readying, Warning and NvmReadComplete are just passed on to the host as events; the other
// callbacks have a handler of their own that also updates the plug-in's state.
ZQ_PLUGIN_CALLBACK(ConnectedCB, plugin->OnTrivoConnected())
ZQ_PLUGIN_CALLBACK(DisconnectedCB, ZQ_UNLESS_QUIET; plugin->OnTrivoDisconnected())
ZQ_PLUGIN_CALLBACK(DocCompleteCB, plugin->OnTrivoDocComplete())
ZQ_PLUGIN_CALLBACK(DocImageCompleteCB, plugin->OnTrivoDocImageComplete())
ZQ_PLUGIN_CALLBACK(DocImageSnippetCompleteCB, plugin->OnTrivoDocImageSnippetComplete())
ZQ_PLUGIN_CALLBACK(DocReadCompleteCB, plugin->OnTrivoDocReadComplete())
ZQ_PLUGIN_CALLBACK(ExceptionCompleteCB, plugin->OnTrivoExceptionComplete())
ZQ_PLUGIN_CALLBACK(ExceptionInProgressCB, plugin->OnTrivoExceptionInProgress())
ZQ_PLUGIN_CALLBACK(FlowStoppedCB, plugin->OnTrivoFlowStopped(true))
ZQ_PLUGIN_CALLBACK(HopperEmptyCB, plugin->OnTrivoHopperEmpty())
ZQ_PLUGIN_CALLBACK(IdleCB, ZQ_UNLESS_QUIET; plugin->OnTrivoIdle())
ZQ_PLUGIN_CALLBACK(MachineDeadCB, plugin->OnTrivoMachineDead())
ZQ_PLUGIN_CALLBACK(PoweredDownCB, ZQ_UNLESS_QUIET; plugin->OnTrivoPoweredDown())
ZQ_PLUGIN_CALLBACK(PoweredUpCB, plugin->OnTrivoPoweredUpEvent())
ZQ_PLUGIN_CALLBACK(PoweringUpCB, plugin->OnTrivoPoweringUp())
ZQ_PLUGIN_CALLBACK(ReadyingCB, plugin->FirePassthoughEvent("Readying"))
ZQ_PLUGIN_CALLBACK(ReadyToProcessCB, plugin->OnTrivoReadyToProcess())
ZQ_PLUGIN_CALLBACK(WarningCB, plugin->FirePassthoughEvent("Warning"))
ZQ_PLUGIN_CALLBACK(NvmReadCompleteCB, plugin->FirePassthoughEvent("NvmReadComplete"))
ZQ_PLUGIN_CALLBACK(MakeReadyToFlowCompleteCB, plugin->OnTrivoMakeReadyToFlowComplete())

void StateExceptionCB(PrandekHandle*, const char* state, const char* method, const char* message) {
    PluginCallLogger logger("PluginMain::StateExceptionCB()");
    // Null texts from the library become empty ones before they reach StateException.
    if (PluginMain* plugin = thePlugin)
        plugin->StateException(state ? state : "", method ? method : "", message ? message : "");
}

#undef ZQ_UNLESS_QUIET
#undef ZQ_PLUGIN_CALLBACK

}  // namespace

// Turns the configured seconds into milliseconds, with 20000 for 0 and for anything above 59999: 2
// gives 2000, 60 gives 20000. The product is formed in 64 bits, so a huge setting such as 3000000
// is seen as too large instead of overflowing.
int32_t powerUpTimeMs(int32_t seconds) {
    const int64_t ms = int64_t{seconds} * 1000;
    return ms == 0 || ms > kMaxPowerUpTimeMs ? kDefaultPowerUpTimeMs : static_cast<int32_t>(ms);
}

PluginMain::PluginMain(const std::string& version) : PluginBase(version) {
    itemCreatedEvent_ = platform::createEvent(true, false);
    feedSemaphore_ = platform::createSemaphore(1, 100);
    shutdownEvent_ = platform::createEvent(true, false);
    thePlugin = this;
}

// The pointer is cleared first, so a callback that starts during the teardown finds null and
// returns. The window goes last, after the library is unloaded, because handlers post messages to
// it.
PluginMain::~PluginMain() {
    thePlugin = nullptr;
    guardEvent_ = platform::Handle();
    DestroyTrivoControl();
    errorList_.Clear();
    window_.reset();
}

PluginMain* PluginMain::Instance() { return thePlugin; }

// A number outside the table, negative ones included, gives "Unknown State", so this can be used
// for logging with any value.
std::string PluginMain::DriverStateName(int32_t state) {
    if (state >= 0 && state < static_cast<int32_t>(std::size(kDriverStateNames))) return kDriverStateNames[state];
    return "Unknown State";
}

void PluginMain::SetDriverState(int32_t state) {
    // The exchange reads the old state and stores the new one in a single step, so two threads
    // cannot both log the same change. Setting the current state again logs nothing.
    const int32_t old = driverState_.exchange(state);
    if (old != state)
        LogInfo("Fendrix state changed from %s to %s", DriverStateName(old).c_str(), DriverStateName(state).c_str());
}

void PluginMain::SetHostInterface(PluginToKalvueInterface* host) {
    PluginBase::SetHostInterface(host);
    setCallLoggerHost(host);
}

bool PluginMain::GetPluginDescription(std::string& description) {
    PluginCallLogger logger("PluginMain::GetPluginDescription(...)");
    // The base call decides whether to go on; the values below are collected in a new document,
    // not in the text the base returned.
    if (!PluginBase::GetPluginDescription(description)) return false;
    XmlFileInfo document;
    std::string root;
    document.AddElement("/KalvueScannerPlugin/Description", root);
    const std::pair<const char*, const char*> values[] = {
        {"OEM", "Olvenic"},
        {"OriginalAuthor", "Olvenic"},
        {"CurrentAuthor", "Olvenic"},
        {"SupportContact", "Olvenic scanner support"},
        {"Version", "2.0.40.2"},
        {"ReleaseDate", "2017.08.17"},
        {"Comments", ""},
        {"SupportedDevices", "Quindle Nolvan Series,Quindle Dravel Series,Quindle Zentor Series,Quindle Ostrel,"
                             "Quindle Ostrel Zentor,Quindle Kelmaris Series"},
        {"MaxConcurrentDevices", "1"},
    };
    // The values go through "%s", so a percent sign in one would not be read as a format.
    for (const auto& [name, value] : values) XmlFileInfo::AddValue(document, root, name, "%s", value);
    document.GetXml(description);
    return true;
}

// Returns true and stores the error list path only if the file exists. With no data folder set, or
// no file there, errorListPath_ keeps its earlier value. The resolved path serves the existence
// check; the stored one is the path as built.
bool PluginMain::GetTrivoBaseDir() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (localDataFolder_.empty()) return false;
    const std::string path = localDataFolder_ + "API Files\\ErrorList.xml";
    if (!std::filesystem::exists(platform::resolvePath(path))) return false;
    errorListPath_ = path;
    return true;
}

void PluginMain::FillCallbackTable() {
    // Starts from an empty table, so a slot that is not assigned below stays null.
    callbacks_ = ZQCallbackTable{};
    // The whole table, so that the two last events reach the plug-in too.
    callbacks_.size = ZQ_CALLBACK_TABLE_SIZE;
    callbacks_.Connected = ConnectedCB;
    callbacks_.Disconnected = DisconnectedCB;
    callbacks_.DocComplete = DocCompleteCB;
    callbacks_.DocImageComplete = DocImageCompleteCB;
    callbacks_.DocImageSnippetComplete = DocImageSnippetCompleteCB;
    callbacks_.DocReadComplete = DocReadCompleteCB;
    callbacks_.ExceptionComplete = ExceptionCompleteCB;
    callbacks_.ExceptionInProgress = ExceptionInProgressCB;
    callbacks_.FlowStopped = FlowStoppedCB;
    callbacks_.HopperEmpty = HopperEmptyCB;
    callbacks_.Idle = IdleCB;
    callbacks_.MachineDead = MachineDeadCB;
    callbacks_.PoweredDown = PoweredDownCB;
    callbacks_.PoweredUp = PoweredUpCB;
    callbacks_.PoweringUp = PoweringUpCB;
    callbacks_.Readying = ReadyingCB;
    callbacks_.ReadyToProcess = ReadyToProcessCB;
    callbacks_.StateException = StateExceptionCB;
    callbacks_.Warning = WarningCB;
    callbacks_.NVMReadComplete = NvmReadCompleteCB;
    callbacks_.MakeReadyToFlowComplete = MakeReadyToFlowCompleteCB;
}

// Reads the request and the options file, opens the library and queues the power-up. True means
// that the start is under way, not that the scanner is up: that is reported by OnTrivoPoweredUp,
// or by OnTimer when the time runs out. Each call builds the library connection anew, so the
// plug-in can be started again after a shutdown.
bool PluginMain::InitializePlugin(std::string request) {
    PluginCallLogger logger("PluginMain::InitializePlugin(...)");
    if (!PluginBase::InitializePlugin(request)) return false;
    // Stays set until the start is settled. OnTrivoDisconnected reads it to tell a failed start
    // from a lost connection.
    startupPending_ = true;
    requestDisconnectAfterException_ = false;
    {
        // The event is only probed: the handle is closed at the end of this block, and its mere
        // existence means that another manager is running.
        platform::Handle guard = platform::openEvent(kUsbManagerGuardEvent);
        if (guard) {
            LogError("Trivo is running on this system.  Terminate Trivo to use Fendrix.");
            return false;
        }
    }
    thePlugin = this;
    // OnTrivoPoweredUp takes 1 as the sign that the host is still waiting for the start-up to
    // complete.
    flowState_ = 1;
    rearSequenceStart_ = 1;
    PluginIniFileReader reader;
    reader.SetXml(request, "InitializePlugin");
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        localDataFolder_ = reader.GetXmlValue("/InitializePlugin/LocalDataDirectory");
        programFolder_ = reader.GetXmlValue("/InitializePlugin/LocalProgramDirectory");
        uniqueOptionsFileName_ = reader.GetXmlValue("/InitializePlugin/UniqueOptionsFileName");
        apiFilesFolder_ = localDataFolder_ + "API Files\\";
    }
    IniFile unique(uniqueOptionsFileName_.c_str());
    const std::string hostAddress = unique.GetString("General", "HostIpAddress", "").substr(0, 512);
    const std::string scannerAddress = unique.GetString("General", "ScannerIpAddress", "").substr(0, 512);
    powerUpTime_ = powerUpTimeMs(unique.GetInt("General", "PowerUpTimerValue", 0));
    const int32_t port = unique.GetInt("General", "ScannerBasePortNumber", -1);
    // A non-empty scanner address is what selects a network scanner. It decides the device type (8
    // instead of 7), the error list, the use of the port, and whether power-up must wait for the
    // Connected event.
    networkScanner_ = !scannerAddress.empty();
    const int32_t deviceType = networkScanner_ ? kNetworkDeviceType : kUsbDeviceType;

    if (!errorListLoaded_) {
        errorList_.Load(localDataFolder_ + (networkScanner_ ? "API Files\\Ostrel\\ErrorList.xml"
                                                           : "API Files\\ErrorList.xml"));
        errorListLoaded_ = true;
    }
    SetDriverState(DriverState_PowerOff);
    savedDriverState_ = 0;
    apiMajor_ = apiMinor_ = apiPatch_ = 0;
    nextSorterId_ = 1;
    DestroyTrivoControl();
    // Must come after DestroyTrivoControl, which sets this event even when there is no library to
    // unload. In the other order the new start would run with a shutdown already signalled.
    platform::resetEvent(shutdownEvent_);
    items_.Clear();
    GetTrivoBaseDir();
    libraryLoaded_ = false;

    // DestroyTrivoControl left proxy_ null, so a new proxy is made on each start. Calls pass
    // through it, where they are logged, to binding_.
    if (!proxy_) {
        proxy_ = std::make_unique<FendrixApiLogger>();
        proxy_->SetNextInterface(&binding_);
        proxy_->SetLoggingInterface(this);
        proxy_->Load(programFolder_);
        proxyExists_ = true;
    }
    bool failed = !proxy_;
    if (!failed) {
        libraryLoaded_ = proxy_->IsLoaded();
        proxy_->setiEndRearSequenceNumberStart(rearSequenceStart_);
        const std::string configBase = apiFilesFolder_ + "Patching\\";
        const int64_t result = proxy_->OpenHandleEx(deviceType, apiFilesFolder_.c_str(), configBase.c_str(), 0);
        // Every negative answer is a failure, -1011 (another manager holds
        // the scanner) included.
        if (result < 0) {
            LogError("OpenHandleEx returned %d", static_cast<int32_t>(result));
            openFailed_ = true;
            return false;
        }
        proxy_->setpupIpAddressBase(hostAddress.c_str());
        proxy_->setpupSorterIdentifier(scannerAddress.c_str());
        // The port counts only for a network scanner and from 1 to 65526. A missing setting reads
        // as -1 and leaves the library's own port alone.
        if (port > 0 && port <= kMaxBasePort && networkScanner_) proxy_->setpupBaseNetworkPortNumber(port);
        exceptionInProgress_ = false;
        SetDeviceName(kDefaultDeviceName);
        SetDriverState(DriverState_Idle);
        imageFileSetOpen_ = false;
        imageFileSetNamed_ = false;
        changeOptionsPending_ = false;
        // Armed before the power-up is posted, so a library that does not answer at all is still
        // noticed. OnTimer acts on it only while the state is PoweringUp, which is set just below.
        SetTimer(kPowerUpTimer, static_cast<uint32_t>(powerUpTime_));
        FillCallbackTable();
        proxy_->SetCallBacks(&callbacks_);
        SetDriverState(DriverState_PoweringUp);
        // PowerUp is called from OnMessage when this message is dispatched, so this method does
        // not wait for the scanner.
        PostToWindow(kMsgPowerUpFendrix);
        return true;
    }
    startupPending_ = false;
    if (host_) host_->PluginStartupComplete(libraryLoaded_ ? 0 : 1);
    flowState_ = 2;
    return false;
}

// Arms the power-up timer again, so the allowed time counts from the library's own report and not
// from the request.
void PluginMain::OnTrivoPoweringUp() {
    FirePassthoughEvent("PoweringUp");
    SetTimer(kPowerUpTimer, static_cast<uint32_t>(powerUpTime_));
}

// A network scanner counts as up only after both PoweredUp and Connected. Whichever comes second
// calls OnTrivoPoweredUp, here or in OnTrivoConnected; a USB scanner needs PoweredUp alone.
void PluginMain::OnTrivoPoweredUpEvent() {
    FirePassthoughEvent("PoweredUp");
    poweredUpSeen_ = true;
    if (!networkScanner_ || connectedSeen_) OnTrivoPoweredUp();
}

void PluginMain::OnTrivoConnected() {
    FirePassthoughEvent("Connected");
    connectedSeen_ = true;
    if (networkScanner_ && poweredUpSeen_) OnTrivoPoweredUp();
    connected_ = true;
    // An expected reconnect brings back the driver state that OnTrivoDisconnected saved and the
    // device state chosen for resuming.
    if (reconnectExpected_) {
        SetDriverState(savedDriverState_);
        ChangeDeviceState(DeviceName(), resumeDeviceState_);
    }
}

void PluginMain::SetNameFromStatusFile() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Without a serial number in the file the device keeps the default name "12345".
    SetDeviceName(zqConfigFile_.GetString("Quindle0", "SerialNumber", kDefaultDeviceName));
}

// Finishes a power-up. In a normal start flowState_ is 1 and startupPending_ is set, so the host
// gets PluginStartupComplete and the method stops at the pending check; InitializeDevices then
// announces the device. If InitializeDevices ran first during an expected reconnect, the
// announcements it put off are made here instead.
void PluginMain::OnTrivoPoweredUp() {
    KillTimer(kPowerUpTimer);
    poweredUp_ = true;
    SetDriverState(DriverState_Idle);
    quiet_ = false;
    if (flowState_ != 1) {
        // InitializeDevices has already moved on without putting anything off, so there is nobody
        // to tell and the event is dropped.
        if (!devicesInitialisedBeforePowerUp_) {
            LogInfo("Ignoring Trivo Powerup event.  Kalvue is not in the StartingUp state");
            return;
        }
        const std::string device = DeviceName();
        ChangeDeviceState(device, DeviceState_Connected);
        if (host_) host_->DeviceConnected(device);
        flowState_ = 2;
        if (host_) host_->DevicesInitialized();
        startupPending_ = false;
    }
    if (!devicesInitialisedBeforePowerUp_ && host_) host_->PluginStartupComplete(libraryLoaded_ ? 0 : 1);
    devicesInitialisedBeforePowerUp_ = false;
    if (startupPending_) return;
    flowState_ = 2;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    XmlFileInfo scratch;
    std::string root;
    scratch.AddElement("/DeviceConfiguration", root);
    SetupSorterInfoTrackVariables(scratch, root);
    SetNameFromStatusFile();
}

// Announces the device if the scanner is up. During an expected reconnect it leaves that to
// OnTrivoPoweredUp; otherwise it reports the devices as initialized without a connected one, so
// the host is not left waiting.
bool PluginMain::InitializeDevices() {
    PluginCallLogger logger("PluginMain::InitializeDevices()");
    PluginBase::InitializeDevices();
    KillTimer(kPowerUpTimer);
    GetTrivoBaseDir();
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const std::string path = localDataFolder_ + "\\API Files\\Quindle\\LatestEvents.ini";
        zqConfigFile_.SetFileName(path.c_str());
        // A file name set earlier for configFile_ is kept; zqConfigFile_ is pointed at the events
        // file each time.
        if (!configFileSet_) configFile_.SetFileName(path.c_str());
    }
    // Read before DeviceConnected, so the host learns the device under its serial number and not
    // under the default name.
    SetNameFromStatusFile();
    const std::string device = DeviceName();
    if (poweredUp_) {
        ChangeDeviceState(device, DeviceState_Connected);
        if (host_) host_->DeviceConnected(device);
        flowState_ = 2;
        if (host_) host_->DevicesInitialized();
        startupPending_ = false;
    } else if (reconnectExpected_) {
        devicesInitialisedBeforePowerUp_ = true;
    } else {
        flowState_ = 2;
        if (host_) host_->DevicesInitialized();
        startupPending_ = false;
    }
    return true;
}

int32_t PluginMain::AreDevicesAttached() {
    PluginCallLogger logger("PluginMain::AreDevicesAttached()");
    PluginBase::AreDevicesAttached();
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        XmlFileInfo scratch;
        std::string root;
        scratch.AddElement("/DeviceConfiguration", root);
        SetupSorterInfoTrackVariables(scratch, root);
    }
    // A proxy without a connection means that the scanner is gone, so the driver state is brought
    // in line before the answer is given.
    if (proxyExists_ && !connected_) SetDriverState(DriverState_PowerOff);
    return connected_ ? 1 : 0;
}

// Handles three cases. During a start it reports the start as failed with 1; when a reconnect is
// expected it saves the driver state for OnTrivoConnected; otherwise it asks the host to
// disconnect, unless the plug-in is quiet.
void PluginMain::OnTrivoDisconnected() {
    if (connected_) FirePassthoughEvent("Disconnected");
    if (startupPending_) {
        startupPending_ = false;
        if (host_) host_->PluginStartupComplete(1);
        flowState_ = 0;
        return;
    }
    KillTimer(kPowerUpTimer);
    KillTimer(kFeedTimer);
    connected_ = false;
    if (reconnectExpected_) {
        savedDriverState_ = static_cast<int32_t>(driverState_);
    } else {
        LogInfo("Fendrix has disconnected from app");
        if (!quiet_) {
            LogInfo("PostedMessage(UM_RequstDisconnect)");
            // Posted so that RequestDisconnect is made from the message loop and not from inside
            // the library's callback.
            PostToWindow(kMsgRequestDisconnect);
        }
    }
    startupPending_ = false;
}

void PluginMain::OnTrivoMachineDead() {
    FirePassthoughEvent("MachineDead");
    SetDriverState(DriverState_PowerOff);
    // While a start is pending no disconnect is requested; only the flag is cleared.
    if (!startupPending_) {
        LogInfo("PostedMessage(UM_RequstDisconnect)");
        PostToWindow(kMsgRequestDisconnect);
    }
    startupPending_ = false;
}

void PluginMain::OnTrivoPoweredDown() {
    FirePassthoughEvent("PoweredDown");
    startupPending_ = false;
    // Both flags are cleared, so the next power-up of a network scanner has to see both events
    // again.
    poweredUpSeen_ = false;
    connectedSeen_ = false;
    SetDriverState(DriverState_PowerOff);
}

void PluginMain::OnTrivoIdle() {
    FirePassthoughEvent("Idle");
    // Reaching Idle also ends the wait in ShutdownPlugin, which is why this event gets through
    // there when the shutdown waits for it.
    SetDriverState(DriverState_Idle);
    const std::string device = DeviceName();
    if (flowState_ == 1 || flowState_ == 4) {
        if (host_) host_->DeviceIdle(device);
    } else {
        LogInfo("No need to switch to the ChangeOptions state. Ignoring event.");
    }
    // The exchange takes the request and clears it at once, so one request gives one
    // ReadyToChangeOptions even if Idle is reported again.
    if (changeOptionsPending_.exchange(false)) {
        ChangeDeviceState(device, DeviceState_ReadyToChangeOptions);
        if (host_) host_->ReadyToChangeOptions(device);
    }
}

// In flow state 3 or 5 the scanner was expected to become ready: the state becomes 4 and the host
// hears that the device is idle. In any other flow state the library is sent back to idle.
void PluginMain::OnTrivoReadyToProcess() {
    FirePassthoughEvent("ReadyToProcess");
    SetDriverState(DriverState_Ready);
    if (flowState_ == 3 || flowState_ == 5) {
        flowState_ = 4;
        LogInfo("State %d", 4);
        const std::string device = DeviceName();
        ChangeDeviceState(device, DeviceState_Idle);
        if (host_) host_->DeviceIdle(device);
    } else {
        LogInfo("Wrong state to change to the ReadyToFeed state.");
        LogInfo("Requesting that Trivo go IDLE.");
        // Set before the call, because the Idle event may come before GoIdle returns; setting it
        // afterwards could overwrite Idle with GoingIdle.
        SetDriverState(DriverState_GoingIdle);
        if (proxy_) proxy_->GoIdle();
    }
}

void PluginMain::OnTrivoMakeReadyToFlowComplete() {
    FirePassthoughEvent("MakeReadyToFlowComplete");
    flowState_ = 4;
    LogInfo("State %d", 4);
}

// Wraps a library event in a small XML document with its name and arguments. Without a host the
// event is dropped. The host pointer is read once, so the check and the call use the same value.
void PluginMain::FirePassthoughEvent(const char* name, const std::string& arguments) {
    PluginToKalvueInterface* host = host_;
    if (host == nullptr) return;
    XmlFileInfo document;
    std::string root;
    document.AddElement("/PassThroughEvent", root);
    XmlFileInfo::AddValue(document, root, "EventName", "%s", name);
    XmlFileInfo::AddValue(document, root, "EventArguments", "%s", arguments.c_str());
    std::string xml;
    document.GetXml(xml);
    host->PassThroughEvent(DeviceName(), xml);
}

// Does the work that other methods queued with PostToWindow. The library calls are skipped if the
// proxy has gone by the time the message arrives, and ids not handled here go to the base class.
intptr_t PluginMain::OnMessage(uint32_t id, uintptr_t wParam, intptr_t lParam) {
    switch (id) {
    case kMsgGotoTrivoIdle:
        if (proxy_) proxy_->GoIdle();
        return 0;
    case kMsgGoReadyToProcess:
        if (proxy_) {
            rearSequenceStart_ = proxy_->getiEndRearSequenceNumberStart();
            proxy_->GoReadyToProcess();
        }
        if (host_) host_->EnablingOptions(DeviceName());
        return 0;
    case kMsgRequestDisconnect:
        LogInfo("Requesting Disconnect.");
        if (host_) host_->RequestDisconnect();
        return 0;
    case kMsgPowerUpFendrix:
        if (proxy_) proxy_->PowerUp();
        return 0;
    case kMsgStartFeeding:
        return OnStartFeeding(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam));
    case kMsgDocProcess:
        if (proxy_) proxy_->DocProcess();
        return 0;
    case kMsgItemFinished:
        DoItemFinished(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam));
        return 0;
    case kMsgCleanupAfterException:
        DoCleanupAfterExceptionHandling();
        return 0;
    case kMsgFinishedExceptionHandling:
        DoFinishedExceptionHandling();
        return 0;
    default:
        return PluginBase::OnMessage(id, wParam, lParam);
    }
}

// Each timer is stopped first, so it acts once per arming. The state checks make a late timer
// harmless: a power-up timer that fires after the scanner reached Idle changes nothing.
void PluginMain::OnTimer(uint32_t timerId) {
    if (timerId == kPowerUpTimer) {
        KillTimer(kPowerUpTimer);
        if (!startupTimeoutEnforced_) {
            LogInfo("Startup exceptions are allowed. Ignoring timeout.");
            return;
        }
        if (driverState_ == DriverState_PoweringUp) {
            // Cleared before the library is unloaded, so a Disconnected event during the unload
            // does not also report a failed start. The host hears of this failure through
            // TransportIsDead alone.
            startupPending_ = false;
            LogInfo("Fendrix died while powering up");
            DestroyTrivoControl();
            if (host_) host_->TransportIsDead(DeviceName());
        }
    } else if (timerId == kFeedTimer) {
        KillTimer(kFeedTimer);
        if (feedTimerOn_ && !stopRequested_) {
            // The reason first: the library may report the flow stopped
            // before FlowStop returns.
            stopReason_ = 1;
            if (proxy_) proxy_->FlowStop();
        }
    } else if (timerId == kPowerDownTimer) {
        KillTimer(kPowerDownTimer);
        if (driverState_ == DriverState_PoweringDown) {
            LogInfo("Fendrix died while powering down");
            exceptionInProgress_ = false;
            // Unloading sets the state to PowerOff, which also ends a pump in ShutdownPlugin that
            // is waiting for that state.
            DestroyTrivoControl();
            if (host_) host_->TransportIsDead(DeviceName());
        }
    }
}

// Dispatches messages until the driver reaches the target state, so posted work and timers keep
// running during the wait. It returns true only when the target is reached; false means that time
// ran out or, with quit set, that the quit message came.
bool PluginMain::RunMessagePumpUntilTargetState(int32_t target, bool& quit) {
    if (driverState_ == target) {
        LogInfo("Already at desired state");
        return true;
    }
    const uint64_t start = platform::tickCount64();
    while (driverState_ != target) {
        if (platform::tickCount64() - start >= kTargetStateWaitMs) {
            LogError("Gave up waiting for the %s state after %u ms; the driver is in the %s state.",
                     DriverStateName(target).c_str(), kTargetStateWaitMs,
                     DriverStateName(driverState_).c_str());
            return false;
        }
        platform::Message message;
        if (platform::getMessage(message, kPumpSliceMs)) {
            // getMessage also returns false when a wait passes without a message, so the id has to
            // tell that from a quit. A plain timeout just goes round again.
            platform::dispatchMessage(message);
        } else if (message.id == platform::kWmQuit) {
            quit = true;
            return false;
        }
    }
    return true;
}

bool PluginMain::DestroyTrivoControl() {
    // Closing the handle waits for the event thread, which may be waiting for
    // the host's thread: this one.
    platform::setEvent(shutdownEvent_);
    // With no library there is nothing left to do, so calling this twice is fine; the destructor,
    // the timers and ShutdownPlugin can all call it.
    if (!proxy_) return true;
    ReadShutdownDelay();
    proxyExists_ = false;
    proxy_->Unload();
    proxy_.reset();
    SetDriverState(DriverState_PowerOff);
    return true;
}

// Takes one of three ways. Without a connection it just unloads; powered off, or idle with no open
// image file set, it unloads at once; otherwise it closes the image files, goes idle, powers down
// and then unloads, with a pump or a short sleep between the steps.
bool PluginMain::ShutdownPlugin() {
    PluginCallLogger logger("PluginMain::ShutdownPlugin()");
    // While this is set, Disconnected, Idle and PoweredDown are held back unless the shutdown
    // waits for them, so an ordinary shutdown does not make the plug-in ask for a disconnect.
    quiet_ = true;
    // The host is going away: nothing waits for it any more.
    platform::setEvent(shutdownEvent_);
    if (!connected_) {
        DestroyTrivoControl();
        return true;
    }
    SetTimer(kPowerDownTimer, kPowerDownTimeMs);
    const int32_t state = driverState_;
    // The short path is closed after a failed open or a disconnect that followed an exception,
    // even if the state looks idle.
    if (!openFailed_ && !requestDisconnectAfterException_ &&
        (state == DriverState_PowerOff || (state == DriverState_Idle && !imageFileSetOpen_))) {
        DestroyTrivoControl();
        quiet_ = false;
        KillTimer(kPowerDownTimer);
        KillTimer(kFeedTimer);
        return true;
    }
    if (proxy_) {
        bool quit = false;
        bool gaveUp = false;
        // An open image file set is ended from Ready, so an idle scanner is first brought there.
        if (imageFileSetOpen_ && driverState_ == DriverState_Idle) {
            SetDriverState(DriverState_Readying);
            proxy_->GoReadyToProcess();
            RunMessagePumpUntilTargetState(DriverState_Ready, quit);
        }
        // The pump runs other handlers, so proxy_ is tested again before each later use.
        if (proxy_ && imageFileSetOpen_) {
            imageFileSetOpen_ = false;
            proxy_->ImageEndOfFile();
        }
        // If Ready was not reached, GoIdle is skipped and the shutdown goes straight to PowerDown.
        if (proxy_ && !quit && driverState_ == DriverState_Ready) {
            SetDriverState(DriverState_GoingIdle);
            proxy_->GoIdle();
            // Without the wait flag the Idle event is held back by the quiet check, so the pump
            // could not see the state change; a fixed 500 ms sleep takes its place.
            if (waitForIdleOnShutdown_)
                gaveUp = !RunMessagePumpUntilTargetState(DriverState_Idle, quit);
            else
                platform::sleepMs(kNoWaitSleepMs);
        }
        if (proxy_ && !quit) {
            SetDriverState(DriverState_PoweringDown);
            proxy_->PowerDown();
            // A library that never went idle is not waited for twice.
            if (waitForIdleOnShutdown_ && !gaveUp)
                RunMessagePumpUntilTargetState(DriverState_PowerOff, quit);
            else
                platform::sleepMs(kNoWaitSleepMs);
        }
    }
    // Runs whatever the steps above achieved, so the library is unloaded after a timeout or a quit
    // as well. quiet_ is cleared only after that, so events during the unload are still held back
    // if no wait was asked for.
    DestroyTrivoControl();
    KillTimer(kPowerDownTimer);
    KillTimer(kFeedTimer);
    quiet_ = false;
    return true;
}

bool PluginMain::EjectItems(std::string device) { return PluginBase::EjectItems(device); }
