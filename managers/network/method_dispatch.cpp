// The method dispatch of the network manager and its events to the
// application: what the application's methods do, what the manager answers
// itself, the methods saved for a scanner that (re)connects, and the merge of
// the scanner's answers into the events the application expects.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "managers/network/handshake.h"
#include "managers/network/net_trace.h"
#include "managers/network/network_manager.h"
#include "managers/network/ready_block.h"
#include "managers/network/scanner_protocol.h"
#include "managers/shell/application_settings.h"
#include "managers/shell/config_readers.h"
#include "managers/shell/storage_bridge.h"
#include "platform/debug_output.h"
#include "platform/process.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvomgr {
namespace {

using rq::get;
using rq::put;

// The pause comes between gating the power-up method and reading the fitted devices for the answer
// to the application.
constexpr uint32_t kPowerUpSettleMs = 400;
constexpr uint32_t kVanishedSettleMs = 300;
constexpr uint32_t kFlasherPollMs = 500;
// Round length times rounds is the longest a dump waits for the scanner: 35 x 5000 ms = 175 s,
// slept in slices of 100 ms so that an answer or a shutdown is noticed quickly.
constexpr uint32_t kDumpAnswerRoundMs = 5000;
constexpr uint32_t kDumpAnswerRounds = 35;
constexpr uint32_t kDumpAnswerSliceMs = 100;

// Takes a fixed-size field that may lack a terminator: a field filled to its last byte gives
// exactly size characters, and a shorter one ends at its first zero byte.
std::string text(const char* field, size_t size) { return std::string(field, ::strnlen(field, size)); }

// Gives false when the file cannot be opened and leaves content as it was; an empty file gives
// true and an empty string.
bool readWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
}

// The result is cut at 1199 characters, so long texts such as paths and file contents are joined
// with + by the callers instead.
std::string format(const char* f, auto... args) {
    char out[1200];
    std::snprintf(out, sizeof out, f, args...);
    return out;
}

// What storage needs of the ready-to-process block: the image kinds are the
// application's compression types as they stand, each with its parameter
// (threshold or JPEG quality), at the run's single resolution.
storage::StorageSettings storageSettingsOf(const std::vector<uint8_t>& block, int16_t outputXml) {
    const uint8_t* b = block.data();
    // The clamp comes before the narrowing to a byte: 300 becomes 255 and -1 becomes 0, where a
    // plain cast would give 44 and 255.
    const auto kind = [b](size_t at) { return static_cast<uint8_t>(std::clamp(get<int32_t>(b, at), 0, 255)); };
    storage::StorageSettings s;
    s.front1Kind = kind(rq::ready::kFront1Type);
    s.front2Kind = kind(rq::ready::kFront2Type);
    // A snippet type other than 5 is stored as 0, unlike the four image kinds, which keep their
    // value.
    s.snippetKind = kind(rq::ready::kSnippetType) == 5 ? 5 : 0;
    s.rear1Kind = kind(rq::ready::kRear1Type);
    s.rear2Kind = kind(rq::ready::kRear2Type);
    s.front1Threshold = kind(rq::ready::kFront1Param);
    s.front2Threshold = kind(rq::ready::kFront2Param);
    s.rear1Threshold = kind(rq::ready::kRear1Param);
    s.rear2Threshold = kind(rq::ready::kRear2Param);
    s.resolution = static_cast<uint16_t>(get<int32_t>(b, rq::ready::kResolution));
    s.indexFormat = static_cast<uint8_t>(outputXml >= 0 && outputXml <= 2 ? outputXml : 0);
    return s;
}

}  // namespace

// Sends an event that the manager makes up itself: the id at offset 0, the payload from offset 4,
// padded with zeros to at least 8 bytes. Without a payload, the scanner number at offset 4 is
// therefore 0; a payload of 6 bytes gives a record of 10.
void CRQManager::sendOwn(uint32_t internalId, const void* payload, size_t length) {
    std::vector<uint8_t> record(std::max<size_t>(8, 4 + length), 0);
    put<uint32_t>(record.data(), 0, internalId);
    if (payload && length) std::memcpy(record.data() + 4, payload, length);
    if (link_) link_->postEventToApp(record.data(), record.size());
}

// Keeps the latest method of an id in both forms, as the application sent it and as it goes to the
// scanner. A later one with the same id replaces it, so a scanner that reconnects gets the current
// settings.
void CRQManager::saveMethod(uint32_t id, const std::vector<uint8_t>& app, const std::vector<uint8_t>& scanner) {
    saved_[id] = {app, scanner};
}

// Hands a saved method to the controller again; an id that was not saved is passed over.
void CRQManager::replay(uint32_t id) {
    auto it = saved_.find(id);
    if (it == saved_.end() || !controller_) return;
    controller_->gateMethod(it->second.first, it->second.second);
}

// Brings a scanner that (re)connects to where the application already is, one step per answer:
// powered down leads to power-up, powered up to ready-to-process or maintenance entry, ready to
// start-flow or idle. The flags set in dispatchMethod decide whether a step is still wanted.
void CRQManager::replayAfter(uint32_t scannerEvent) {
    // The lock has to be recursive: the ready case below calls SendEventToApp, which takes it
    // again on the same thread.
    std::lock_guard<std::recursive_mutex> guard(managerLock_);
    switch (scannerEvent) {
    case 0:
    case rq::RQ_E_POWEREDDOWN:
        if (powerUpIssued_) replay(zqlink::M_POWERUP);
        break;
    case rq::RQ_E_POWEREDUP:
        // A ready method from an earlier run stays in saved_, so the state is checked too: after
        // M_IDLE or M_POWERDOWN it is not sent again.
        if (readySeen_ && appState_ != kIdle && appState_ != kPoweredDown)
            replay(zqlink::M_READYTOPROCESS);
        else if (mtrEntryWaiting_)
            replay(zqlink::M_MTRENTER);
        break;
    case rq::RQ_E_READYTOPROCESS: {
        // The application asked for idle while the scanner was still getting ready. The ready
        // event is then not passed on, and the saved idle method goes out instead.
        if (idleWaiting_) {
            replay(zqlink::M_IDLE);
            break;
        }
        // The event goes through SendEventToApp and not straight to the link, so it is counted
        // there and dropped if the application already has its ready answer.
        uint8_t record[8] = {};
        put<uint32_t>(record, 0, rq::RQ_E_READYTOPROCESS);
        SendEventToApp(record, sizeof record);
        if (startFlowIssued_) replay(zqlink::M_STARTFLOW);
        break;
    }
    case rq::RQ_E_MTRENTERED:
        if (mtrExitWaiting_) replay(zqlink::M_MTREXIT);
        break;
    default:
        break;
    }
}

void CRQManager::SendImageEvent(const ImageEvent& event) {
    std::lock_guard<std::recursive_mutex> guard(managerLock_);
    if (link_) link_->postImageEvent(event);
}

// Filters the scanner's events before they reach the application: some are swallowed because
// dispatchMethod has answered already, ready and flow-stopped are counted over the scanners, the
// connected event is completed, and the rest pass unchanged.
void CRQManager::SendEventToApp(const uint8_t* record, size_t length) {
    std::lock_guard<std::recursive_mutex> guard(managerLock_);
    // Fewer than 4 bytes hold no event id; a record of 4 to 7 bytes is accepted with scanner
    // number 0.
    if (!link_ || length < 4) return;
    const uint32_t id = get<uint32_t>(record, 0);
    const int scanner = length >= 8 ? static_cast<int>(get<uint32_t>(record, 4)) : 0;
    CScannerController* c = controller_.get();
    switch (id) {
    case rq::RQ_E_POWEREDUP:
        // The application got its power-up answer from dispatchMethod, so this event just starts
        // the flash check and is not forwarded.
        if (config_.enableAutoFlash != 0 && c && c->connected()) runFlasher();
        return;
    // dispatchMethod answers these three at once through sendOwn when the method arrives;
    // forwarding the scanner's own answer would give the application a second one.
    case rq::RQ_E_POWEREDDOWN:
    case rq::RQ_E_IDLE:
    case rq::RQ_E_MTREXITED:
        return;
    case rq::RQ_E_READYTOPROCESS: {
        // Set here once the event has gone out, or by readyToProcess when the manager answered
        // itself. M_IDLE and M_POWERDOWN clear it, which lets the next ready event through.
        if (readyIssued_) {
            TraceText(format("RQMANAGER: SendEventToApp - event %d invoked by scanner #%d. Event already sent", 5,
                             scanner));
            return;
        }
        ++readyCounter_;
        TraceText(format("RQMANAGER: SendEventToApp - event %d invoked by scanner #%d %d number of times.", 5, scanner,
                         readyCounter_));
        // One scanner in dedicated mode: it alone answers.
        if (readyCounter_ >= numScanners_) {
            // The counter starts again at 0 for the next run. With numScanners_ at 1, the first
            // event already satisfies the test and is forwarded.
            readyCounter_ = 0;
            readyIssued_ = true;
            link_->postEventToApp(record, length);
        }
        return;
    }
    case rq::RQ_E_FLOWSTOPPED: {
        ++flowStoppedCounter_;
        TraceText(format("RQMANAGER: SendEventToApp - event(%d) invoked by scanner #%d %d number of times.", 10,
                         scanner, flowStoppedCounter_));
        if (flowStoppedCounter_ >= numScanners_) {
            flowStoppedCounter_ = 0;
            // Both flags fall before the event goes out, so a scanner that reconnects after the
            // stop is not sent the saved start-flow method again.
            stopFlowIssued_ = false;
            startFlowIssued_ = false;
            link_->postEventToApp(record, length);
        }
        return;
    }
    case 29: {  // connected: pockets and devices fitted from the capabilities file
        std::vector<uint8_t> out(record, record + length);
        // Brought to the full size of the connected event with zeros before the two values are
        // written; they take bytes 148 to 153, so the event size must be at least 154.
        out.resize(zqlink::eventWriteSize(zqlink::E_CONNECTED), 0);
        const kvmgr::FittedDevices fitted = kvmgr::ReadFittedDevices(writeRoot_);
        put<uint16_t>(out.data(), 148, fitted.stackerPockets);
        put<uint32_t>(out.data(), 150, fitted.devicesFitted);
        link_->postEventToApp(out.data(), out.size());
        return;
    }
    case rq::RQ_E_EXCEPTIONINPROGRESS:
        // The five bytes from offset 16 are handed to the error log, which takes a record of at
        // least 16 + 5 = 21 bytes. A shorter one is forwarded without the log entry.
        if (c && c->connected() && length >= 21) c->writeMgrErrorLog(record + 16);
        link_->postEventToApp(record, length);
        return;
    default:
        link_->postEventToApp(record, length);
        return;
    }
}

// Runs the flash program and waits for it to end. SendEventToApp calls this with managerLock_
// held, so methods and other events wait until it is done.
void CRQManager::runFlasher() {
    say("Checking Flash Level - DO NOT POWER OFF UNIT \n");
    const std::string folder = platform::resolvePath(writeRoot_ + "\\pomrel");
    // With ec passed in, a folder that cannot be created raises no exception here, and the launch
    // is tried regardless.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    platform::ChildProcess flasher;
    std::string error;
    if (!flasher.start("pomrel.exe", {"-S"}, folder, &error)) {
        sayf("Failed to launch Pomrel.exe. ErrCode=%d\n", errno);
    } else {
        // The wait ends on shutdown too.
        while (!flasher.wait(kFlasherPollMs)) {
            // Looked at after each time-out of 500 ms, so a shutdown asks the program to close
            // within about half a second.
            if (!keepListening_) {
                flasher.requestClose();
                break;
            }
        }
    }
    say("Flash Level Up to Date \n");
}

// Remembers a file for the next dump; dumpContent reads it and empties the list.
void CRQManager::collectDumpFile(const std::string& name, uint16_t) {
    // Only files inside the write root are collected.
    const std::string path = platform::resolvePath(name);
    std::string root = platform::resolvePath(writeRoot_);
    // With the root /data/run, the file /data/run/a.txt is taken and /data/run2/a.txt refused. The
    // root itself is refused too, and so is a path with two dots in a row anywhere, even inside a
    // file name.
    if (root.empty() || root.back() != '/') root += '/';
    // Inside means below the root folder, not beside it under a longer name.
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 || path.find("..") != std::string::npos) {
        TraceText("Trace dump: " + name + " lies outside the write root and is not collected");
        return;
    }
    std::lock_guard<std::mutex> guard(dumpFilesLock_);
    dumpFiles_.push_back(path);
}

// Builds the scanner's ready block from the ini files and the method, sets storage up for the run,
// and then gates the method or answers it from here. Storage comes before the gate because a
// storage failure switches the image types off in the block that the scanner gets.
void CRQManager::readyToProcess(const std::vector<uint8_t>& app) {
    zqlink::MethodReadyToProcess r{};
    // A record shorter than the structure leaves the remaining fields zero, which reads as empty
    // paths and options of 0.
    std::memcpy(&r, app.data(), std::min(app.size(), sizeof r));
    readySeen_ = true;
    idleWaiting_ = false;
    snippetIniPath_.clear();
    applicationFiles_[0] = text(r.rdrFontLoadPath, sizeof r.rdrFontLoadPath);
    applicationFiles_[1] = text(r.endFontSetup, sizeof r.endFontSetup);
    applicationFiles_[2] = text(r.imgCarSetupFilePath, sizeof r.imgCarSetupFilePath);
    // The arguments are not in index order: reader file, image file, endorser file.
    ReadyBlockResult ready = ReadAppIniFiles(writeRoot_, applicationFiles_[0], applicationFiles_[2], applicationFiles_[1]);
    std::vector<uint8_t>& block = ready.block;
    // A speed mode of 1 or 2 in the manager's configuration overrides the speed from the ini
    // files; other values leave it alone.
    if (config_.speedMode == 1 || config_.speedMode == 2) put<int32_t>(block.data(), rq::ready::kSpeed, config_.speedMode);
    // From here the method's own values are written over the block, so they win over anything
    // ReadAppIniFiles put at these offsets.
    put<int32_t>(block.data(), 3034, r.mandatoryDevices);
    put<int32_t>(block.data(), 14119, r.endorserLines);
    put<int32_t>(block.data(), 14123, r.endRearSequenceNumberStart);
    put<int32_t>(block.data(), 14127, r.options);
    put<int32_t>(block.data(), 14131, 3);
    put<int32_t>(block.data(), 14135, r.endRearSequenceNumberIncrement);
    // Makes M_STARTFLOW build the longer M_STARTFLOW2 record. Options of 6 (binary 110) have the
    // bit set, options of 3 do not.
    oneDocAhead_ = (r.options & 0x4) != 0;
    carDocType_ = ready.carDocType;
    inkLowThreshold_ = ready.inkLowThreshold;
    exceptionHandler_ = config_.enableExceptionHandler == 1 || ready.exceptionHandler;
    const int32_t front1 = get<int32_t>(block.data(), rq::ready::kFront1Type);
    // Front types 96 to 99 mark a run that skips the snippet step at the end of this method.
    storageOnly_ = front1 >= 96 && front1 <= 99;
    link_->setSnippetsEnabled(ready.snippetsStored);

    // Zeroes the five image types and leaves their parameters. It has to run before saveMethod and
    // gateMethod below, or the scanner would be sent the old types.
    auto imagesOff = [&block] {
        for (size_t at : {rq::ready::kFront1Type, rq::ready::kFront2Type, rq::ready::kSnippetType,
                          rq::ready::kRear1Type, rq::ready::kRear2Type})
            put<int32_t>(block.data(), at, 0);
    };
    // Reports a storage failure as two records: an exception with source 255, the code at offset 8
    // and the byte repeated five times from offset 16, then a record with id 15 from the same
    // source.
    auto storageException = [this](uint8_t byte, int32_t code) {
        uint8_t in[21] = {};
        put<uint32_t>(in, 0, rq::RQ_E_EXCEPTIONINPROGRESS);
        put<uint32_t>(in, 4, 255);
        put<int32_t>(in, 8, code);
        std::memset(in + 16, byte, 5);
        link_->postEventToApp(in, sizeof in);
        uint8_t done[12] = {};
        put<uint32_t>(done, 0, 15);
        put<uint32_t>(done, 4, 255);
        link_->postEventToApp(done, sizeof done);
    };

    // A run still active is ended before storage is disabled and initialised anew; storageActive_
    // is raised again below once enable has succeeded.
    if (storageActive_) storage_->stopProcessing();
    storageActive_ = false;
    storage_->disable();
    const int32_t outputType = get<int32_t>(block.data(), rq::ready::kOutputType);
    const bool enabled = outputType != 0;
    storageEnabled_ = enabled;
    int error = 0;
    bool initFailed = false;
    const bool initialised = storage_->init(true);
    // The block was zeroed again: the output type goes in before readying.
    storage_->setOutputSwitch(static_cast<uint8_t>(outputType & 0xFF));
    if (!initialised) {
        TraceText("downstreamImager could not initialize", NetTraceCatalogue::kFreeTextId, true);
        initFailed = true;
        const std::string path = text(r.imageStoragePath, sizeof r.imageStoragePath);
        // The code is 4 when storage is wanted but neither this method nor an earlier one named a
        // directory, and 0 otherwise. With storage wanted, the exception below goes out in both
        // cases.
        error = enabled && path.empty() && finalStorageDirectory_.empty() ? 4 : 0;
    }
    const std::string storagePath = text(r.imageStoragePath, sizeof r.imageStoragePath);
    // An empty path keeps the directory of an earlier method; a longer one is cut to 259
    // characters.
    if (!storagePath.empty()) {
        finalStorageDirectory_ = storagePath.substr(0, 259);
        storage_->setStoragePath(finalStorageDirectory_.c_str());
    }
    TraceText("Final Storage Directory is " + finalStorageDirectory_);
    hopperEmptyEnabled_ = get<int32_t>(block.data(), rq::ready::kHopperEmptyEnabled) == 1;
    snippetIniPath_ = ready.snippetIniPath;
    appState_ = kReady;
    // The run goes on without images: the application gets the exception, and the scanner still
    // receives its block with the types zeroed.
    if (enabled && initFailed) {
        storageException(3, error);
        imagesOff();
        storageEnabled_ = false;
    } else if (enabled) {
        const std::string sub = text(r.imgImageDirectory, sizeof r.imgImageDirectory);
        const std::string runName = text(reinterpret_cast<const char*>(block.data()) + rq::ready::kRunFileName, 260);
        // Copied out before a failure below can zero the types in the block, so enable sees the
        // kinds as configured.
        const storage::StorageSettings settings = storageSettingsOf(block, r.outputXml);
        const int result =
            storage_->readyToProcess(r.imgAnnotate, sub.c_str(), runName.c_str(), applicationFiles_[2].c_str());
        // Result 1 is a warning and leaves the image types on; any other value but 0 raises the
        // exception and zeroes them. Enabling is tried after either.
        if (result == 1) {
            TraceText("RQmanager: API_STAT_DISKFULL Error occurred while downstreamImager get ready .");
            uint8_t warning[8] = {};
            put<uint32_t>(warning, 0, 36);
            put<uint32_t>(warning, 4, 25);
            link_->postEventToApp(warning, sizeof warning);
        } else if (result != 0) {
            TraceText(format("RQManager: Error #%d occurred while downstreamImager get ready", result));
            storageException(3, result);
            imagesOff();
        }
        const int enabledResult = storage_->enable(settings);
        if (enabledResult != 0) {
            TraceText("ERROR: DownstreamImager could not get enabled. Disabling image storage.");
            imagesOff();
            TraceText(format("RQManager: Error occured while downstreamImager enable: %d", enabledResult));
            // Code 102 is reported with byte 5, the others with byte 3; the code itself goes along
            // unchanged.
            storageException(enabledResult == 102 ? 5 : 3, enabledResult);
        } else {
            storageActive_ = true;
        }
    }
    // Saved after the last change to the block, so a replay sends the same bytes as the first
    // time, and before the gate, so a scanner that is not idle yet can get it through replayAfter.
    saveMethod(zqlink::M_READYTOPROCESS, app, block);
    // An idle scanner gets the method now, and its own ready event becomes the answer. Otherwise
    // the manager answers with event 5 at once and sets readyIssued_, which makes SendEventToApp
    // drop the scanner's later one.
    if (controller_ && controller_->state() == kIdle) {
        controller_->gateMethod(app, block);
    } else {
        stopFlowIssued_ = false;
        sendOwn(5);
        readyIssued_ = true;
    }
    if (!storageOnly_ && ready.snippetsStored) {
        if (snippetIniPath_.empty()) {
            TraceText("Snippet path equal to zero, dpimage has not been created");
            say("dpimage has not been created\n");
        } else if (storageActive_ && !storage_->newSnippet(snippetIniPath_)) {
            TraceText("downstreamImager could not get newsnippet");
            say("downstreamImager could not get newsnippet\n");
        }
    }
}

// Steps in for an application that went away without powering down, by dispatching the methods it
// would have sent. The lock is taken for short reads and not across the pause, so scanner events
// are still handled meanwhile.
void CRQManager::applicationVanished() {
    int state;
    {
        std::lock_guard<std::recursive_mutex> guard(managerLock_);
        state = appState_;
    }
    if (state == kPoweredDown) return;
    say("App Disconnected in an illegal state.  Bringing all sorters to IDLE.\n");
    TraceEvent(135);
    // Builds a record of the method's full size with zeros for its parameters. The cast through
    // uint16_t keeps a negative id from spreading its sign into the upper half of the 32-bit
    // field.
    const auto inject = [this](int16_t id) {
        std::vector<uint8_t> record(zqlink::methodRecordSize(id), 0);
        put<uint32_t>(record.data(), 0, static_cast<uint16_t>(id));
        dispatchMethod(record.data(), record.size());
    };
    // Matched against the state copied above and not the live one, so one method is sent: from
    // kFlowing it is M_STOPFLOW, which sets appState_ to kReady.
    const struct {
        int state;
        int16_t method;
        int trace;
    } leaving[] = {{kFlowing, zqlink::M_STOPFLOW, 136},
                   {kReady, zqlink::M_IDLE, 137},
                   {kMaintenance, zqlink::M_MTREXIT, 138},
                   {kIdle, zqlink::M_POWERDOWN, 139}};
    for (const auto& l : leaving) {
        if (l.state != state) continue;
        TraceEvent(l.trace);
        inject(l.method);
    }
    platform::sleepMs(kVanishedSettleMs);
    // The number is read once before the loop, so the injected methods cannot change how many
    // rounds it makes.
    size_t open = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(managerLock_);
        if (controller_) open = controller_->documentsAwaitingProcess();
    }
    // Each goes to the oldest read document still waiting, with DIN 0.
    for (size_t n = 0; n < open; ++n) inject(zqlink::M_PROCESSDOC);
}

// Handles one method under managerLock_. Where the manager can answer itself it does so at once;
// methods that change the state are also saved, so that replayAfter can bring a late scanner up to
// date.
void CRQManager::dispatchMethod(const uint8_t* record, size_t length) {
    std::lock_guard<std::recursive_mutex> guard(managerLock_);
    // The hook sees the record before the checks below, including one that is too short or comes
    // while there is no controller.
    if (options_.methodHook) options_.methodHook(record, length);
    if (length < 4 || !controller_) return;
    const std::vector<uint8_t> app(record, record + length);
    const uint32_t id = get<uint32_t>(record, 0);
    CScannerController& c = *controller_;
    switch (id) {
    case zqlink::M_POWERUP: {
        zqlink::MethodPowerUp p{};
        std::memcpy(&p, record, std::min(length, sizeof p));
        const std::string address = resolveManagerAddress(text(p.ipAddressBase, sizeof p.ipAddressBase));
        {
            std::lock_guard<std::mutex> lock(addressLock_);
            managerAddress_ = address;
        }
        // The method's port counts when the configuration set none and the listener does not run
        // yet; changing basePort later would tell the scanner a port other than the one in use.
        if (!config_.portConfigured && p.baseNetworkPortNumber > 0 && !Statics().scannerListenerThread.is_running())
            config_.basePort = p.baseNetworkPortNumber;
        setScannerHost(text(p.sorterIdentifier, sizeof p.sorterIdentifier));
        // The listeners are started before the invitation is set and the method gated, so that a
        // scanner answering quickly finds them there.
        StartListeners();
        powerUpIssued_ = true;
        saveMethod(id, app, {});
        c.setInvitation(text(p.sorterIdentifier, sizeof p.sorterIdentifier), address, config_.basePort);
        c.gateMethod(app, {});
        // The lock stays held during the pause, so a scanner event that arrives now is passed on
        // after the power-up answer below.
        platform::sleepMs(kPowerUpSettleMs);
        const kvmgr::FittedDevices fitted = kvmgr::ReadFittedDevices(writeRoot_);
        uint8_t payload[6] = {};
        put<uint16_t>(payload, 0, fitted.stackerPockets);
        put<uint32_t>(payload, 2, fitted.devicesFitted);
        sendOwn(2, payload, sizeof payload);
        appState_ = kIdle;
        break;
    }
    case zqlink::M_POWERDOWN:
        // Clearing the flags stops the replays: a scanner that connects after this finds no
        // power-up, start-flow, idle or maintenance step waiting.
        powerUpIssued_ = readyIssued_ = startFlowIssued_ = idleWaiting_ = mtrEntryWaiting_ = mtrExitWaiting_ = false;
        sendOwn(3);
        appState_ = kPoweredDown;
        c.gateMethod(app, {});
        break;
    case zqlink::M_READYTOPROCESS:
        readyToProcess(app);
        break;
    case zqlink::M_IDLE:
        // The next ready event may pass again, and idleWaiting_ stays set until the next
        // ready-to-process, so a scanner that becomes ready late is sent back to idle.
        readyIssued_ = false;
        idleWaiting_ = true;
        sendOwn(6);
        saveMethod(id, app, {});
        appState_ = kIdle;
        c.gateMethod(app, {});
        if (storageActive_) {
            TraceEvent(184);
            storage_->stopProcessing();
            storageActive_ = false;
        }
        storage_->disable();
        break;
    case zqlink::M_IMAGEENDOFFILE: {
        zqlink::MethodImageEndOfFile e{};
        std::memcpy(&e, record, std::min(length, sizeof e));
        const bool single = e.mode != 0;
        const std::string name = text(e.name, sizeof e.name);
        const int result = storage_->imageEOF(reinterpret_cast<const uint8_t*>(e.annotation), single, name.c_str());
        // A failure is reported for a single end-of-file; in the other mode the result raises no
        // event.
        if (single && result != 0) {
            uint8_t in[21] = {};
            put<uint32_t>(in, 0, rq::RQ_E_EXCEPTIONINPROGRESS);
            put<int32_t>(in, 8, result);
            std::memset(in + 16, 2, 5);
            link_->postEventToApp(in, sizeof in);
            sendOwn(15);
        }
        break;
    }
    case zqlink::M_STARTFLOW: {
        zqlink::MethodStartFlow f{};
        std::memcpy(&f, record, std::min(length, sizeof f));
        std::vector<uint8_t> out;
        // The record for the scanner differs from the application's: with one document ahead it
        // also carries the endorsement for the next document, otherwise the flow type alone.
        if (oneDocAhead_) {
            out.assign(rq::methodSize(rq::M_STARTFLOW2), 0);
            put<uint32_t>(out.data(), 0, rq::M_STARTFLOW2);
            put<int32_t>(out.data(), rq::off::kFlowType, f.flowOptions);
            const auto* block = record + offsetof(zqlink::MethodStartFlow, nextEndRear);
            namespace ro = rq::off;
            put<int32_t>(out.data(), ro::kFlow2EndOptions, get<int32_t>(block, 0));
            put<int32_t>(out.data(), ro::kFlow2EndPosition, get<int16_t>(block, 4));
            put<int32_t>(out.data(), ro::kFlow2EndFont, get<int16_t>(block, 6));
            // The source holds four 16-bit lengths from offset 12 and four lines of 95 characters
            // from offset 20. For i = 2, the length is read at 16 and the line at 20 + 2 x 95 =
            // 210; lengths are widened to 32 bits on the way.
            for (int i = 0; i < 4; ++i) {
                put<int32_t>(out.data(), ro::kFlow2LineLengths + i * 4, get<uint16_t>(block, 12 + i * 2));
                std::memcpy(out.data() + ro::kFlow2Lines + i * ro::kLineChars, block + 20 + i * 95, 95);
            }
            put<int16_t>(out.data(), ro::kFlow2LogoNumber, get<int16_t>(block, 8));
            put<int16_t>(out.data(), ro::kFlow2SecondValue, get<int16_t>(block, 10));
        } else {
            out.assign(rq::methodSize(rq::M_STARTFLOW), 0);
            put<uint32_t>(out.data(), 0, rq::M_STARTFLOW);
            put<int32_t>(out.data(), rq::off::kFlowType, f.flowOptions);
        }
        // Raised before the gate: if the scanner is not ready yet, replayAfter sends the saved
        // record once it reports ready.
        startFlowIssued_ = true;
        saveMethod(id, app, out);
        appState_ = kFlowing;
        c.gateMethod(app, out);
        break;
    }
    case zqlink::M_STOPFLOW:
        startFlowIssued_ = false;
        stopFlowIssued_ = true;
        appState_ = kReady;
        // A scanner that is not flowing has no flow to end and so no stop to report; the manager
        // then ends the connection monitor and sends event 10 itself.
        if (c.state() == kFlowing) {
            c.gateMethod(app, {});
        } else {
            c.stopConnectionMonitor();
            stopFlowIssued_ = false;
            sendOwn(10);
        }
        break;
    case zqlink::M_PROCESSDOC:
    case zqlink::M_RESETSTATS:
    case zqlink::M_MTRSEND:
    case zqlink::M_DISPLAYLINE:
    case zqlink::M_PLAYSOUND:
    case zqlink::M_SETLED:
    case zqlink::M_MTRCOMMANDBINARY:
    case zqlink::M_CLEARTRACK:
        // These methods act on the scanner as it is now, so they are not saved: without a
        // connection they are traced and dropped, and a reconnect does not bring them back.
        if (c.connected()) {
            c.SendMethodToRQ(app, {});
        } else {
            TraceEvent(149, id);
            sayf("RQ #0 is not connnected, discard method ID %d\n", static_cast<int>(id));
        }
        break;
    case zqlink::M_MTRENTER:
        saveMethod(id, app, {});
        // A scanner that is not idle gets the method later: the flag makes replayAfter send it
        // after powered-up, unless a ready-to-process is due first.
        if (c.state() != kIdle)
            mtrEntryWaiting_ = true;
        else
            c.SendMethodToRQ(app, {});
        break;
    case zqlink::M_MTREXIT:
        mtrEntryWaiting_ = false;
        // The application is answered at once, while the flag lets replayAfter send the exit again
        // if the scanner reports maintenance entry late.
        mtrExitWaiting_ = true;
        sendOwn(21);
        saveMethod(id, app, {});
        appState_ = kIdle;
        c.gateMethod(app, {});
        break;
    case zqlink::M_GETCONFIG:
    case zqlink::M_SETCONFIG:
        TraceEvent(148, id);
        sayf("Discard method for DeridezOdarud in dedicated mode, method ID: %d\n", static_cast<int>(id));
        break;
    case zqlink::M_HEARTBEAT:
        if (c.connected()) {
            // A heartbeat that fails to go out is traced and ends here, so the exception does not
            // leave the dispatch.
            try {
                c.SendMethodToRQ(app, {});
            } catch (...) {
                TraceEvent(225, 0);
                sayf("WARNING: C++ Exception caught while sending heartbeat message\n         Scanner controller = %d\n", 0);
            }
        }
        break;
    default:
        TraceEvent(148, id);
        sayf("Discard method for DeridezOdarud, method ID: %d\n", static_cast<int>(id));
        break;
    }
}

// Collects the state of the manager, its files, storage and the scanner into one text. The scanner
// is asked first, so it can prepare its trace while the manager's own part is written; its files
// are added last.
std::string CRQManager::dumpContent() {
    CScannerController* c = controller_.get();
    if (c && c->connected()) {
        platform::debugOutput("Dump: +Sending M_DUMPTRACE to scanner...\n");
        c->sendDumpTrace();
        platform::debugOutput("Dump: -Sent M_DUMPTRACE to scanner.\n");
    }
    std::string out = "\r\n\r\n>>>>>>>>>>>>>>>>>> DeridezOdarud Manager Content <<<<<<<<<<<<<<<<<<<<<\r\n\r\n";
    // Copies of what the lock guards, so the slow file reading below runs without managerLock_ and
    // does not hold up methods and events.
    std::vector<uint8_t> readyBlock;
    bool readySeen = false;
    std::string appFiles[3], snippetIni;
    {
        std::lock_guard<std::recursive_mutex> guard(managerLock_);
        out += format("Version: %02.2d.%02.2d.%02.2d  Build %d\r\n", 9, 3, 3, 1);
        out += format("Application state: %s\r\n", stateName(appState_));
        out += format("Maximum DeridezOdarud supported: %d\r\n", numScanners_);
        out += "DeridezOdarud Manager operation mode: Dedicated Mode\r\n";
        out += powerUpIssued_ ? "The Application has issued a Power Up method\r\n"
                              : "The Application has NOT issued PowerUp method\r\n";
        out += readyIssued_ ? "The Application has issued a ReadyToProcess method\r\n"
                            : "The Application has NOT issued ReadyToProcess method\r\n";
        out += startFlowIssued_ ? "The Application has issued a StartFlow method\r\n"
                                : "The Application has NOT issued StartFlow method\r\n";
        out += stopFlowIssued_ ? "The Application has issued StopFlow method\r\n"
                               : "The Application has NOT issued StopFlow method\r\n";
        out += format("IpAddressBase: %s\r\n", managerAddress().c_str());
        out += format("BaseNetworkPortNumber: %d\r\n", config_.basePort);
        out += format("bHeartbeatEnabled=%d   Heartbeat Interval: %d\r\n", heartbeatEnabled_ ? 1 : 0,
                      static_cast<int>(heartbeatInterval_));
        // The second of the pair is the block in the scanner's form, with the storage and speed
        // changes already in it.
        if (auto it = saved_.find(zqlink::M_READYTOPROCESS); it != saved_.end()) readyBlock = it->second.second;
        readySeen = readySeen_;
        for (int i = 0; i < 3; ++i) appFiles[i] = applicationFiles_[i];
        snippetIni = snippetIniPath_;
    }
    // A file that cannot be read still leaves its heading and path in the dump, which shows where
    // it was looked for.
    auto file = [&](const std::string& heading, const std::string& path) {
        out += heading + path + "\r\n";
        std::string content;
        if (readWholeFile(platform::resolvePath(path), content)) out += content;
    };
    file("\r\n\r\n********************Latest Events file***********************\r\n",
         writeRoot_ + "\\Quindle\\LATESTEVENTS.INI");
    file("\r\n\r\n*********************Configuration file***********************\r\n",
         writeRoot_ + "\\Quindle\\HVE\\QUINDLECFG.INI");
    file("\r\n\r\n***************Manager Configuration file*********************\r\n",
         writeRoot_ + "\\Config\\DeridezOdarudManager.ini");
    file("\r\n\r\n******************IP Configuration file***********************\r\n", writeRoot_ + "\\HVE\\IpConfig.ini");
    out += "\r\n\r\n******************IP Allocation Table***********************\r\n";
    out += "Next static or manual allocation request will scan entries starting at 0\r\n\r\n";
    out += "     IP Address       Serial #    Reserved  Used  Disconnected  Disconnect Time\r\n";
    // The paths of these files come with M_READYTOPROCESS, so before the first one there is
    // nothing to list.
    if (readySeen) {
        file("\r\n\r\n*****************Reader Configuration file********************\r\n", appFiles[0]);
        file("\r\n\r\n*****************Endorser Configuration file******************\r\n", appFiles[1]);
        file("\r\n\r\n******************Image Configuration file*********************\r\n", appFiles[2]);
        if (!snippetIni.empty())
            file("\r\n\r\n****************Snippet Configuration file*********************\r\n", snippetIni);
    }
    if (storage_) out += storage_->dumpContent(false);
    out += "\r\n\r\n*********************Resulting Internal Configuration***********************\r\n";
    if (!readyBlock.empty()) {
        // The block as the scanner receives it, sixteen bytes a line.
        for (size_t at = 0; at < readyBlock.size(); at += 16) {
            // The offset is decimal and the bytes are hexadecimal: the second line starts with
            // 00016.
            out += format("%05zu:", at);
            for (size_t i = at; i < std::min(readyBlock.size(), at + 16); ++i) out += format(" %02x", readyBlock[i]);
            out += "\r\n";
        }
    }
    if (c) out += c->dumpContent();
    platform::debugOutput("Dump: Waiting for scanners to respond to DUMP command...\n");
    // Bounded, and ends on shutdown.
    for (uint32_t waited = 0; c && c->connected() && !c->dumpAnswered() && keepListening_ &&
                              waited < kDumpAnswerRounds * kDumpAnswerRoundMs;
         waited += kDumpAnswerSliceMs)
        platform::sleepMs(kDumpAnswerSliceMs);
    platform::debugOutput("Dump: Finished waiting for scanners to respond to DUMP command.\n");
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> guard(dumpFilesLock_);
        // The swap empties the list under its lock, so the next dump does not repeat these files,
        // and reading them needs no lock.
        files.swap(dumpFiles_);
    }
    for (const std::string& f : files) {
        std::string content;
        // Unlike the files above, one that cannot be read leaves no trace here, not even its name.
        if (readWholeFile(f, content)) out += "\r\n\r\n" + f + "\r\n" + content;
    }
    return out;
}

}  // namespace kvomgr
