// The manager's end of the application link (`COcxComms`): the link thread
// t_ocxComm that takes each method out of the method ring and hands it to the
// method handling, the watch over the application's process, the recovery
// that brings the scanner down when the application vanishes in the middle
// of work, the translation of the controller's internal events into
// application events, and the two live status bits.
//
// Events are written only while an application is attached (from its first
// method on). The wait for room in the event ring is bounded and ends on the
// link's shutdown: a full ring loses the event with a trace, it never hangs a
// controller thread that holds the manager lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "interface/link/link_records.h"
#include "managers/shell/app_link.h"
#include "managers/shell/application_settings.h"
#include "managers/shell/controller_interface.h"
#include "managers/shell/image_queue.h"
#include "managers/shell/hexwick_proxy.h"
#include "managers/shell/manager_threads.h"
#include "managers/shell/trace_facility.h"
#include "managers/shell/rq_event.h"
#include "platform/kernel_objects.h"

namespace kvmgr {

class TraceDumpSink;
class WCTrace;

// How long an event waits for room in a full event ring before it is lost.
inline constexpr uint32_t kEventRoomWaitMs = 5000;
// Recovery after a vanished application: pause between two looks at the link state.
inline constexpr uint32_t kRecoveryStepMs = 300;
inline constexpr uint32_t kRecoveryReadyingPollMs = 10;
// One supported scanner.
inline constexpr int kSupportedSorters = 1;
// The image ring that MTR mode uses, per product line.
inline constexpr uint32_t kMtrRingSlotSizeLine2 = 0x1E6000;
inline constexpr uint32_t kMtrRingSlotSize = 0xF3000;
inline constexpr uint32_t kMtrRingSlots = 2;
inline constexpr int32_t kProductLineLarge = 2;

// Link states (`AppLinkState`).
enum AppLinkStates : int {
    kLinkStarted = 1,
    kLinkIdle = 3,  // powered up or idle
    kLinkReady = 4,
    kLinkFlowing = 5,
    kLinkPoweredDown = 6,
};

// getMethodFromApp results.
inline constexpr int kMethodTaken = 1;
inline constexpr int kNoMethod = 0;
inline constexpr int kLinkShuttingDown = -1;
inline constexpr int kAppVanished = -2;

// Trace numbers of the link.
namespace ocxtrace {
inline constexpr int kEventsCreateFailed = 209;
inline constexpr int kMappingFailed = 210;
inline constexpr int kMethodDropped = 213;
inline constexpr int kAppProcessEnded = 22;
inline constexpr int kAppDestructorEvent = 23;
inline constexpr int kAppWatched = 24;
inline constexpr int kAppProcessInvalid = 25;
inline constexpr int kIllegalState = 201;
inline constexpr int kRecoveryStopFlow = 202;
inline constexpr int kRecoveryIdle = 203;
inline constexpr int kRecoveryPowerDown = 204;
inline constexpr int kRecoveryDone = 205;
inline constexpr int kRecoveryIdleAlready = 206;
inline constexpr int kEventRejected = 199;
inline constexpr int kEventNoApp = 200;
inline constexpr int kImageCopyFailed = 184;
inline constexpr int kImageEventWritten = 183;
}  // namespace ocxtrace

// One method as the link thread hands it on.
struct MethodRecord {
    int16_t id = 0;
    size_t length = 0;
    alignas(8) uint8_t bytes[zqlink::kMethodSlotSize] = {};
};

// Receives each handed-on method with the link thread's working copy.
using MethodHandler = std::function<void(ApplicationSettings& settings, const MethodRecord& method)>;

struct OcxCommsOptions {
    WCTrace* trace = nullptr;           // borrowed; null traces nothing
    ManagerThreads* threads = nullptr;  // borrowed; starts t_ocxComm
    // Borrowed: the manager's controller list (entry 0 is used).
    const std::vector<std::unique_ptr<ControllerInterface>>* controllers = nullptr;
    HexwickProxy* statistics = nullptr;  // borrowed, may be null
    MethodHandler rqManager;
    // OIMDOCTYPE of the application's image set-up file: when not 0 it is the
    // CAR document type of every M_PROCESSDOC.
    std::function<int32_t()> carDocType;
    uint32_t eventRoomWaitMs = kEventRoomWaitMs;
};

class COcxComms final : public ControllerHost {
public:
    explicit COcxComms(OcxCommsOptions options);
    COcxComms(const COcxComms&) = delete;
    COcxComms& operator=(const COcxComms&) = delete;
    ~COcxComms() override;

    // Creates the link objects and the image-ring owner and starts t_ocxComm
    // (when a registry was given). False, with nothing left open, on failure.
    bool init_ocxComms();
    // Sets the link's shutdown event: the link thread and any wait for room end.
    void requestShutdown();
    // Waits for t_ocxComm to end; false when it did not end within timeoutMs.
    bool waitStopped(uint32_t timeoutMs);
    // Closes every object of the link; the link thread must have ended.
    void shutdown_ocxComms();

    bool running() const { return bOCXCommRunning.load(); }

    // One turn of the link thread (see kMethodTaken and the other results).
    int getMethodFromApp(ApplicationSettings& settings, MethodRecord& method);
    // Brings the scanner down after the application vanished in an illegal state.
    void VanishedApplicationRecovery(ApplicationSettings& settings, MethodRecord& method);

    bool postEventToApp(const RqEvent& event, void* record, size_t length) override;
    bool writeEventToApp(const void* record, size_t bytes);
    void resetAppRings();

    int SetTrackStatusHopperEmpty(int on);
    int SetTrackStatusIdCardPresent(int idCardEntryEmpty);

    // The link's section of the diagnostic report: both rings, newest slot
    // first, and the two status bits.
    void dumpAppQueue(TraceDumpSink& sink) const;

    // The image events' switches from the application's set-up files.
    void setImageSwitches(bool jpegWithoutTiff, bool snippetsEarly);

    // State, for the method handling and the tests.
    int appLinkState() const { return AppLinkState.load(); }
    bool appConnected() const { return AppConnected.load(); }
    bool appGoingIdle() const { return bAppGoingIdle.load(); }
    bool readying() const { return bReadying.load(); }
    bool readCompletePending(int sorter) const { return ReadCompletePending[sorter].load(); }
    AppLinkObjects& link() { return link_; }
    COIMSharedQueue* images() { return images_.get(); }
    const platform::Handle& linkShutdownEvent() const { return linkShutdownEvent_; }

private:
    uint32_t t_ocxComm();
    int readMethod(ApplicationSettings& settings, MethodRecord& method);
    int applicationWatchEnding(bool processEnded);
    void attachApplication();
    void watchApplication();
    void handOn(ApplicationSettings& settings, MethodRecord& method, int16_t id);
    bool postImageEvent(const RqEvent& event, uint8_t* out);
    void releaseImages(const RqEvent& event, uint16_t docId);
    ControllerInterface* controller(int n) const;
    void trace(int id, uint32_t d1 = 0, uint32_t d2 = 0, uint32_t d3 = 0) const;
    void traceText(const char* text) const;

    OcxCommsOptions options_;
    platform::Handle linkShutdownEvent_;
    AppLinkObjects link_;
    std::unique_ptr<COIMSharedQueue> images_;
    TrackedThread thread_;

    platform::Handle appProcessHandle_;
    platform::Handle destructorEvent_;
    int16_t lastMethodId_ = 0;

    std::atomic<bool> AppConnected{false};
    std::atomic<bool> bAppGoingIdle{false};
    std::atomic<bool> bReadying{false};
    std::atomic<int> AppLinkState{kLinkStarted};
    std::array<std::atomic<bool>, kSupportedSorters> ReadCompletePending{};
    std::atomic<bool> bOCXCommRunning{false};
    std::atomic<bool> jpegWithoutTiff_{false};
    std::atomic<bool> snippetsEarly_{false};

    std::recursive_mutex appLinkLock_;  // events and recovery
};

}  // namespace kvmgr
