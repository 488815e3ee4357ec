// The network manager's end of the application link: the link objects
// (shared with the USB manager, naming device type 8), the seven image rings,
// the link thread that reads the application's methods and hands them to the
// method dispatch, the watch over the application's process, and the event
// writer that turns the core's internal events into application events.
//
// Events are written only while an application is connected (from its first
// method until its process ends). The wait for room in the event ring is
// bounded and ends on the link's stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "interface/link/link_records.h"
#include "managers/network/image_rings.h"
#include "managers/network/named_thread.h"
#include "managers/shell/app_link.h"
#include "platform/kernel_objects.h"

namespace kvomgr {

inline constexpr uint32_t kNetworkDeviceType = 8;
// The link thread is waited for in these rounds at shutdown, then without end
// (with a console text): no thread outlives the manager.
inline constexpr int kLinkStopRounds = 300;
inline constexpr uint32_t kLinkStopRoundMs = 10;
// How long an event waits for room in a full event ring before it is lost.
inline constexpr uint32_t kEventRoomWaitMs = 5000;

// Internal ids of the image events of one document.
inline constexpr int kInternalFrontImageEvent = 27;
inline constexpr int kInternalRearImageEvent = 28;
inline constexpr int kInternalProcessDocComplete = 13;
inline constexpr int kInternalProcessDocComplete2 = 44;

// Offsets in the 114-byte image record (E_DOCIMAGECOMPLETE's shape).
namespace imagerecord {
inline constexpr size_t kBytes = 114;
inline constexpr size_t kSorter = 4;
inline constexpr size_t kDocId = 8;
inline constexpr size_t kFront1Slot = 10, kFront1Length = 14;
inline constexpr size_t kRear1Slot = 18, kRear1Length = 22;
inline constexpr size_t kFront2Slot = 26, kFront2Length = 30;
inline constexpr size_t kRear2Slot = 34, kRear2Length = 38;
inline constexpr size_t kSnippetLength = 42, kSnippetSlot = 46;
inline constexpr size_t kSnippetValues = 58;  // eight 32-bit values
inline constexpr size_t kFrontColourSlot = 90, kFrontColourLength = 94;
inline constexpr size_t kRearColourSlot = 98, kRearColourLength = 102;
inline constexpr size_t kSnippetEventBytes = 46;
}  // namespace imagerecord

// One image event of the scanner controller: the record with image lengths
// in place of slots, and where the images lie (front block: front 1, front
// 2, snippet, front colour back to back; rear block: rear 1, rear 2, rear
// colour).
struct ImageEvent {
    uint8_t record[imagerecord::kBytes] = {};
    const uint8_t* frontBlock = nullptr;
    const uint8_t* rearBlock = nullptr;
    bool colour = false;  // the colour images of the document, not its grey ones
    // Keep the blocks alive while the event is written.
    std::shared_ptr<const void> frontKeep, rearKeep;
};

// Receives each method of the application: its record as the library wrote it.
using MethodDispatch = std::function<void(const uint8_t* record, size_t length)>;

class COcxComms {
public:
    // thread: the "ocxCommThread" descriptor; running: the link's running
    // indicator. Both borrowed.
    COcxComms(CThread& thread, std::atomic<bool>& running, MethodDispatch dispatch);
    COcxComms(const COcxComms&) = delete;
    COcxComms& operator=(const COcxComms&) = delete;
    ~COcxComms();

    // Creates the link objects, then the image rings (once per library
    // load; later starts only reset them), then starts the link thread.
    // False, with the link closed, when anything fails.
    bool init_ocxComms(bool startThread = true);
    // Stops the link thread, waits for it and closes the link objects. The
    // image rings stay.
    void shutdown_ocxComms();

    // The event writer (see the internal ids above). False when the event
    // was dropped.
    bool postEventToApp(const void* record, size_t length);
    bool postImageEvent(const ImageEvent& event);
    void setSnippetsEnabled(bool on) { snippets_ = on; }
    // Called on the link thread when the application's process ended
    // without closing, once the link has been reset.
    void setVanishedHandler(std::function<void()> handler) { vanished_ = std::move(handler); }

    bool appConnected() const { return appConnected_.load(); }
    // The application's first method (the link thread calls it; tests too).
    void applicationArrived();
    // The application went away: the link and every image ring start again.
    void applicationGone(bool processEnded);

    kvmgr::AppLinkObjects& link() { return link_; }
    ImageRings& rings() { return TheImageRings(); }

private:
    uint32_t t_ocxComm();
    bool readOneMethod();
    void watchApplication();
    bool write(const void* record, size_t length);

    CThread& thread_;
    std::atomic<bool>& running_;
    MethodDispatch dispatch_;
    std::function<void()> vanished_;
    platform::Handle stop_;
    kvmgr::AppLinkObjects link_;
    std::recursive_mutex writerLock_;  // the event writer and the rings
    std::atomic<bool> appConnected_{false};
    std::atomic<bool> snippets_{false};
    platform::Handle appProcess_;     // link thread only
    platform::Handle destructorEvent_;
    int16_t lastMethod_ = 0;
    uint32_t lastState_ = 6;  // POWEREDDOWN until the dispatch says otherwise
};

}  // namespace kvomgr
