// Prandek's end of the application link: opens the link objects that the
// device manager created, creates the properties block through which the
// manager learns the application's folders, maps the image rings, runs the
// event thread "GetAppMsg", takes events out of the event ring, checks every
// method against the client state machine and writes it into the method
// ring, and keeps the library's own trace file "ZQOcx.txt".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "interface/link/client_states.h"
#include "interface/link/image_slots.h"
#include "interface/link/link_ring.h"
#include "interface/link/link_records.h"
#include "platform/critical_section.h"
#include "platform/kernel_objects.h"

class ThreadManager;

// Result of sending a method, cleared before each send.
struct MethodSendResult {
    static constexpr size_t kTextSize = 300;

    int32_t checkResult = 0;  // 0 illegal, 1 legal without a state change, 2 legal with one
    int32_t trackState = -1;  // new track state code, -1 for none
    char stateName[kTextSize] = {};
    char methodName[kTextSize] = {};
    char message[kTextSize] = {};
    char stateNameAgain[kTextSize] = {};
    char exceptionText[kTextSize] = {};
    bool notSent = false;  // the link was not usable (or the ring stayed full)
};

// The client state machine: legality of each method in each client state,
// the state each event moves to, and the two document counters. One lock
// covers the check and every change it makes.
class ClientStateMachine {
public:
    static constexpr int kIllegal = 0;
    static constexpr int kLegal = 1;
    static constexpr int kLegalMoved = 2;

    // Checks methodId against the current state; message receives the refusal
    // text (at most messageSize - 1 characters). trackState gets the new
    // state's code or -1.
    int CheckMethod(int methodId, char* message, size_t messageSize, int32_t* trackState);
    // Moves the state for an event id; 1 no change, 2 moved.
    int StateForEvent(int eventId, int32_t* trackState);

    uint32_t State() const;
    // Stores a new state and gives its track code; EXCEPTION and EXCEPTION
    // COMPLETE leave the stored state as it is.
    int32_t SetState(uint32_t state);
    void Reset();  // POWERED OFF, counters 0

    uint32_t ReadCompletePending() const;
    uint32_t AcceptedPending() const;

    // Receives the track code of every move, under the machine's lock, so
    // that the published code always follows the moves in their order.
    void SetTrackStateSink(std::function<void(int32_t)> sink);

private:
    int32_t setStateLocked(uint32_t state);
    int resultForNewState(uint32_t newState, int32_t* trackState);

    mutable std::mutex lock_;
    uint32_t state_ = zqlink::kClientPoweredOff;
    uint32_t readCompletePending_ = 0;
    uint32_t acceptedPending_ = 0;
    std::function<void(int32_t)> sink_;
};

// Writes "ZQOcx.txt" under "<trace base>\Traces\": one line per call, renamed
// to "ZQOcxOld.txt" past 1,000,000 bytes. One writer at a time, rotation
// included.
class ClientTrace {
public:
    void SetBase(const std::string& traceBase);
    const std::string& Base() const { return base_; }
    // Whether the file can be opened for appending; remembered as the
    // "trace allowed" flag.
    bool TestAccess();
    void SetAllowed(bool allowed) { allowed_.store(allowed, std::memory_order_relaxed); }
    // Read without the lock by every thread that traces.
    bool Allowed() const { return allowed_.load(std::memory_order_relaxed); }
    void Trace(const char* text);
    std::string FilePath() const;
    std::string OldFilePath() const;

private:
    std::mutex lock_;
    std::string base_;  // empty: no trace
    std::atomic<bool> allowed_{false};
    uint32_t lastMillisecond_ = 0;
    uint32_t linesInMillisecond_ = 0;
};

class CTRKCOMMS {
public:
    static constexpr size_t kEventBufferSize = zqlink::kEventSlotSize;
    static constexpr size_t kImageRingCount = 8;

    CTRKCOMMS();
    ~CTRKCOMMS();
    CTRKCOMMS(const CTRKCOMMS&) = delete;
    CTRKCOMMS& operator=(const CTRKCOMMS&) = delete;

    // The thread registry whose shutdown event ends the event thread and any
    // wait for room in the method ring; borrowed from the open sequence,
    // which outlives the link.
    void SetThreadManager(ThreadManager* threadManager) { threadManager_ = threadManager; }
    // What the event thread runs when the manager signals an event.
    void SetDispatcher(std::function<void()> dispatcher) { dispatcher_ = std::move(dispatcher); }
    // The write folder of the open; the configuration and trace base of
    // device types 7 and 8.
    void SetOpenWriteFolder(const std::string& folder) { openWriteFolder_ = folder; }

    // 1 connected, 0 failed (properties block or its event could not be made,
    // or its lock stayed busy).
    int ConnectToTrack();
    void DisconnectFromTrack();
    void ConnectToOIM();
    void DisconnectFromOIM();
    bool ConnectToSML();

    // 1: an event was copied into the event buffer; 0: the ring was empty.
    int getNextEvent();
    bool EventRingEmpty() const;
    const uint8_t* EventBuffer() const { return eventBuffer_.data(); }

    void sendMethodToTrk(MethodSendResult* result, const void* block, size_t byteCount);
    void sendMethodToTrkWDataExt(MethodSendResult* result, void* block, int methodId);

    ClientStateMachine& States() { return states_; }
    ClientTrace& TraceFile() { return trace_; }
    void Trace(const char* text) { trace_.Trace(text); }
    void TraceF(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Views; null while not mapped.
    zqlink::ZqLinkBlock* LinkView() const;
    const zqlink::ZqStatusRecord* StatusView() const;
    zqlink::PrandekPropertiesBlock* PropertiesView() const;
    bool LinkUsable() const { return managerProcess_.valid(); }
    uint32_t DeviceType() const { return deviceType_; }

    // Owner process id of the device in the link; -1 when the link is not mapped.
    int64_t OwnerProcessId() const;
    int64_t ManagerProcessId() const;
    void SetOwnerProcessId(uint32_t pid);
    void WriteApplicationPath();

    // Runs fn with the properties block while holding its lock event; false
    // when there is no block or the lock stayed busy (nothing is forced).
    bool WithPropertiesLocked(const std::function<void(zqlink::PrandekPropertiesBlock&)>& fn);

    // Address of an image inside the library's view of its ring, or null.
    const uint8_t* ImageAddress(zqlink::ImageTypeNumbers type, uint32_t slot) const;
    // The same for an image of *size bytes as an event record names it: the
    // slot must lie in the slot table, the size becomes the smaller of the
    // record's and the table's, and the image must lie wholly inside the
    // view. Otherwise null with *size 0: the manager's numbers are never
    // trusted to address memory.
    const uint8_t* ImageAddress(zqlink::ImageTypeNumbers type, uint32_t slot, uint32_t* size) const;

    const std::string& ConfigurationBase() const { return configurationBase_; }

private:
    uint32_t runEventThread();
    bool waitForMethodRoom(zqlink::LinkRing& ring);

    ThreadManager* threadManager_ = nullptr;
    std::function<void()> dispatcher_;
    std::string openWriteFolder_;

    platform::Handle statusMapping_;
    platform::MappedView statusView_;
    zqlink::ZqStatusRecord substituteStatus_{};

    platform::Handle linkMapping_;
    platform::MappedView linkView_;
    platform::Handle trackOut_;
    platform::Handle trackIn_;
    platform::Handle managerProcess_;

    std::array<uint8_t, kEventBufferSize> eventBuffer_{};

    platform::Handle propertiesMapping_;
    platform::MappedView propertiesView_;
    platform::Handle propertiesNotBusy_;

    platform::Handle smlOut_;
    platform::Handle smlIn_;
    platform::Handle smlMapping_;
    platform::MappedView smlView_;

    std::array<platform::Handle, kImageRingCount> ringMappings_;
    std::array<platform::MappedView, kImageRingCount> ringViews_;
    platform::Handle slotTableMapping_;
    platform::MappedView slotTableView_;

    uint32_t deviceType_ = 0;
    platform::CriticalSection methodLock_;
    platform::Handle methodRingLock_;  // the link's method ring lock, under methodLock_
    platform::Handle eventThread_;

    ClientStateMachine states_;
    ClientTrace trace_;
    std::string configurationBase_;
};
