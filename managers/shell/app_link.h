// The manager's end of the application link objects: it creates the link
// block "ZQMEMORY" with its two rings, the status block "TRKSTATUSMEMORY" and
// the events, writes events into the event ring, reads methods out of the
// method ring and keeps the live status bits.
//
// The link thread that drives the reader and the translation of internal
// events into application events sit on top of this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "interface/link/link_records.h"
#include "interface/link/link_ring.h"
#include "platform/kernel_objects.h"

namespace kvmgr {

enum class EventWriteResult {
    Written,
    Rejected,  // not an id the manager writes, or a record shorter than its size
    NotOpen,   // the link objects do not exist
    Shutdown,  // the shutdown event ended the wait for room
    Timeout,   // the ring stayed full for the whole bound
};

// A ring as it stood between two writes: its indices and every slot.
struct EventRingCopy {
    uint32_t write = 0;
    uint32_t read = 0;
    std::vector<uint8_t> slots;  // kRingSlots x the ring's slot size
};

class AppLinkObjects {
public:
    // shutdown (borrowed, may be null) ends a wait for room in the event ring;
    // it must outlive this object.
    explicit AppLinkObjects(const platform::Handle* shutdown = nullptr) : shutdown_(shutdown) {}
    AppLinkObjects(const AppLinkObjects&) = delete;
    AppLinkObjects& operator=(const AppLinkObjects&) = delete;
    ~AppLinkObjects() { close(); }

    // Creates and maps every object of the link, writes the status record and
    // the manager's process id; the status record names deviceType. False,
    // with nothing left open, when any fails.
    bool create(uint32_t deviceType = zqlink::kUsbManagerDeviceType);
    void close();
    bool isOpen() const { return block_ != nullptr; }

    zqlink::ZqLinkBlock* block() const { return block_; }
    zqlink::ZqStatusRecord* status() const { return status_; }

    // "ZQTRACKOUT": set by the library after it wrote a method.
    const platform::Handle& methodEvent() const { return trackOut_; }
    // "ZQTRACKIN": set here after every event written.
    const platform::Handle& eventEvent() const { return trackIn_; }
    // Set when the application went away; the controller's state handlers wait on it.
    const platform::Handle& appGoneEvent() const { return appGone_; }

    // Writes one event record (id first) with the size the manager writes for
    // its id, then sets "ZQTRACKIN". While the ring is full looks again every
    // millisecond until the library makes room, the shutdown event is set or
    // maxWaitMs has passed (platform::kInfinite: no bound of its own).
    // length is how many bytes record holds; it must cover the id's size.
    EventWriteResult writeEvent(const void* record, size_t length,
                                uint32_t maxWaitMs = platform::kInfinite);

    // Takes the next method: copies the id's record size (the id alone for an
    // id outside the table; at most capacity) and releases its slot. taken is
    // false while the ring is empty.
    zqlink::RingRead readMethod(void* out, size_t capacity);

    // Copies the event ring for a report, never while an event is being
    // written into a slot. False when the link is closed or a writer kept the
    // ring for waitMs (a writer keeps it while it waits for room).
    bool copyEventRing(EventRingCopy& out, uint32_t waitMs) const;
    // Copies the method ring for a report while the library writes no method
    // (the shared method ring lock); false when the link is closed or the
    // library kept the lock for waitMs.
    bool copyMethodRing(EventRingCopy& out, uint32_t waitMs) const;

    // The live status bits (LinkStatusFlags), under the status lock.
    void setStatusFlag(uint32_t flag, bool on);
    uint32_t statusFlags() const;

private:
    const platform::Handle* shutdown_;

    platform::Handle linkMapping_;
    platform::Handle statusMapping_;
    platform::Handle trackOut_;
    platform::Handle trackIn_;
    platform::Handle appGone_;
    platform::Handle methodRingLock_;
    platform::MappedView linkView_;
    platform::MappedView statusView_;
    zqlink::ZqLinkBlock* block_ = nullptr;
    zqlink::ZqStatusRecord* status_ = nullptr;

    mutable std::mutex linkLock_;  // one event producer at a time; no report reads a slot being written
    mutable std::mutex statusLock_;
};

}  // namespace kvmgr
