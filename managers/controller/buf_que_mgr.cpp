/*
 * Owns the buffer queues and carries out the operations on them by id, tracing how each one ended.
 * A producer calls openNewBufQue, fills the item and calls closeNewBufQue; a consumer calls
 * openOldestBufQue, closeOldestBufQue and then freeOldestBufQue. A successful open keeps that end
 * of the queue locked until the matching close. owned_ holds the objects and table_ the atomic
 * pointers that lookups read, so a queue is entered in table_ after it is built and taken out
 * before it is destroyed. Load-time queues come from the constructor, per-flow ones from
 * setupImageQueues.
 */
#include "managers/controller/buf_que_mgr.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "managers/shell/wc_trace.h"

namespace kvmgr {

namespace {

// Longer lines are cut to 255 characters and the closing zero.
constexpr std::size_t kTraceLineBytes = 256;

// Does no range check, so ids from callers must pass isValidBufQueId() first, as lookup() does.
constexpr int index(BufQueId id) {
    return static_cast<int>(id);
}

const char* stageFailureText(FlowQueueStage stage) {
    switch (stage) {
        case FlowQueueStage::Front:
            return "CBufQueMgr: Error occurred during setupFrontImageQueues()";
        case FlowQueueStage::Rear:
            return "CBufQueMgr: Error occurred during setupRearImageQueues()";
        case FlowQueueStage::Ocr:
            return "CBufQueMgr: Error occurred during setupOcrQueues()";
        case FlowQueueStage::FlipRotate:
            return "CBufQueMgr: Error occurred during setupFlipRotateQueues()";
    }
    return "CBufQueMgr: Error occurred during setupImageQueues()";
}

constexpr const char* kImageUsageFailureText =
    "CBufQueMgr: Error occurred during setupImageUsage()";

}  // namespace

// All or nothing: a queue with a bufSize() of 0 counts as failed, and the first failure removes
// those already built and leaves before anything is entered in table_ or loadTimeBuilt_ is set.
CBufQueMgr::CBufQueMgr(BufQueMgrOptions options) : options_(options) {
    // Built in the fixed order; the details queue without id goes between
    // ErrorQueue and MicrRawDetails.
    bool ok = true;
    for (BufQueId id : kLoadTimeBuildOrder) {
        const BufQueInfo& info = kBufQueTable[index(id)];
        if (id == BufQueId::MicrRawDetails) {
            doubleDocRawDetails_ = std::make_unique<BufferQueueBase>(
                kDoubleDocRawDetailsItems, kDoubleDocRawDetailsItemBytes, options_.lockStorage);
            if (doubleDocRawDetails_->bufSize() == 0) {
                ok = false;
                break;
            }
        }
        owned_[index(id)] =
            std::make_unique<BufferQueueBase>(info.itemCount, info.itemSize, options_.lockStorage);
        if (owned_[index(id)]->bufSize() == 0) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        // Undo in reverse order of building.
        for (auto it = kLoadTimeBuildOrder.rbegin(); it != kLoadTimeBuildOrder.rend(); ++it) {
            // Resetting an entry that was never reached does nothing, so the loop can walk the
            // whole order wherever building stopped.
            owned_[index(*it)].reset();
            if (*it == BufQueId::MicrRawDetails) doubleDocRawDetails_.reset();
        }
        return;
    }
    // Entered only once all are built. The release store pairs with the acquire load in lookup(),
    // so a thread that sees the pointer also sees the finished queue.
    for (BufQueId id : kLoadTimeBuildOrder)
        table_[index(id)].store(owned_[index(id)].get(), std::memory_order_release);
    loadTimeBuilt_ = true;
}

CBufQueMgr::~CBufQueMgr() = default;

void CBufQueMgr::trace(const char* format, ...) const {
    WCTrace* t = trace_.load(std::memory_order_acquire);
    // Checked before formatting, so a missing or stopped trace costs almost nothing.
    if (t == nullptr || t->stopped()) return;
    char line[kTraceLineBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    t->TraceText(line, kBufQueTraceId);
}

// Works like trace() but files the line under kFreeTextTraceId; the per-flow set-up uses it for
// its failures.
void CBufQueMgr::traceFreeText(const char* format, ...) const {
    WCTrace* t = trace_.load(std::memory_order_acquire);
    if (t == nullptr || t->stopped()) return;
    char line[kTraceLineBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    t->TraceText(line, kFreeTextTraceId);
}

// Null means either an id outside the table or a queue that is not built at present. The pointer
// passes no ownership and, for a per-flow queue, ends with destroyImageQueues().
BufferQueueBase* CBufQueMgr::lookup(BufQueId id) const {
    if (!isValidBufQueId(id)) return nullptr;
    return table_[index(id)].load(std::memory_order_acquire);
}

BufferQueueBase* CBufQueMgr::queue(BufQueId id) const {
    return lookup(id);
}

BufferQueueBase* CBufQueMgr::queueFor(BufQueId id, const char* operation) const {
    BufferQueueBase* q = lookup(id);
    // The names are views of string literals, so data() ends in a zero and suits %s.
    if (q == nullptr) trace("%s %s failed - null pointer", bufQueName(id).data(), operation);
    return q;
}

// Gives back the item to fill with the tail still locked; the caller must then call
// closeNewBufQue(). After null no lock is held and there is nothing to close.
uint8_t* CBufQueMgr::openNewBufQue(BufQueId id) {
    const char* name = bufQueName(id).data();
    BufferQueueBase* q = queueFor(id, "openNewBufQue");
    if (q == nullptr) return nullptr;
    if (!q->lockTail()) {
        trace("%s openNewBufQue FAILED - cannot lock tail", name);
        return nullptr;
    }
    // Read before the item is opened, so the trace shows the depth without it.
    const int32_t previousDepth = q->depth();
    uint8_t* item = q->openNewItem();
    if (item == nullptr) {
        // The caller gets null and will not close, so the tail has to be released here or the next
        // producer could not lock it.
        q->tailunlock();
        // Once per episode: a producer retries every millisecond.
        if (!fullReported_[index(id)]) {
            trace("%s openNewBufQue FAILED - queue full", name);
            fullReported_[index(id)] = true;
        }
        return nullptr;
    }
    // Ends the episode, so the next time the queue fills up is traced again.
    fullReported_[index(id)] = false;
    trace("%s openNewBufQue complete - prev depth=%d", name, previousDepth);
    return item;
}

bool CBufQueMgr::closeNewBufQue(BufQueId id) {
    const char* name = bufQueName(id).data();
    BufferQueueBase* q = queueFor(id, "closeNewBufQue");
    if (q == nullptr) return false;
    if (!q->tailunlock()) {
        trace("%s closeNewBufQue FAILED - cannot unlock tail", name);
        return false;
    }
    trace("%s closeNewBufQue complete - depth=%d", name, q->depth());
    return true;
}

// Gives back the oldest item with the head locked until closeOldestBufQue(). An empty queue
// releases the head again and, unlike a full one, is traced at every try.
uint8_t* CBufQueMgr::openOldestBufQue(BufQueId id) {
    const char* name = bufQueName(id).data();
    BufferQueueBase* q = queueFor(id, "openOldestBufQue");
    if (q == nullptr) return nullptr;
    if (!q->lockHead()) {
        trace("%s openOldestBufQue FAILED - cannot lock head", name);
        return nullptr;
    }
    uint8_t* item = q->oldestItem();
    if (item == nullptr) {
        q->headunlock();
        trace("%s openOldestBufQue failed - queue empty", name);
        return nullptr;
    }
    trace("%s openOldestBufQue complete - depth=%d", name, q->depth());
    return item;
}

// Only releases the head; taking the item out of the queue is left to freeOldestBufQue().
bool CBufQueMgr::closeOldestBufQue(BufQueId id) {
    const char* name = bufQueName(id).data();
    BufferQueueBase* q = queueFor(id, "closeOldestBufQue");
    if (q == nullptr) return false;
    if (!q->headunlock()) {
        trace("%s closeOldestBufQue FAILED - cannot unlock head", name);
        return false;
    }
    trace("%s closeOldestBufQue complete - depth=%d", name, q->depth());
    return true;
}

// Locks the head itself, so a consumer closes the item before freeing it.
bool CBufQueMgr::freeOldestBufQue(BufQueId id) {
    const char* name = bufQueName(id).data();
    BufferQueueBase* q = queueFor(id, "freeOldestBufQue");
    if (q == nullptr) return false;
    bool ok = false;
    if (q->lockHead()) {
        const bool dropped = q->dropOldest();
        // The unlock stands first so that it runs even when nothing was dropped; the other way
        // round, && would skip it and leave the head locked.
        ok = q->headunlock() && dropped;
    }
    if (ok)
        trace("%s freeOldestBufQue complete - depth=%d", name, q->depth());
    else
        trace("%s freeOldestBufQue FAILED", name);
    return ok;
}

int32_t CBufQueMgr::getBufSize(BufQueId id) {
    BufferQueueBase* q = queueFor(id, "getBufSize");
    if (q == nullptr) return 0;
    return q->bufSize();
}

// A missing queue counts as 0, the same as an empty one, which also ends the loop of
// freeAllBufQue() at once.
int32_t CBufQueMgr::getQueCount(BufQueId id) {
    const char* name = bufQueName(id).data();
    BufferQueueBase* q = lookup(id);
    if (q == nullptr) {
        trace("%s getQueCount null pointer - 0 buffers", name);
        return 0;
    }
    const int32_t depth = q->depth();
    trace("%s getQueCount = %d buffers in queue", name, depth);
    return depth;
}

void CBufQueMgr::freeAllBufQue(BufQueId id) {
    trace("%s freeing all buffers", bufQueName(id).data());
    // Stops when an item cannot be freed (the head side held elsewhere), so a
    // stuck peer never holds this caller for longer than one lock wait.
    while (getQueCount(id) != 0) {
        // Opening and closing shows that the head can be locked and an item is there before one is
        // freed. With a depth of 3 the loop makes three rounds and stops when the count is 0.
        if (openOldestBufQue(id) == nullptr) return;
        closeOldestBufQue(id);
        if (!freeOldestBufQue(id)) return;
    }
}

// Takes every per-flow pointer out of table_ before destroying the first queue, so new lookups get
// null. Pointers fetched earlier are not waited for: threads using these queues must be done with
// them by now.
void CBufQueMgr::destroyImageQueues() {
    for (const BufQueInfo& info : kBufQueTable)
        if (info.lifetime == BufQueLifetime::PerFlow)
            table_[index(info.id)].store(nullptr, std::memory_order_release);
    for (const BufQueInfo& info : kBufQueTable)
        if (info.lifetime == BufQueLifetime::PerFlow) {
            owned_[index(info.id)].reset();
            fullReported_[index(info.id)] = false;
        }
}

// Replaces the previous flow's queues with those planned from the settings. After a failure the
// queues already built stay in place until the next set-up or shutdown.
bool CBufQueMgr::setupImageQueues(const FlowQueueSettings& settings) {
    flowSettings_ = settings;
    destroyImageQueues();
    const FlowQueuePlan plan = planFlowQueues(flowSettings_);
    for (const auto& [stage, planned] : plan.queues) {
        const std::string_view className = kBufQueTable[index(planned.id)].className;
        std::unique_ptr<BufferQueueBase> built;
        // An allocation that throws leaves built null and is then reported like a queue that came
        // up without storage.
        try {
            built = std::make_unique<BufferQueueBase>(planned.itemCount, planned.itemSize,
                                                      options_.lockStorage);
        } catch (const std::bad_alloc&) {
        }
        if (built == nullptr || built->bufSize() == 0) {
            traceFreeText("CBufQueMgr Error creating %.*s: itemSize=0x%x depth=%d",
                          static_cast<int>(className.size()), className.data(),
                          static_cast<unsigned>(planned.itemSize), planned.itemCount);
            traceFreeText("%s", stageFailureText(stage));
            return false;
        }
        // Must come before the move, which leaves built null; the queue's address stays the same
        // in owned_.
        table_[index(planned.id)].store(built.get(), std::memory_order_release);
        owned_[index(planned.id)] = std::move(built);
    }
    // The hook is optional; when set, it receives the planned rings and can fail the whole set-up.
    if (imageUsageHook_ && !imageUsageHook_(plan.rings)) {
        traceFreeText("%s", kImageUsageFailureText);
        return false;
    }
    return true;
}

// Per-flow queues are destroyed, while load-time ones only give up their storage and remain as
// objects until the manager goes. Afterwards each lookup gives null. The null checks cover a
// constructor that failed and left nothing built.
void CBufQueMgr::shutdownBufQues() {
    destroyImageQueues();
    for (BufQueId id : kLoadTimeBuildOrder)
        if (owned_[index(id)]) owned_[index(id)]->releaseStorage();
    if (doubleDocRawDetails_) doubleDocRawDetails_->releaseStorage();
    for (auto& entry : table_) entry.store(nullptr, std::memory_order_release);
}

}  // namespace kvmgr
