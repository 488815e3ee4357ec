// WaitRawDocDataThread: the only reader of the document-data pipe. It reads
// one 32-byte event header at a time, reads the data the header announces
// straight into the open item of the stream's raw queue (FrontRaw, RearRaw,
// MicrDblDocRaw), publishes each finished item and wakes its consumer, and
// turns the machine- and document-status events into ErrorQueue items. Data
// that cannot be placed is read and dropped so that the pipe stays in step
// with the headers.
//
// Unlike a thread that only looks for the shutdown after a data event, this
// one looks at the shutdown event in every phase (waiting for the transport,
// paused, after a time-out or an error), and the manager's shutdown cancels a
// bulk read in progress: a scanner that stops half-way through a document
// never holds the manager open.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "managers/controller/buf_que_id.h"
#include "managers/controller/usb/doc_data.h"
#include "managers/controller/usb/usb_protocol.h"
#include "platform/kernel_objects.h"

namespace kvmgr {

class CBufQueMgr;
class InterThreadSemaphores;
class WCTrace;

inline constexpr int kTraceDocData = 327;
inline constexpr int kTraceDocDataBytes = 314;
inline constexpr int kTraceDocDataPausing = 459;
inline constexpr int kTraceDocDataContinuing = 460;
inline constexpr uint32_t kDocDataUsbLookMs = 500;
inline constexpr uint32_t kDocDataPauseStepMs = 100;
// A header read waits this long, not the protocol's full 5 s, so that a pause
// or a shutdown asked for while no document flows is seen within a step. A
// bulk read that times out has taken nothing from the device, so nothing is
// lost by reading again.
inline constexpr uint32_t kDocDataHeaderSliceMs = kDocDataPauseStepMs;
inline constexpr uint32_t kDocDataRetryMs = 1;
inline constexpr uint32_t kDocDataTracedBytes = 50;
// The opcode shown with the bytes of a discarded transfer.
inline constexpr uint32_t kDocDataTossOpcode = 255;

// The bulk reads of the thread; the default reads endpoint index 0 of the
// track controller through the USB transport. Tests may script them.
using DocDataBulkRead = std::function<usb::KitStatus(void* buffer, uint32_t size, uint32_t* transferred,
                                                     uint32_t timeoutMs)>;

// What the thread needs; borrowed, outliving the thread.
struct DocDataContext {
    CBufQueMgr* queues = nullptr;
    const InterThreadSemaphores* semaphores = nullptr;
    WCTrace* trace = nullptr;                          // null: no traces
    const platform::Handle* shutdownEvent = nullptr;   // the ThreadManager's
    DocDataBulkRead read;                              // empty: the transport
    // Whether the transport is up; empty: usb::UsbInitialised().
    std::function<bool()> usbInitialised;
    // The thread's pauses between retries: waits ms or until shutdown, true
    // on shutdown; empty: on the shutdown event. Tests may skip the time.
    std::function<bool(uint32_t ms)> pause;
};

class WaitRawDocData {
public:
    explicit WaitRawDocData(DocDataContext context);
    ~WaitRawDocData();
    WaitRawDocData(const WaitRawDocData&) = delete;
    WaitRawDocData& operator=(const WaitRawDocData&) = delete;

    // The thread's body; returns 0 once the shutdown event is set. The read
    // and discard buffers stay with the object, for a later run.
    uint32_t run();

    // Reads and discards at most maximum bytes from the pipe.
    void TossWDocData(uint32_t maximum);

private:
    struct RawTransferChannel {
        bool active = false;
        BufQueId queue = BufQueId::FrontRaw;
        const platform::Handle* semaphore = nullptr;
        std::string_view name;
        uint32_t capacity = 0;
        uint8_t* item = nullptr;
    };

    bool shutdownSet() const;
    // Sleeps ms, or less when the shutdown event comes first; true on shutdown.
    bool pause(uint32_t ms) const;
    bool waitForUsb();
    // Pauses while a pause or stop is requested; true on shutdown.
    bool pausePhase();
    usb::KitStatus read(void* buffer, uint32_t size, uint32_t* transferred, uint32_t timeoutMs);

    uint8_t* OpenRawItem(BufQueId queue, uint32_t& capacity);
    void BeginRawTransfer(RawTransferChannel& channel, uint32_t documentId, uint8_t flag);
    void FinishRawTransfer(RawTransferChannel& channel);
    bool AbortRawTransfer(uint8_t result, usb::DocDataStream stream);
    void FlushRawTransfer(usb::DocDataStream stream);
    void PostMicrDblDocDetails(uint32_t documentId);
    void PostDeviceStatus(const usb::DocDataEvent& event);
    void dataPhase(const usb::DocDataEvent& event, RawTransferChannel& channel);

    void text(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void traceBytes(const void* bytes, uint32_t length, uint32_t opcode, uint32_t status,
                    uint32_t count) const;

    DocDataContext context_;
    std::unique_ptr<uint8_t[]> buffer_;
    std::unique_ptr<uint8_t[]> discard_;
    uint32_t discardBytes_ = 0;
    std::array<RawTransferChannel, 3> channels_{};
};

// The worker's procedure: WaitRawDocData over the context until shutdown.
uint32_t WaitRawDocDataThread(const DocDataContext& context);

}  // namespace kvmgr
