// The named semaphores through which the manager's threads wake one another
// around the buffer queues. A producer publishes an item and then releases
// the queue's semaphore once, so the consumer takes exactly one item per wake.
// Names beginning "SEM1" wake a worker; names beginning "SEM2" tell the
// controller that a result is ready.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "managers/controller/buf_que_id.h"
#include "platform/kernel_objects.h"

namespace kvmgr {

class CBufQueMgr;

// In creation order; the event "EVTWAITOCRCOMPLETE" is created between
// Sem2DoubleDocResultAvail and Sem2OcrRawAvailForMocr.
enum class InterThreadSem : uint8_t {
    Sem1TrackCommandAvail,
    Sem2TrackResponseAvail,
    Sem2FrontRawImageAvail,
    Sem2RearRawImageAvail,
    Sem2RawMicrDblDocAvail,
    Sem2DeviceStatusAvail,
    Sem1FrontRawImageAvail,
    Sem2Front1Avail,
    Sem2Front2Avail,
    Sem2Front3Avail,
    Sem2Front1AltAvail,
    Sem2Front2AltAvail,
    Sem2FrontBmp1Avail,
    Sem2FrontBmp2Avail,
    Sem2OcrRawAvail,
    Sem1RearRawImageAvail,
    Sem2Rear1Avail,
    Sem2Rear2Avail,
    Sem2Rear1AltAvail,
    Sem2Rear2AltAvail,
    Sem2RearBmp1Avail,
    Sem1OcrRawAvail,
    Sem2OcrResultAvail,
    Sem1RawMicrDblDocAvail,
    Sem2DoubleDocRawAvail,
    Sem2MicrRawAvail,
    Sem1MicrRawAvail,
    Sem2MicrResultAvail,
    Sem1DoubleDocRawAvail,
    Sem2DoubleDocResultAvail,
    Sem2OcrRawAvailForMocr,
    Sem2MicrRawAvailForMocr,
};

inline constexpr int kInterThreadSemCount = 32;
inline constexpr int32_t kInterThreadSemInitialCount = 0;
// Most wake-ups outstanding on one semaphore: more than any queue holds.
inline constexpr int32_t kInterThreadSemMaximumCount = 30;

// Names, indexed by InterThreadSem.
inline constexpr std::array<std::string_view, kInterThreadSemCount> kInterThreadSemNames{
    "SEM1TRACKCOMMANDAVAIL",  "SEM2TRACKRESPONSEAVAIL",  "SEM2FRONTRAWIMAGEAVAIL",
    "SEM2REARRAWIMAGEAVAIL",  "SEM2RAWMICRDBLDOCAVAIL",  "SEM2DEVICESTATUSAVAIL",
    "SEM1FRONTRAWIMAGEAVAIL", "SEM2FRONT1AVAIL",         "SEM2FRONT2AVAIL",
    "SEM2FRONT3AVAIL",        "SEM2FRONT1ALTAVAIL",      "SEM2FRONT2ALTAVAIL",
    "SEM2FRONTBMP1AVAIL",     "SEM2FRONTBMP2AVAIL",      "SEM2OCRRAWAVAIL",
    "SEM1REARRAWIMAGEAVAIL",  "SEM2REAR1AVAIL",          "SEM2REAR2AVAIL",
    "SEM2REAR1ALTAVAIL",      "SEM2REAR2ALTAVAIL",       "SEM2REARBMP1AVAIL",
    "SEM1OCRRAWAVAIL",        "SEM2OCRRESULTAVAIL",      "SEM1RAWMICRDBLDOCAVAIL",
    "SEM2DOUBLEDOCRAWAVAIL",  "SEM2MICRRAWAVAIL",        "SEM1MICRRAWAVAIL",
    "SEM2MICRRESULTAVAIL",    "SEM1DOUBLEDOCRAWAVAIL",   "SEM2DOUBLEDOCRESULTAVAIL",
    "SEM2OCRRAWAVAILFORMOCR", "SEM2MICRRAWAVAILFORMOCR",
};

// Auto-reset, not signalled: set by the controller's read-complete states,
// awaited by the image thread.
inline constexpr std::string_view kWaitOcrCompleteEventName = "EVTWAITOCRCOMPLETE";
// Created after this many semaphores, before the last two.
inline constexpr int kWaitOcrCompleteEventPosition = 30;

inline constexpr std::string_view interThreadSemName(InterThreadSem sem) {
    return kInterThreadSemNames[static_cast<int>(sem)];
}

// Which semaphore announces an item of a queue.
struct QueueWakeRule {
    BufQueId queue;
    // Released once after each published item; none for a queue that is
    // polled by count or read when another queue's semaphore arrives.
    std::optional<InterThreadSem> wake;
    // Released instead while the magnetic line is read by OCR.
    std::optional<InterThreadSem> wakeForMocr;
    // Released by the consumer of wake to pass the item on to its worker
    // (the raw reader data goes through the controller first).
    std::optional<InterThreadSem> handOn;
};

inline constexpr std::array<QueueWakeRule, kBufQueIdCount> kQueueWakeRules{{
    {BufQueId::Endpoint0Out, InterThreadSem::Sem1TrackCommandAvail, {}, {}},
    {BufQueId::Endpoint0In, InterThreadSem::Sem2TrackResponseAvail, {}, {}},
    {BufQueId::FrontRaw, InterThreadSem::Sem1FrontRawImageAvail, {}, {}},
    {BufQueId::Front1, InterThreadSem::Sem2Front1Avail, {}, {}},
    {BufQueId::Front2, InterThreadSem::Sem2Front2Avail, {}, {}},
    {BufQueId::Front3, InterThreadSem::Sem2Front3Avail, {}, {}},
    {BufQueId::Front1Alt, InterThreadSem::Sem2Front1AltAvail, {}, {}},
    {BufQueId::RearRaw, InterThreadSem::Sem1RearRawImageAvail, {}, {}},
    {BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail, {}, {}},
    {BufQueId::Rear2, InterThreadSem::Sem2Rear2Avail, {}, {}},
    {BufQueId::Rear1Alt, InterThreadSem::Sem2Rear1AltAvail, {}, {}},
    {BufQueId::DoubleDocRaw, InterThreadSem::Sem1DoubleDocRawAvail, {}, {}},
    {BufQueId::DoubleDocResult, InterThreadSem::Sem2DoubleDocResultAvail, {}, {}},
    {BufQueId::MicrRaw,
     InterThreadSem::Sem1MicrRawAvail,
     InterThreadSem::Sem2MicrRawAvailForMocr,
     {}},
    {BufQueId::MicrResult, InterThreadSem::Sem2MicrResultAvail, {}, {}},
    {BufQueId::OcrRaw, InterThreadSem::Sem1OcrRawAvail, InterThreadSem::Sem2OcrRawAvailForMocr, {}},
    {BufQueId::OcrResult, InterThreadSem::Sem2OcrResultAvail, {}, {}},
    {BufQueId::Endorsement, {}, {}, {}},
    {BufQueId::ErrorQueue, InterThreadSem::Sem2DeviceStatusAvail, {}, {}},
    {BufQueId::Front2Alt, InterThreadSem::Sem2Front2AltAvail, {}, {}},
    {BufQueId::Rear2Alt, InterThreadSem::Sem2Rear2AltAvail, {}, {}},
    {BufQueId::FrontFlipRotate, {}, {}, {}},
    {BufQueId::MicrRawDetails, {}, {}, {}},
    {BufQueId::RearFlipRotate, {}, {}, {}},
    {BufQueId::MicrDblDocRaw,
     InterThreadSem::Sem2RawMicrDblDocAvail,
     {},
     InterThreadSem::Sem1RawMicrDblDocAvail},
    {BufQueId::FrontRawAlt, {}, {}, {}},
    {BufQueId::FrontBMP, InterThreadSem::Sem2FrontBmp1Avail, {}, {}},
    {BufQueId::FrontUvBMP, InterThreadSem::Sem2FrontBmp2Avail, {}, {}},
    {BufQueId::RearBMP, InterThreadSem::Sem2RearBmp1Avail, {}, {}},
}};

inline constexpr const QueueWakeRule& queueWakeRule(BufQueId id) {
    return kQueueWakeRules[static_cast<int>(id)];
}

// The 32 semaphores and the event, created at start-up and closed at
// shutdown. Threads use the handles directly; nobody opens them by name.
class InterThreadSemaphores {
public:
    InterThreadSemaphores() = default;
    ~InterThreadSemaphores() { close(); }
    InterThreadSemaphores(const InterThreadSemaphores&) = delete;
    InterThreadSemaphores& operator=(const InterThreadSemaphores&) = delete;

    // Creates all of them in their order; false when one could not be created
    // (the others are created regardless, as each wait also takes the
    // shutdown event and a missing object only fails its own waits).
    bool create();
    // Closes the semaphores in creation order and the event last.
    void close();

    const platform::Handle& get(InterThreadSem sem) const {
        return semaphores_[static_cast<int>(sem)];
    }
    const platform::Handle& waitOcrCompleteEvent() const { return waitOcrComplete_; }

    // Releases sem once; false when it is missing or already at its maximum.
    bool release(InterThreadSem sem) const;

private:
    std::array<platform::Handle, kInterThreadSemCount> semaphores_;
    platform::Handle waitOcrComplete_;
};

// What ends a wait besides its own object: the thread manager's shutdown
// event (manual-reset, so looking at it does not consume it) and/or a stop
// flag. Every blocking wait of the queue helpers takes one.
struct StopSignal {
    const platform::Handle* shutdownEvent = nullptr;
    const std::atomic<bool>* stopFlag = nullptr;

    bool stopRequested() const;
};

// Pace of a producer that finds its queue full or busy.
inline constexpr uint32_t kBufQueRetryIntervalMs = 1;

// Producer: openNewBufQue, retried every millisecond until it gives an item,
// the stop signal is raised, or maxWaitMs has passed (platform::kInfinite:
// until the stop signal only). Null unless an item was opened.
uint8_t* openNewBufQueWaiting(CBufQueMgr& queues, BufQueId id, const StopSignal& stop,
                              uint32_t maxWaitMs);

// Producer: closeNewBufQue, then one release of wake. False when either fails.
bool publishBufQue(CBufQueMgr& queues, BufQueId id, const platform::Handle& wake);

inline constexpr uint32_t kStopFlagPollMs = 10;

enum class WakeResult : uint8_t { Wake, Stop, Timeout, Failed };

// Consumer: waits for one wake of its semaphore, ending on the stop signal.
// The stop signal wins when both are raised. A stop flag is looked at every
// kStopFlagPollMs.
WakeResult waitForWake(const platform::Handle& wake, const StopSignal& stop, uint32_t timeoutMs);

}  // namespace kvmgr
