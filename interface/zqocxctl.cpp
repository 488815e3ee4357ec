/*
 * Carries the application's end of the device link from construction to teardown. A method block
 * goes out through comms_, and its result passes through HandleSendResult, which turns a refusal
 * or a lost link into a last-error code and a callback. Events run the other way: ProcessEvents
 * takes one from the ring, moves the client state and hands the record to HandleEvent. The power
 * methods go on only if the owner process id in the link is that of this process.
 */
#include "interface/zqocxctl.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "interface/callbacks.h"
#include "interface/common/thread_manager.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/prandek_state.h"
#include "interface/properties/last_error.h"
#include "platform/process.h"
#include "platform/threads.h"

using zq::PropertyId;
using namespace zqlink;

namespace {

constexpr const char* kBannerRule = "********************************";
constexpr const char* kSourceName = "zqocxctl";

// Bit 0 of pupOptions asks for a higher priority of the powering-up thread.
constexpr int32_t kPowerUpRaisePriority = 0x1;

// The code ZQGetLastError gives after a method that the client state (or the
// device's owner) refused.
constexpr int32_t kMethodRefusedError = ZQ_RESULT_BAD_ARGUMENT;
constexpr const char* kNotOwnerMessage = "%s method illegal: the device is owned by another process";

std::array<uint16_t, zq::kStartVersionWords> versionWords(const ZqStatusRecord* status) {
    return {status->versionMajor, status->versionMinor, status->versionPatch, status->versionBuild};
}

// For trace lines only: keeps the low 32 bits to fit %X, so 0x7F0012345678 shows as 0x12345678 and
// a null link as 0.
unsigned low32(const void* address) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)); }

}  // namespace

// The dispatcher is set before ConnectToTrack, because events can arrive once the link is up and
// are drained through it. ResetProperties comes after connecting, since it takes the version words
// from the status view.
CZqocxCtrl::CZqocxCtrl(ThreadManager* threadManager, const std::string& writeFolder) {
    comms_.SetThreadManager(threadManager);
    comms_.SetOpenWriteFolder(writeFolder);
    comms_.SetDispatcher([this] { ProcessEvents(); });
    comms_.ConnectToTrack();
    TraceBanner("Constructor");
    freeze_ = false;
    ResetProperties();
    if (PrandekPropertiesBlock* block = comms_.PropertiesView())
        properties_.attachPaths(block->configPath, block->writePath, block->imageStoragePath);
    // This hands over the address of the flags, not their value, which is why the destructor must
    // take it back before the link goes.
    properties_.attachTrackStatus(&comms_.StatusView()->flags);
    comms_.States().SetTrackStateSink([this](int32_t code) { ApplyTrackState(code); });
}

// The sink goes first, so that no state code is written into the properties from here on. The
// status and path pointers are dropped before DisconnectFromTrack ends the link they point into.
// Tracing stays allowed until both disconnects are done.
CZqocxCtrl::~CZqocxCtrl() {
    comms_.States().SetTrackStateSink({});
    ClearImageProperties();
    properties_.attachTrackStatus(nullptr);
    properties_.detachPaths();
    comms_.DisconnectFromTrack();
    comms_.DisconnectFromOIM();
    comms_.TraceFile().SetAllowed(false);
}

void CZqocxCtrl::OnFreezeEvents(bool freeze) {
    comms_.TraceF("CTRKCOMMS::OnFreezeEvents bFreeze=%d", freeze ? 1 : 0);
    // ProcessEvents tests the flag before each event, so an event already being handled runs to
    // its end and the rest wait in the ring. Clearing the flag drains nothing by itself.
    freeze_ = freeze;
}

void CZqocxCtrl::ResetProperties() {
    properties_.reset(versionWords(comms_.StatusView()));
    // These values live outside the property store and are shared with the event thread, hence the
    // separate clearing under their lock.
    WithMtr([](MtrValues& mtr) {
        mtr.commandText.clear();
        mtr.responseText.clear();
        mtr.binaryLength = 0;
    });
}

void CZqocxCtrl::TraceBanner(const char* tag) {
    ClientTrace& trace = comms_.TraceFile();
    if (trace.TestAccess()) trace.Trace("Trace access allowed");
    comms_.Trace(kBannerRule);
    comms_.Trace(tag);
    comms_.TraceF("CZqocxCtrl::Constructor compile=%s mtime=%s", __DATE__, __TIME__);
    comms_.Trace(kBannerRule);
    comms_.TraceF("CZqocxCtrl::%s for %s curAppPId=0x%X pTrkMem=0x%X memAppPId=0x%X memTrkPId=0x%X", tag,
                  kSourceName, platform::currentProcessId(), low32(comms_.LinkView()),
                  static_cast<unsigned>(comms_.OwnerProcessId()), static_cast<unsigned>(comms_.ManagerProcessId()));
}

void CZqocxCtrl::ApplyTrackState(int32_t trackState) {
    if (trackState > 0) properties_.setLong(PropertyId::tTrackState, trackState);
}

bool CZqocxCtrl::HandleSendResult(const MethodSendResult& result) {
    if (result.checkResult == ClientStateMachine::kIllegal) {
        comms_.TraceF("StateExceptionEvent: State=%s Method=%s: %s", result.stateName, result.methodName,
                      result.message);
        // The code is set before the callback, so that an application asking for the last error
        // inside it finds this one.
        zq::zqSetLastError(kMethodRefusedError);
        prandek::FireStateException(result.stateName, result.methodName, result.message);
        return false;
    }
    // Not refused, yet not written: the link is taken as lost, and not just this one method as
    // failed.
    if (result.notSent) {
        zq::zqSetLastError(ZQ_RESULT_NOT_OPEN);
        MachineDead();
        return false;
    }
    // The track state was published with the move, under the state machine's lock.
    return true;
}

bool CZqocxCtrl::SendMethod(int methodId) {
    MethodIdOnly block{};
    block.id = static_cast<uint32_t>(methodId);
    MethodSendResult result;
    comms_.sendMethodToTrk(&result, &block, sizeof block);
    return HandleSendResult(result);
}

// No size goes with the block, so it must have the layout that belongs to methodId.
bool CZqocxCtrl::SendMethodWData(void* block, int methodId) {
    MethodSendResult result;
    comms_.sendMethodToTrkWDataExt(&result, block, methodId);
    return HandleSendResult(result);
}

void CZqocxCtrl::RefuseNotOwner(int methodId) {
    const std::string state(clientStateName(comms_.States().State()));
    const std::string method(methodName(methodId));
    char message[MethodSendResult::kTextSize];
    std::snprintf(message, sizeof message, kNotOwnerMessage, method.c_str());
    comms_.TraceF("StateExceptionEvent: State=%s Method=%s: %s", state.c_str(), method.c_str(), message);
    zq::zqSetLastError(kMethodRefusedError);
    prandek::FireStateException(state.c_str(), method.c_str(), message);
}

void CZqocxCtrl::MachineDead() {
    comms_.Trace("dead_machine");
    int32_t trackState = kTrackNoCode;
    comms_.States().StateForEvent(E_MACHINEDEAD, &trackState);
    // The state has moved and the owner is 0 before the callback runs, so a PowerUp made after it
    // finds the device unowned and can claim it.
    comms_.SetOwnerProcessId(0);
    prandek::FireMachineDead();
}

void CZqocxCtrl::PowerUp() {
    if (!comms_.LinkView()) {
        // The manager's link was missing at construction: try again.
        comms_.ConnectToTrack();
        TraceBanner("PowerUp");
        std::array<int32_t, zq::kStartVersionWords> words{};
        const auto version = versionWords(comms_.StatusView());
        for (size_t i = 0; i < words.size(); ++i) words[i] = version[i];
        properties_.setLongs(PropertyId::StartVersion, words.data(), static_cast<uint32_t>(words.size()));
    }

    const uint32_t pid = platform::currentProcessId();
    bool owner = false;
    bool becameOwner = false;
    if (comms_.LinkView()) {
        // Owner 0 means unowned. With pid 4120, an owner of 0 is replaced by 4120 and the power-up
        // goes on; an owner of 4120 goes on without writing the path again; an owner of 5000 stays
        // and ends in RefuseNotOwner.
        if (comms_.OwnerProcessId() == 0) {
            comms_.SetOwnerProcessId(pid);
            comms_.WriteApplicationPath();
            becameOwner = true;
        }
        owner = comms_.OwnerProcessId() == static_cast<int64_t>(pid);
    }
    const std::string path = becameOwner ? platform::currentProgramPath() : std::string("!! procIdTrk != 0 !!");
    comms_.TraceF("CZqocxCtrl::M_POWERUP for %s curPId=0x%X pTrkMem=0x%X memPId=0x%X", path.c_str(), pid,
                  low32(comms_.LinkView()), static_cast<unsigned>(comms_.OwnerProcessId()));
    if (!comms_.LinkView()) {
        // No link to the manager even after connecting again.
        zq::zqSetLastError(ZQ_RESULT_NOT_OPEN);
        MachineDead();
        return;
    }
    if (!owner) {
        // Another process owns the device: it stays the owner, and this one
        // learns of the refusal like any other.
        RefuseNotOwner(M_POWERUP);
        return;
    }

    // Done only once ownership is settled, and only for the calling thread.
    if (properties_.getLong(PropertyId::pupOptions) & kPowerUpRaisePriority)
        platform::setCurrentThreadPriority(platform::ThreadPriority::AboveNormal);

    MethodPowerUp block{};
    setText(block.sorterIdentifier, properties_.text(PropertyId::pupSorterIdentifier));
    setText(block.ipAddressBase, properties_.text(PropertyId::pupIpAddressBase));
    block.baseNetworkPortNumber = properties_.getLong(PropertyId::pupBaseNetworkPortNumber);
    SendMethodWData(&block, M_POWERUP);
}

void CZqocxCtrl::PowerDown() {
    const uint32_t pid = platform::currentProcessId();
    const int64_t owner = comms_.OwnerProcessId();
    comms_.TraceF("CZqocxCtrl::M_POWERDOWN curPId=0x%X pTrkMem=0x%X memPId=0x%X", pid, low32(comms_.LinkView()),
                  static_cast<unsigned>(owner < 0 ? 0 : owner));
    // A negative owner means there is no link. It is tested before the comparison with pid, which
    // would otherwise report a lost link as a refusal.
    if (owner < 0) {
        zq::zqSetLastError(ZQ_RESULT_NOT_OPEN);
        MachineDead();
        return;
    }
    if (owner != static_cast<int64_t>(pid)) {
        // A process that does not own the device cannot power it down; the
        // device and its owner carry on.
        RefuseNotOwner(M_POWERDOWN);
        return;
    }
    SendMethod(M_POWERDOWN);
}

void CZqocxCtrl::GoIdle() {
    MethodIdle block{};
    SendMethodWData(&block, M_IDLE);
}

void CZqocxCtrl::ClearTrack() {
    MethodClearTrack block{};
    block.sorterId = static_cast<uint32_t>(properties_.getLong(PropertyId::tSorterId));
    SendMethodWData(&block, M_CLEARTRACK);
}

int CZqocxCtrl::ProcessEvents() {
    // A call made while another is draining, for instance from a callback, returns at once and
    // leaves the events to the loop already running, so that they are handled one after another.
    if (dispatching_.exchange(true)) return 0;
    for (;;) {
        if (comms_.EventRingEmpty() || freeze_) break;
        if (!comms_.getNextEvent()) break;
        const uint8_t* record = comms_.EventBuffer();
        // The id is compared with kUnknownEventId cut to 16 bits, where a constant above 32767
        // would turn negative. A match restores the full constant, so later comparisons with it
        // hold.
        const int eventId = recordId(record) == static_cast<int16_t>(kUnknownEventId)
                                ? static_cast<int>(kUnknownEventId)
                                : recordId(record);
        int32_t trackState = kTrackNoCode;
        // The state moves before the event is handled, so callbacks see the state that follows the
        // event.
        comms_.States().StateForEvent(eventId, &trackState);
        HandleEvent(eventId, record);
    }
    dispatching_ = false;
    return 0;
}

void CZqocxCtrl::HandleUnknownEvent(int eventId) {
    comms_.TraceF("CZqocxCtrl::ProcessEvents Unknown=%d", eventId);
    // An unknown event is not skipped: it ends the session like a lost link, with the owner
    // cleared.
    MachineDead();
}
