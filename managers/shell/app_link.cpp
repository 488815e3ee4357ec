#include "managers/shell/app_link.h"

#include <cstring>

#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"
#include "platform/threads.h"
#include "platform/timing.h"

namespace kvmgr {

using namespace zqlink;

bool AppLinkObjects::create(uint32_t deviceType) {
    close();
    linkMapping_ = platform::createFileMapping(kZqMemorySize, kZqMemoryName);
    statusMapping_ = platform::createFileMapping(kTrkStatusMemorySize, kTrkStatusMemoryName);
    trackOut_ = platform::createEvent(false, false, kZqTrackOutName);
    trackIn_ = platform::createEvent(false, false, kZqTrackInName);
    appGone_ = platform::createEvent(false, false, kAppProcessTrackCtrlStateMachineName);
    methodRingLock_ = platform::createMutex(false, kZqMethodRingLockName);
    if (!linkMapping_ || !statusMapping_ || !trackOut_ || !trackIn_ || !appGone_ || !methodRingLock_) {
        close();
        return false;
    }
    linkView_ = platform::MappedView::map(linkMapping_, 0, kZqMemorySize);
    statusView_ = platform::MappedView::map(statusMapping_, 0, kTrkStatusMemorySize);
    if (!linkView_ || !statusView_) {
        close();
        return false;
    }
    status_ = static_cast<ZqStatusRecord*>(statusView_.data());
    ZqStatusRecord record = usbManagerStatusRecord();
    record.deviceType = deviceType;
    std::memcpy(status_, &record, sizeof record);

    block_ = static_cast<ZqLinkBlock*>(linkView_.data());
    const uint32_t pid = platform::currentProcessId();
    std::memcpy(reinterpret_cast<uint8_t*>(block_) + offsetof(ZqLinkBlock, managerProcessId), &pid,
                sizeof pid);
    return true;
}

void AppLinkObjects::close() {
    std::scoped_lock guard(linkLock_, statusLock_);
    block_ = nullptr;
    status_ = nullptr;
    linkView_.unmap();
    statusView_.unmap();
    linkMapping_.close();
    statusMapping_.close();
    trackOut_.close();
    trackIn_.close();
    appGone_.close();
    methodRingLock_.close();
}

EventWriteResult AppLinkObjects::writeEvent(const void* record, size_t length, uint32_t maxWaitMs) {
    if (!record || length < kIdOnlyRecordSize) return EventWriteResult::Rejected;
    const int16_t id = recordId(record);
    const size_t size = eventWriteSize(id);
    if (size == 0 || length < size) return EventWriteResult::Rejected;

    std::lock_guard<std::mutex> guard(linkLock_);
    if (!block_) return EventWriteResult::NotOpen;
    LinkRing ring = LinkRing::events(block_);
    // The lock is kept while waiting for room, so that events leave in the
    // order in which they were posted.
    const uint32_t started = platform::tickCount();
    while (!ring.tryWrite(record, size)) {
        if (maxWaitMs != platform::kInfinite && platform::tickCount() - started >= maxWaitMs)
            return EventWriteResult::Timeout;
        if (shutdown_ && shutdown_->valid()) {
            if (platform::waitOne(*shutdown_, kEventRingFullPollMs) == platform::kWaitObject0)
                return EventWriteResult::Shutdown;
        } else {
            platform::sleepMs(kEventRingFullPollMs);
        }
    }
    platform::setEvent(trackIn_);
    return EventWriteResult::Written;
}

bool AppLinkObjects::copyEventRing(EventRingCopy& out, uint32_t waitMs) const {
    std::unique_lock<std::mutex> guard(linkLock_, std::defer_lock);
    const uint32_t started = platform::tickCount();
    while (!guard.try_lock()) {
        if (platform::tickCount() - started >= waitMs) return false;
        platform::sleepMs(kEventRingFullPollMs);
    }
    if (!block_) return false;
    const LinkRing ring = LinkRing::events(block_);
    out.write = ring.writeIndex();
    out.read = ring.readIndex();
    const uint8_t* first = &block_->eventSlots[0][0];
    out.slots.assign(first, first + sizeof block_->eventSlots);
    return true;
}

bool AppLinkObjects::copyMethodRing(EventRingCopy& out, uint32_t waitMs) const {
    // The link stays mapped while the copy is made; an event writer may keep
    // the link lock while it waits for room, so that wait is bounded too.
    std::unique_lock<std::mutex> guard(linkLock_, std::defer_lock);
    const uint32_t started = platform::tickCount();
    while (!guard.try_lock()) {
        if (platform::tickCount() - started >= waitMs) return false;
        platform::sleepMs(kEventRingFullPollMs);
    }
    if (!block_ || !methodRingLock_) return false;
    const uint32_t r = platform::waitOne(methodRingLock_, waitMs);
    if (r != platform::kWaitObject0 && r != platform::kWaitAbandoned0) return false;
    const LinkRing ring = LinkRing::methods(block_);
    out.write = ring.writeIndex();
    out.read = ring.readIndex();
    const uint8_t* first = &block_->methodSlots[0][0];
    out.slots.assign(first, first + sizeof block_->methodSlots);
    platform::releaseMutex(methodRingLock_);
    return true;
}

RingRead AppLinkObjects::readMethod(void* out, size_t capacity) {
    if (!block_ || !out) return {};
    LinkRing ring = LinkRing::methods(block_);
    return ring.tryRead(out, capacity, [](int16_t id) {
        const uint16_t size = methodRecordSize(id);
        return size == 0 ? kIdOnlyRecordSize : size;
    });
}

void AppLinkObjects::setStatusFlag(uint32_t flag, bool on) {
    std::lock_guard<std::mutex> guard(statusLock_);
    if (!status_) return;
    const uint32_t flags = loadStatusFlags(status_);
    storeStatusFlags(status_, on ? (flags | flag) : (flags & ~flag));
}

uint32_t AppLinkObjects::statusFlags() const {
    std::lock_guard<std::mutex> guard(statusLock_);
    return status_ ? loadStatusFlags(status_) : 0;
}

}  // namespace kvmgr
