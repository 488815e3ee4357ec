/*
 * Runs a two-step loop over one USB endpoint: the inner loop in run() reads headers until one
 * announces good data, then dataPhase reads that data into an open queue item. Progress lives in
 * channels_, one entry per stream, and in the header of each open item, whose dataLength is both
 * the count received and the next write offset. A transfer is begun, filled over one or more
 * events, then finished, flushed by a pause or aborted by an error. Waits go through pause(),
 * whose true result means shutdown and makes the caller give up.
 */
#include "managers/controller/usb/doc_data_thread.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/usb/usb_transport.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

// Size of the stack buffers for formatted lines; longer text is cut off by vsnprintf or snprintf,
// not overrun.
constexpr std::size_t kDocTextBytes = 512;
// Header byte 17 of a data event is handed on in this byte of the item header.
constexpr std::size_t kConsumerFlagField = 26 - offsetof(BufferItemHeader, queueFields);
constexpr uint32_t kDataEndpoint = static_cast<uint32_t>(usb::EndpointIndex::DocumentData);

BufferItemHeader* headerOf(uint8_t* item) { return reinterpret_cast<BufferItemHeader*>(item); }

// The result indexes channels_, so the stream values must stay below its three entries.
std::size_t indexOf(usb::DocDataStream stream) { return static_cast<std::size_t>(stream); }

}  // namespace

WaitRawDocData::WaitRawDocData(DocDataContext context) : context_(std::move(context)) {}

WaitRawDocData::~WaitRawDocData() = default;

// Without a trace it returns before any formatting, so callers need no check of their own.
void WaitRawDocData::text(const char* format, ...) const {
    if (context_.trace == nullptr) return;
    char line[kDocTextBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    context_.trace->TraceText(line, kTraceDocData);
}

// Dumps at most kDocDataTracedBytes of the data but passes the full count along: a 4096-byte
// transfer shows its first 50 bytes with a count of 4096.
void WaitRawDocData::traceBytes(const void* bytes, uint32_t length, uint32_t opcode, uint32_t status,
                                uint32_t count) const {
    if (context_.trace == nullptr) return;
    context_.trace->TraceBuffer(static_cast<int>(std::min(length, kDocDataTracedBytes)), kTraceDocDataBytes,
                                bytes, false, opcode, status, count);
}

// A zero timeout makes this a poll that does not block.
bool WaitRawDocData::shutdownSet() const {
    return context_.shutdownEvent != nullptr &&
           platform::waitOne(*context_.shutdownEvent, 0) == platform::kWaitObject0;
}

// An injected pause takes precedence. With neither that nor a shutdown event, it just sleeps and
// returns false, so a retry loop built on it then ends only when its own condition is met.
bool WaitRawDocData::pause(uint32_t ms) const {
    if (context_.pause) return context_.pause(ms);
    if (context_.shutdownEvent == nullptr) {
        platform::sleepMs(ms);
        return false;
    }
    return platform::waitOne(*context_.shutdownEvent, ms) == platform::kWaitObject0;
}

usb::KitStatus WaitRawDocData::read(void* buffer, uint32_t size, uint32_t* transferred, uint32_t timeoutMs) {
    if (context_.read) return context_.read(buffer, size, transferred, timeoutMs);
    return usb::UsbIn(nullptr, size, kDataEndpoint, buffer, transferred, timeoutMs);
}

// pausePhase is not reached while the transport is down, so a pause or stop request is
// acknowledged here; otherwise whoever waits for docDataPaused would wait for the transport too.
// On success the flag is cleared, and a request still standing is picked up by pausePhase in the
// first pass of run(). There is nothing to flush yet, since no transfer has begun.
bool WaitRawDocData::waitForUsb() {
    const auto initialised = [this] {
        return context_.usbInitialised ? context_.usbInitialised() : usb::UsbInitialised();
    };
    while (!initialised()) {
        if (usb::docDataStopRequested || usb::docDataPauseRequested) usb::docDataPaused = true;
        if (pause(kDocDataUsbLookMs)) return false;
    }
    usb::docDataPaused = false;
    return true;
}

bool WaitRawDocData::pausePhase() {
    const auto requested = [] { return usb::docDataStopRequested.load() || usb::docDataPauseRequested.load(); };
    if (!requested()) return false;
    if (context_.trace != nullptr) context_.trace->TraceEvent(kTraceDocDataPausing);
    // All three streams are flushed before docDataPaused is set, so that anyone who sees the flag
    // finds no item still being filled by this thread.
    FlushRawTransfer(usb::DocDataStream::Front);
    FlushRawTransfer(usb::DocDataStream::Rear);
    FlushRawTransfer(usb::DocDataStream::MicrDblDoc);
    usb::docDataPaused = true;
    // On shutdown this returns with docDataPaused still true; only a withdrawn request clears it.
    while (requested())
        if (pause(kDocDataPauseStepMs)) return true;
    if (context_.trace != nullptr) context_.trace->TraceEvent(kTraceDocDataContinuing);
    usb::docDataPaused = false;
    return false;
}

// Waits for a free item while the queue is full, which also holds up reading of the pipe. Null
// means that the queue has no item size or that shutdown came during the wait; capacity is then 0.
uint8_t* WaitRawDocData::OpenRawItem(BufQueId queue, uint32_t& capacity) {
    capacity = 0;
    const int32_t size = context_.queues->getBufSize(queue);
    if (size <= 0) return nullptr;
    uint8_t* item;
    while ((item = context_.queues->openNewBufQue(queue)) == nullptr)
        if (pause(kBufQueRetryIntervalMs)) return nullptr;
    // Only the header is cleared, and that is needed: dataLength must start at 0 because dataPhase
    // checks it against the device's count and writes at that offset. Data bytes may be left over
    // from earlier use, so dataLength alone tells how many count.
    std::memset(item, 0, kBufferItemHeaderSize);
    capacity = static_cast<uint32_t>(itemDataCapacity(static_cast<std::size_t>(size)));
    return item;
}

// If no item can be had, the channel goes back to inactive, so the next data event tries again,
// while dataPhase drops the data of the current one.
void WaitRawDocData::BeginRawTransfer(RawTransferChannel& channel, uint32_t documentId, uint8_t flag) {
    channel.active = true;
    channel.item = OpenRawItem(channel.queue, channel.capacity);
    if (channel.item == nullptr) {
        channel.active = false;
        return;
    }
    BufferItemHeader* header = headerOf(channel.item);
    header->documentId = documentId;
    header->queueFields[kConsumerFlagField] = flag;
    header->openTick = platform::tickCount();
}

// Publishes the item and wakes its consumer, but leaves channel.active to the caller, because
// dataPhase may begin the next transfer on the same channel at once.
void WaitRawDocData::FinishRawTransfer(RawTransferChannel& channel) {
    if (channel.item == nullptr) return;
    BufferItemHeader* header = headerOf(channel.item);
    header->completeTick = platform::tickCount();
    // Copied out before the close, after which the item belongs to the consumer and must not be
    // read here.
    const uint32_t documentId = header->documentId;
    channel.item = nullptr;
    if (!context_.queues->closeNewBufQue(channel.queue)) return;
    // The response thread takes one details item for every wake of the
    // magnetic stream's semaphore.
    if (channel.queue == BufQueId::MicrDblDocRaw) PostMicrDblDocDetails(documentId);
    // Released last, so that the consumer finds the item already in its queue when it wakes. If
    // the close fails, the method has returned above and nobody is woken.
    platform::releaseSemaphore(*channel.semaphore);
}

// Ends an open Front or Rear transfer as failed and returns true only if there was one. MicrDblDoc
// is refused, so its transfer stays open after a device or USB error. A USB failure gets a fixed
// secondary code; otherwise the device's own result byte is stored as the secondary code.
bool WaitRawDocData::AbortRawTransfer(uint8_t result, usb::DocDataStream stream) {
    if (stream == usb::DocDataStream::MicrDblDoc) return false;
    RawTransferChannel& channel = channels_[indexOf(stream)];
    if (!channel.active) return false;
    const bool usbFailure = result == usb::kDocDataResultUsbFailure;
    const uint8_t exception = usbFailure ? kItemExceptionUsbError : kItemExceptionDeviceError;
    const uint8_t secondary = usbFailure ? usb::kItemSecondaryUsbFailure : result;
    if (channel.item != nullptr) {
        BufferItemHeader* header = headerOf(channel.item);
        // The failure and the tick must be written before closeNewBufQue hands the item over.
        recordItemFailure(*header, exception, secondary);
        header->completeTick = platform::tickCount();
        channel.item = nullptr;
        context_.queues->closeNewBufQue(channel.queue);
        platform::releaseSemaphore(*channel.semaphore);
    }
    channel.active = false;
    text("%.*s completed with exception 0x%x 0x%x 0x%x", static_cast<int>(channel.name.size()),
         channel.name.data(), kItemResultFailed, exception, secondary);
    return true;
}

// Publishes what has arrived so far, marked as failed. Should the device carry on with the same
// document afterwards, say with 4096 bytes already sent, dataPhase opens a new item with
// dataLength 0, sees the mismatch and fails that one too.
void WaitRawDocData::FlushRawTransfer(usb::DocDataStream stream) {
    RawTransferChannel& channel = channels_[indexOf(stream)];
    if (!channel.active) return;
    if (channel.item != nullptr)
        recordItemFailure(*headerOf(channel.item), kItemExceptionUsbError, usb::kItemSecondaryDequeueThis);
    FinishRawTransfer(channel);
    channel.active = false;
    text("%.*s completed with NO_ERROR_DEQUEUE_THIS exception", static_cast<int>(channel.name.size()),
         channel.name.data());
}

// The item carries just the document id in its first bytes, the rest of the header area being
// zero. If shutdown ends the wait for a free item, no details are posted.
void WaitRawDocData::PostMicrDblDocDetails(uint32_t documentId) {
    uint8_t* item;
    while ((item = context_.queues->openNewBufQue(BufQueId::MicrRawDetails)) == nullptr)
        if (pause(kBufQueRetryIntervalMs)) return;
    std::memset(item, 0, kBufferItemHeaderSize);
    std::memcpy(item, &documentId, sizeof documentId);
    text("RAW MICR_DBLDOC_DETAILS Complete");
    context_.queues->closeNewBufQue(BufQueId::MicrRawDetails);
}

// An event that makeDeviceStatusItem cannot turn into an item is dropped silently. Otherwise this
// blocks until ErrorQueue has room, and no header is read meanwhile.
void WaitRawDocData::PostDeviceStatus(const usb::DocDataEvent& event) {
    const std::optional<usb::DeviceStatusItem> status = usb::makeDeviceStatusItem(event);
    if (!status) return;
    uint8_t* item;
    while ((item = context_.queues->openNewBufQue(BufQueId::ErrorQueue)) == nullptr)
        if (pause(kBufQueRetryIntervalMs)) return;
    std::memcpy(item, &*status, sizeof *status);
    text(status->kind == static_cast<uint32_t>(usb::DeviceStatusKind::Machine) ? "EQT_MACHINE_STATUS Complete"
                                                                               : "EQT_DOCUMENT_STATUS Complete");
    context_.queues->closeNewBufQue(BufQueId::ErrorQueue);
    context_.semaphores->release(InterThreadSem::Sem2DeviceStatusAvail);
}

void WaitRawDocData::TossWDocData(uint32_t maximum) {
    // The buffer only grows and is kept for later calls. After a failed allocation the recorded
    // size is 0, so the next call tries again.
    if (discardBytes_ < maximum) {
        discard_.reset(new (std::nothrow) uint8_t[maximum]);
        discardBytes_ = discard_ ? maximum : 0;
    }
    if (!discard_) return;
    uint32_t count = 0;
    const usb::KitStatus status = read(discard_.get(), maximum, &count, usb::kDocDataTransferTimeoutMs);
    text("TossWDocData: Tossing maximum of %d bytes", static_cast<int>(maximum));
    traceBytes(discard_.get(), count, kDocDataTossOpcode, status, count);
}

// Handles one data event. With a capacity of 10000, a first event (0 sent before, length 4096)
// fills offsets 0 to 4095; a second (4096 sent before, length 2000) is written at offset 4096 and
// brings dataLength to 6096. Errors are recorded in the item rather than returned, and the item is
// still published when the last transfer arrives.
void WaitRawDocData::dataPhase(const usb::DocDataEvent& event, RawTransferChannel& channel) {
    const int nameLength = static_cast<int>(channel.name.size());
    const char* name = channel.name.data();
    const uint32_t documentId = event.documentId();
    // An inactive channel opens an item whatever the event's count says. On an active one, a count
    // of 0 means that the device has started over, so the old item is published as failed before a
    // new one is opened.
    if (!channel.active) {
        BeginRawTransfer(channel, documentId, event.consumerFlag);
    } else if (event.sentBefore() == 0) {
        const uint32_t openId = channel.item != nullptr ? headerOf(channel.item)->documentId : 0;
        text("%.*s Error: New transfer started for doc %d before previous transfer completed for doc %d",
             nameLength, name, static_cast<int>(documentId), static_cast<int>(openId));
        if (channel.item != nullptr)
            recordItemFailure(*headerOf(channel.item), kItemExceptionUsbError, usb::kItemSecondaryDequeueThis);
        FinishRawTransfer(channel);
        BeginRawTransfer(channel, documentId, event.consumerFlag);
    }

    uint32_t size = event.dataLength;
    // Reached when BeginRawTransfer got no item, because of shutdown or a queue without an item
    // size.
    if (channel.item == nullptr) {
        text("%.*s Error: Queue buffer not created yet...", nameLength, name);
        // A header that announces no data has nothing on the pipe to drop;
        // reading anyway would swallow the next header.
        if (size != 0) TossWDocData(static_cast<uint32_t>(usb::kDocDataTossSize));
        return;
    }

    BufferItemHeader* header = headerOf(channel.item);
    bool inconsistent = false;
    if (documentId != header->documentId) {
        text("%.*s Error: Doc ID of this transfer (%d) does not match expected doc ID (%d)", nameLength, name,
             static_cast<int>(documentId), static_cast<int>(header->documentId));
        inconsistent = true;
    }
    // The device's running count must equal what the item holds; a difference means that a
    // transfer was lost, cut short or repeated, and appending would put the data at the wrong
    // offset.
    if (event.sentBefore() != header->dataLength) {
        text("%.*s Error: Total Size Previously Transferred (%d) does not match total size previously "
             "received (%d)",
             nameLength, name, static_cast<int>(event.sentBefore()), static_cast<int>(header->dataLength));
        inconsistent = true;
    }
    // The sum is made in 64 bits because dataLength comes from the device. With 4096 bytes held
    // and a length of 0xFFFFFFFF, a 32-bit sum would wrap to 4095 and pass the check.
    if (static_cast<uint64_t>(header->dataLength) + size > channel.capacity) {
        text("%.*s Error: Data size (%d) exceeds size of buffer (%d)", nameLength, name,
             static_cast<int>(static_cast<uint64_t>(header->dataLength) + size), static_cast<int>(channel.capacity));
        inconsistent = true;
    }
    // The announced data is dropped and size set to 0, which skips the read below but still lets a
    // last-transfer mark publish the failed item.
    if (inconsistent) {
        if (size != 0) TossWDocData(static_cast<uint32_t>(usb::kDocDataTossSize));
        recordItemFailure(*header, kItemExceptionUsbError, usb::kItemSecondaryInconsistentHeader);
        size = 0;
    }

    if (size != 0) {
        text("Requested size of this Transfer: %d bytes", static_cast<int>(size));
        uint8_t* target = itemData(channel.item) + header->dataLength;
        uint32_t count = 0;
        const usb::KitStatus status = read(target, size, &count, usb::kDocDataTransferTimeoutMs);
        traceBytes(target, count, event.opcode, status, count);
        if (status != usb::kKitSuccess) {
            if (status == usb::kKitTransactionError)
                text("io_rslt = 0x%x (/ USB Transaction Error /)", status);
            else if (status == usb::kKitBabbleDetected)
                text("io_rslt = 0x%x (/ USB Babble Detected /)", status);
            else
                text("io_rslt = 0x%x (/ %s /)", status, usb::KitStatusText(status).c_str());
            recordItemFailure(*header, kItemExceptionUsbError, usb::kItemSecondaryUsbFailure);
        } else if (count != size) {
            text("%.*s Error: Actual size of transfer (%d) does not match the expected size of transfer (%d)",
                 nameLength, name, static_cast<int>(count), static_cast<int>(size));
            recordItemFailure(*header, kItemExceptionUsbError, usb::kItemSecondarySizeMismatch);
        } else {
            // Grows only after a complete read. If 4096 bytes are held and a 2000-byte read
            // delivers 1500, dataLength stays 4096; a following header that reports 6096 sent then
            // fails the count check, and its data is dropped.
            header->dataLength += size;
        }
    }

    // Checked after failures too, so that a damaged document still reaches its consumer and the
    // channel is free for the next one.
    if (event.isLastTransfer()) {
        text("%.*s Complete", nameLength, name);
        FinishRawTransfer(channel);
        channel.active = false;
    }
}

uint32_t WaitRawDocData::run() {
    // Never read past what a transfer filled: no need to clear it first.
    if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[usb::kDocDataReadBufferSize]);
    if (!buffer_) return 0;
    for (const usb::DocDataStreamInfo& info : usb::kDocDataStreams) {
        RawTransferChannel& channel = channels_[indexOf(info.stream)];
        // Forgets any transfer that was open when an earlier run ended on shutdown, so each run
        // starts with inactive channels.
        channel = RawTransferChannel{};
        channel.queue = static_cast<BufQueId>(info.queueId);
        channel.name = info.traceName;
        InterThreadSem sem = InterThreadSem::Sem1FrontRawImageAvail;
        if (info.stream == usb::DocDataStream::Rear) sem = InterThreadSem::Sem1RearRawImageAvail;
        if (info.stream == usb::DocDataStream::MicrDblDoc) sem = InterThreadSem::Sem2RawMicrDblDocAvail;
        channel.semaphore = &context_.semaphores->get(sem);
    }
    if (!waitForUsb()) return 0;

    bool announce = true;
    // previous and repeats track runs of transaction errors, to trace only the first of a run and
    // to report a lasting one once.
    usb::KitStatus previous = usb::kKitSuccess;
    uint32_t repeats = 0;
    for (;;) {
        usb::DocDataEvent event{};
        RawTransferChannel* channel = nullptr;
        // Left only when a good data event has set channel; status events, errors and bad headers
        // are dealt with inside and lead to another header read.
        while (channel == nullptr) {
            if (shutdownSet()) return 0;
            if (announce) text("Waiting for Document Data Event");
            announce = false;
            if (pausePhase()) return 0;
            uint32_t count = 0;
            const usb::KitStatus status =
                read(buffer_.get(), static_cast<uint32_t>(usb::kDocDataReadBufferSize), &count,
                     kDocDataHeaderSliceMs);
            // An idle pipe is normal and is not traced. previous stays untouched, so time-outs
            // between two transaction errors do not break the run.
            if (status == usb::kKitDeviceNotFound || status == usb::kKitTimeout) {
                if (pause(kDocDataRetryMs)) return 0;
                continue;
            }
            const bool repeated = status == usb::kKitTransactionError && previous == usb::kKitTransactionError;
            previous = status;
            // The first error of a run gives 0, the second 1, the third 2. The test for equality
            // below therefore fires once per run, on the error after
            // kDocDataTransactionErrorRepeats repeats.
            repeats = repeated ? repeats + 1 : 0;
            if (!repeated) {
                if (status == usb::kKitTransactionError)
                    text("Doc Data Event. io_rslt = 0x%x, (/ USB Transaction Error /)", status);
                else if (status == usb::kKitBabbleDetected)
                    text("Doc Data Event. io_rslt = 0x%x, (/ USB Babble Detected /)", status);
                else
                    text("Doc Data Event. io_rslt = 0x%x, (/%s/)", status, usb::KitStatusText(status).c_str());
            }
            if (status != usb::kKitSuccess) {
                if (repeats == usb::kDocDataTransactionErrorRepeats) {
                    char line[kDocTextBytes];
                    std::snprintf(line, sizeof line, "Bulk USB io_rslt = 0x%x (/ USB Transaction Error /)\n",
                                  status);
                    platform::debugOutput(line);
                    const usb::DocDataEvent madeUp = usb::makeUsbFailureMachineStatus();
                    std::memcpy(buffer_.get(), &madeUp, sizeof madeUp);
                    // Reports the lasting USB failure as if the device had sent a machine status,
                    // then ends the open image transfers so that their consumers are not left
                    // waiting.
                    PostDeviceStatus(madeUp);
                    AbortRawTransfer(madeUp.result, usb::DocDataStream::Front);
                    AbortRawTransfer(madeUp.result, usb::DocDataStream::Rear);
                }
                if (pause(kDocDataRetryMs)) return 0;
                continue;
            }
            // With a count of 0 the first buffer byte would be left from an earlier read, so 0 is
            // traced as the opcode.
            traceBytes(buffer_.get(), count, count > 0 ? buffer_[0] : 0u, status, count);
            // Set only after a successful read, so the waiting line is not repeated for every
            // time-out slice.
            announce = true;
            if (usb::parseDocDataEvent(std::span<const uint8_t>(buffer_.get(), count), event) !=
                usb::DocDataParse::Ok) {
                text("Error: Bad Event length. Expected %d bytes. Received %d bytes",
                     static_cast<int>(usb::kDocDataEventSize), static_cast<int>(count));
                continue;
            }
            // A copy, because an unknown opcode overrides it: the result byte of an event that is
            // not understood must not abort transfers.
            uint8_t result = event.result;
            if (usb::isDataEvent(event.opcode)) {
                if (result == usb::kDocDataResultGood) {
                    // The lookup result is dereferenced unchecked, which relies on isDataEvent
                    // having accepted the opcode. The continue then ends the inner loop, as
                    // channel is now set.
                    channel = &channels_[indexOf(usb::streamOfOpcode(event.opcode)->stream)];
                    continue;
                }
            } else if (event.opcode == static_cast<uint8_t>(usb::DocDataOpcode::MachineStatus) ||
                       event.opcode == static_cast<uint8_t>(usb::DocDataOpcode::DocumentStatus)) {
                PostDeviceStatus(event);
            } else {
                text("Unknown Doc Data Event opcode %d", event.opcode);
                result = usb::kDocDataResultGood;
            }
            if (result != usb::kDocDataResultGood) {
                text("Error: Device reported nonzero result=%d", result);
                AbortRawTransfer(result, usb::DocDataStream::Front);
                AbortRawTransfer(result, usb::DocDataStream::Rear);
            }
        }
        dataPhase(event, *channel);
    }
}

// The object lives for this one call, so its read and discard buffers are freed when the thread
// ends.
uint32_t WaitRawDocDataThread(const DocDataContext& context) {
    WaitRawDocData thread(context);
    return thread.run();
}

}  // namespace kvmgr
