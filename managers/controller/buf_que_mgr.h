// The owner of every buffer queue of the manager. Threads reach a queue by its
// id; an id whose queue does not exist at the moment (a rendition the flow did
// not request, a per-flow queue before the first ready-to-process) fails every
// operation, with a trace, instead of crashing.
//
// Every operation writes one "BUF QUE: " trace line that begins with the
// queue's name.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "managers/controller/buf_que_id.h"
#include "managers/controller/buffer_queue.h"
#include "managers/controller/flow_queue_plan.h"

namespace kvmgr {

class WCTrace;

inline constexpr int kBufQueTraceId = 386;
inline constexpr int kFreeTextTraceId = 207;

struct BufQueMgrOptions {
    // Lock queue storage in memory. Tests that build large flows switch it off
    // so that they do not pin hundreds of megabytes.
    bool lockStorage = true;
};

class CBufQueMgr {
public:
    // Re-creates the image rings for a new flow (the application link's
    // set-up of its image usage); false fails the flow's set-up.
    using ImageUsageHook = std::function<bool(const PlannedRingUsage&)>;

    // Builds the load-time queues and the id table.
    explicit CBufQueMgr(BufQueMgrOptions options = {});
    ~CBufQueMgr();
    CBufQueMgr(const CBufQueMgr&) = delete;
    CBufQueMgr& operator=(const CBufQueMgr&) = delete;

    // Where the operations trace; borrowed, set before any queue is used and
    // cleared before the trace goes. Null: no traces.
    void setTrace(WCTrace* trace) { trace_.store(trace, std::memory_order_release); }
    void setImageUsageHook(ImageUsageHook hook) { imageUsageHook_ = std::move(hook); }

    // True when every load-time queue got its storage.
    bool loadTimeQueuesBuilt() const { return loadTimeBuilt_; }

    // Producer: the slot for a new item with the tail side held, or null when
    // the queue is full, busy or absent. Retrying is the caller's business.
    uint8_t* openNewBufQue(BufQueId id);
    // Producer: publishes the item and releases the tail side.
    bool closeNewBufQue(BufQueId id);
    // Consumer: the oldest item with the head side held, or null when empty,
    // busy or absent.
    uint8_t* openOldestBufQue(BufQueId id);
    // Consumer: releases the head side.
    bool closeOldestBufQue(BufQueId id);
    // Consumer: frees the oldest item.
    bool freeOldestBufQue(BufQueId id);
    int32_t getBufSize(BufQueId id);
    int32_t getQueCount(BufQueId id);
    // Consumer: frees every item.
    void freeAllBufQue(BufQueId id);

    // Replaces every per-flow queue with the ones the flow needs. False when
    // a queue could not be built or the image rings could not be re-created;
    // the queues built so far stay until the next set-up or shutdown.
    bool setupImageQueues(const FlowQueueSettings& settings);
    // The settings of the last set-up.
    const FlowQueueSettings& flowSettings() const { return flowSettings_; }

    // After the worker threads have stopped: destroys the per-flow queues,
    // unlocks the load-time storage and empties the id table, so that every
    // later operation fails cleanly.
    void shutdownBufQues();

    // The queue under id now, or null (tests and diagnostics).
    BufferQueueBase* queue(BufQueId id) const;

private:
    BufferQueueBase* lookup(BufQueId id) const;
    // lookup, tracing "<queue> <operation> failed - null pointer" when the
    // queue does not exist.
    BufferQueueBase* queueFor(BufQueId id, const char* operation) const;
    void destroyImageQueues();
    void trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void traceFreeText(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    const BufQueMgrOptions options_;
    std::atomic<WCTrace*> trace_{nullptr};
    ImageUsageHook imageUsageHook_;

    // Owned queues: load-time ones for the manager's life, per-flow ones
    // until the next set-up.
    std::array<std::unique_ptr<BufferQueueBase>, kBufQueIdCount> owned_;
    std::unique_ptr<BufferQueueBase> doubleDocRawDetails_;
    bool loadTimeBuilt_ = false;

    // What operations look up. Atomic so that a thread reading it while the
    // set-up rewrites it reads a whole pointer; the set-up runs only while no
    // worker holds an item.
    std::array<std::atomic<BufferQueueBase*>, kBufQueIdCount> table_{};
    // Set after "queue full" was traced, cleared by the next successful
    // open; touched only by each queue's producer.
    std::array<bool, kBufQueIdCount> fullReported_{};

    FlowQueueSettings flowSettings_;
};

}  // namespace kvmgr
