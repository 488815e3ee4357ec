// The document-data thread over an arbitrary pipe: every bulk read the thread
// makes (event headers, data transfers, drops) is answered from the input
// with a kit status, a transfer length and the bytes, while a consumer empties
// the raw, details and status queues after each read as the manager's threads
// would. The thread ends when the input does. Every published item must hold
// no more data than its queue's items can.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/usb/doc_data_thread.h"
#include "managers/controller/usb/usb_transport.h"
#include "managers/shell/wc_trace.h"
#include "platform/kernel_objects.h"

namespace {

using namespace kvmgr;

constexpr std::size_t kZeroFilledBytes = 16384;

constexpr BufQueId kDrained[] = {BufQueId::FrontRaw, BufQueId::RearRaw, BufQueId::MicrDblDocRaw,
                                 BufQueId::MicrRawDetails, BufQueId::ErrorQueue};

struct Fixture {
    InterThreadSemaphores semaphores;
    WCTrace trace;
    platform::Handle shutdown = platform::createEvent(true, false);

    // The queues of a flow without and with the optical reader, made once:
    // each input leaves them empty.
    CBufQueMgr withoutOcr{BufQueMgrOptions{false}};
    CBufQueMgr withOcr{BufQueMgrOptions{false}};
    FuzzedDataProvider* input = nullptr;  // the input being run

    Fixture() {
        trace.setStopped(false);
        if (!semaphores.create()) std::abort();
        FlowQueueSettings settings;
        settings.requestedDevices = requested::kFront1 | requested::kRear1;
        settings.frontIlluminations = 1;
        settings.rearIlluminations = 1;
        if (!withoutOcr.setupImageQueues(settings)) std::abort();
        settings.requestedDevices |= requested::kOcrReader;
        if (!withOcr.setupImageQueues(settings)) std::abort();
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

void drain(CBufQueMgr& queues) {
    for (BufQueId id : kDrained) {
        const int32_t itemSize = queues.getBufSize(id);
        while (const uint8_t* item = queues.openOldestBufQue(id)) {
            if (id != BufQueId::MicrRawDetails && id != BufQueId::ErrorQueue) {
                BufferItemHeader header;
                std::memcpy(&header, item, sizeof header);
                if (itemSize <= 0 || header.dataLength > itemDataCapacity(static_cast<std::size_t>(itemSize)))
                    std::abort();
            }
            queues.closeOldestBufQue(id);
            queues.freeOldestBufQue(id);
        }
    }
}

usb::KitStatus statusOf(uint8_t choice) {
    switch (choice) {
    case 1: return usb::kKitTimeout;
    case 2: return usb::kKitTransactionError;
    case 3: return usb::kKitBabbleDetected;
    case 4: return usb::kKitDeviceNotFound;
    case 5: return usb::kKitInternalError;
    default: return usb::kKitSuccess;
    }
}

// The bulk reads of the thread, answered from the current input.
usb::KitStatus readInput(Fixture& f, CBufQueMgr& queues, void* buffer, uint32_t wanted, uint32_t* transferred) {
    FuzzedDataProvider& in = *f.input;
    drain(queues);
    *transferred = 0;
    if (in.remaining_bytes() == 0) {
        platform::setEvent(f.shutdown);
        return usb::kKitTimeout;
    }
    const usb::KitStatus status = statusOf(in.ConsumeIntegral<uint8_t>() & 0x1F);
    if (status != usb::kKitSuccess) return status;
    // A header read is mostly one whole header, a data read the whole
    // transfer, a drop what the device still had; sometimes less. Never
    // more than the read asked for.
    uint32_t length = wanted;
    if (wanted == usb::kDocDataReadBufferSize) length = static_cast<uint32_t>(usb::kDocDataEventSize);
    if (wanted == usb::kDocDataTossSize) length = in.ConsumeIntegralInRange<uint32_t>(0, 4096);
    if (in.ConsumeIntegral<uint8_t>() < 16) length = in.ConsumeIntegralInRange<uint32_t>(0, std::min<uint32_t>(wanted, 64));
    const std::string bytes = in.ConsumeBytesAsString(length);
    std::memcpy(buffer, bytes.data(), bytes.size());
    // What the input lacks reads as zeros, up to a few pages; a longer
    // transfer ends short (filling megabytes per input would cost more than
    // the rest of the input together).
    if (length - bytes.size() > kZeroFilledBytes) length = static_cast<uint32_t>(bytes.size());
    std::memset(static_cast<uint8_t*>(buffer) + bytes.size(), 0, length - bytes.size());
    *transferred = length;
    return usb::kKitSuccess;
}

// One thread object per set of queues, run again for each input, as the
// manager's thread runs once per start: it keeps its buffers between runs.
WaitRawDocData& threadFor(Fixture& f, CBufQueMgr& queues) {
    DocDataContext context;
    context.queues = &queues;
    context.semaphores = &f.semaphores;
    context.trace = &f.trace;
    context.shutdownEvent = &f.shutdown;
    context.usbInitialised = [] { return true; };
    // The retry pauses take no time: only whether the input has ended counts.
    context.pause = [&f](uint32_t) { return platform::waitOne(f.shutdown, 0) == platform::kWaitObject0; };
    context.read = [&f, &queues](void* buffer, uint32_t wanted, uint32_t* transferred, uint32_t) {
        return readInput(f, queues, buffer, wanted, transferred);
    };
    return *new WaitRawDocData(context);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string prefix = "zqfuzzdoc" + std::to_string(::getpid()) + "_";
    ::setenv("ZQ_OBJECT_PREFIX", prefix.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& f = fixture();
    static WaitRawDocData& withOcr = threadFor(f, f.withOcr);
    static WaitRawDocData& withoutOcr = threadFor(f, f.withoutOcr);
    FuzzedDataProvider in(data, size);
    f.input = &in;
    usb::docDataPauseRequested = false;
    usb::docDataStopRequested = false;
    platform::resetEvent(f.shutdown);

    const bool ocr = in.ConsumeBool();
    CBufQueMgr& queues = ocr ? f.withOcr : f.withoutOcr;
    (ocr ? withOcr : withoutOcr).run();
    // A transfer the input left half-way holds its queue's tail: published
    // as it stands, it goes with the rest.
    for (BufQueId id : {BufQueId::FrontRaw, BufQueId::RearRaw, BufQueId::MicrDblDocRaw}) queues.closeNewBufQue(id);
    drain(queues);
    f.input = nullptr;
    return 0;
}
