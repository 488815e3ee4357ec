// The document-data thread against the simulated scanner: headers and data
// queued on the simulator's bulk-in pipe, read by the real thread through the
// real transport into real queues.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "managers/controller/buffer_item_header.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/testing/simulated_scanner_fixture.h"
#include "managers/controller/stand_in_workers.h"
#include "managers/controller/usb/doc_data_thread.h"

namespace kvmgr::testing {
namespace {

using usb::DocDataOpcode;

// An upper limit for a failing test only; a wait that succeeds returns as soon as its item or
// trace line is there.
constexpr uint32_t kItemWaitMs = 10000;
// The stream opcodes, used both in the headers sent to the thread and to choose the queue that
// next() reads.
constexpr uint8_t kFront = 0x80, kRear = 0x81, kMicr = 0x82;

// A copy of a published item, so that its queue buffer can be given back before the test looks at
// the contents.
struct Item {
    BufferItemHeader header{};
    std::vector<uint8_t> data;
};

// Test data that depends on both position and seed. With seed 1, byte 0 is 1, byte 1 is 8 and byte
// 256 is 2. Without the i >> 8 term the bytes would repeat every 256, and a block put down 256
// bytes off would still compare equal.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// Runs the real document-data thread on the fixture's own queues, semaphores and trace. A test
// first builds the flow queues if it wants front and rear streams, then starts the thread, then
// queues headers and data and takes the published items out with next().
class DocumentDataTest : public SimulatedScannerFixture {
protected:
    void SetUp() override {
        SimulatedScannerFixture::SetUp();
        // Both flags are globals that outlive a test, so they are cleared before any thread of
        // this test can read them.
        usb::docDataPauseRequested = false;
        usb::docDataStopRequested = false;
    }
    void TearDown() override {
        // The thread holds pointers to the fixture's queues, semaphores and trace, so it has to be
        // joined before the base class takes them down.
        stopDocData();
        SimulatedScannerFixture::TearDown();
    }

    // The per-flow raw queues of a flow with front and rear image 1.
    void buildFlowQueues() {
        FlowQueueSettings settings;
        // Only the front and rear image 1 streams, with one illumination each. The reader data
        // needs nothing here, as its queue is there without a flow.
        settings.requestedDevices = requested::kFront1 | requested::kRear1;
        settings.frontIlluminations = 1;
        settings.rearIlluminations = 1;
        ASSERT_TRUE(queues_.setupImageQueues(settings));
    }

    void startDocData() {
        DocDataContext context;
        context.queues = &queues_;
        context.semaphores = &semaphores_;
        context.trace = &trace_;
        context.shutdownEvent = &docShutdown_;
        // The context is captured by value because the local one is gone when this method returns.
        // The members it points to stay until the thread has been joined.
        docThread_ = std::thread([context] { WaitRawDocDataThread(context); });
    }
    void stopDocData() {
        // Lets TearDown call this for a test that never started the thread or has already joined
        // it.
        if (!docThread_.joinable()) return;
        platform::setEvent(docShutdown_);
        docThread_.join();
    }

    // Queues just the 32-byte header. The sentBefore value is the number of bytes of this document
    // already sent on this stream, and length announces the data that must follow as a separate
    // entry. Tests call it directly to send a header that does not match its data.
    void header(uint8_t opcode, uint32_t docId, uint32_t sentBefore, uint32_t length, bool last,
                uint8_t result = 0, uint8_t flag = 0) {
        usb::DocDataEvent e{};
        e.opcode = opcode;
        e.result = result;
        e.word4 = docId;
        e.word8 = sentBefore;
        e.dataLength = length;
        e.lastTransfer = last ? 1 : 0;
        e.consumerFlag = flag;
        std::vector<uint8_t> bytes(sizeof e);
        std::memcpy(bytes.data(), &e, sizeof e);
        scanner_.queueDocumentData(bytes);
    }
    void transfer(uint8_t opcode, uint32_t docId, uint32_t sentBefore, const std::vector<uint8_t>& data, bool last,
                  uint8_t flag = 0) {
        header(opcode, docId, sentBefore, static_cast<uint32_t>(data.size()), last, 0, flag);
        // A header with length 0 has no data entry after it.
        if (!data.empty()) scanner_.queueDocumentData(data);
    }

    // The next published item of a raw stream, taken out of its queue.
    std::optional<Item> next(uint8_t opcode) {
        // Each stream has its own semaphore and queue, so the streams can be read in any order,
        // whatever order they were sent in. An opcode other than front or rear is taken as reader
        // data.
        const InterThreadSem sem = opcode == kFront  ? InterThreadSem::Sem1FrontRawImageAvail
                                   : opcode == kRear ? InterThreadSem::Sem1RearRawImageAvail
                                                     : InterThreadSem::Sem2RawMicrDblDocAvail;
        const BufQueId queue = opcode == kFront  ? BufQueId::FrontRaw
                               : opcode == kRear ? BufQueId::RearRaw
                                                 : BufQueId::MicrDblDocRaw;
        // The wait uses up one count for one published item, so the queue is opened only when
        // something should be in it. A timeout gives nullopt, which the tests check before using
        // the item.
        if (platform::waitOne(semaphores_.get(sem), kItemWaitMs) != platform::kWaitObject0) return std::nullopt;
        const uint8_t* raw = queues_.openOldestBufQue(queue);
        if (raw == nullptr) return std::nullopt;
        Item item;
        // Header and data are copied out first, since raw points into the queue's buffer, which is
        // closed and then freed below.
        std::memcpy(&item.header, raw, sizeof item.header);
        item.data.assign(raw + kBufferItemHeaderSize, raw + kBufferItemHeaderSize + item.header.dataLength);
        queues_.closeOldestBufQue(queue);
        queues_.freeOldestBufQue(queue);
        return item;
    }
    bool nothingPublished(uint8_t opcode) {
        const InterThreadSem sem = opcode == kFront ? InterThreadSem::Sem1FrontRawImageAvail
                                                    : InterThreadSem::Sem1RearRawImageAvail;
        return platform::waitOne(semaphores_.get(sem), 0) == platform::kWaitTimeout;
    }

    // Waits until the trace shows text, keeping every line read on the way.
    bool waitForTrace(const std::string& text, std::size_t times = 1) {
        return waitUntil(
            [&] {
                // newLines() hands out each line once. Keeping them lets a test wait for two texts
                // in any order, even if the second was traced first.
                for (std::string& line : newLines()) lines_.push_back(std::move(line));
                // The count covers all lines gathered since the test began, not just those since
                // the last call, so times is a total.
                return countContaining(lines_, text) >= times;
            },
            kItemWaitMs);
    }

    platform::Handle docShutdown_ = platform::createEvent(true, false);
    std::thread docThread_;
    std::vector<std::string> lines_;
};

// Checks the three codes that say how an item ended: 0, 0, 0 for a complete document, 2 and 17
// with a secondary code for a transfer fault, or 2 and 16 with the device's own error number.
void expectResult(const Item& item, uint8_t result, uint8_t exception, uint8_t secondary) {
    EXPECT_EQ(item.header.result, result);
    EXPECT_EQ(item.header.exceptionType, exception);
    EXPECT_EQ(item.header.secondaryCode, secondary);
}

TEST_F(DocumentDataTest, EachStreamLandsInItsQueueByteForByteWithTheRunningTotal) {
    buildFlowQueues();
    startDocData();
    // The front does not fit in the 65536 bytes of its first transfer and leaves 4464 for a second
    // one, while the rear fills exactly one transfer.
    const auto front = pattern(70000, 1), rear = pattern(65536, 2), micr = pattern(4096, 3);
    // Front in two transfers, rear and reader data in one, interleaved as the
    // scanner sends them.
    transfer(kMicr, 7, 0, micr, true);
    // Only this first front transfer carries the flag 0x5A. The second one sends 0, and the
    // finished item must still hold 0x5A.
    transfer(kFront, 7, 0, std::vector<uint8_t>(front.begin(), front.begin() + 65536), false, 0x5A);
    transfer(kRear, 7, 0, rear, true);
    transfer(kFront, 7, 65536, std::vector<uint8_t>(front.begin() + 65536, front.end()), true);

    const auto m = next(kMicr);
    ASSERT_TRUE(m);
    EXPECT_EQ(static_cast<uint32_t>(m->header.documentId), 7u);
    EXPECT_EQ(m->data, micr);
    expectResult(*m, 0, 0, 0);
    // The reader stream also files an entry in a second queue, which begins with the document id.
    const uint8_t* details = queues_.openOldestBufQue(BufQueId::MicrRawDetails);
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(wire::loadLe32(details), 7u);
    queues_.closeOldestBufQue(BufQueId::MicrRawDetails);
    queues_.freeOldestBufQue(BufQueId::MicrRawDetails);

    const auto r = next(kRear);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, rear);
    expectResult(*r, 0, 0, 0);
    const auto f = next(kFront);
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<uint32_t>(f->header.dataLength), front.size());
    EXPECT_EQ(f->data, front);
    // queueFields starts at item byte 7, so item byte 26 is index 19.
    EXPECT_EQ(f->header.queueFields[26 - 7], 0x5A);  // header byte 17, handed on in item byte 26
    EXPECT_NE(static_cast<uint32_t>(f->header.completeTick), 0u);
    expectResult(*f, 0, 0, 0);
}

TEST_F(DocumentDataTest, HeaderFaults) {
    buildFlowQueues();
    startDocData();
    const auto data = pattern(1000, 9);

    // A header of 31 or 33 bytes is reported and the next header is read.
    scanner_.queueDocumentData(std::vector<uint8_t>(31, 0x80));
    // Neither bad header has data after it, so the good header that follows is the very next entry
    // on the pipe.
    scanner_.queueDocumentData(std::vector<uint8_t>(33, 0x80));
    transfer(kFront, 1, 0, data, true);
    auto item = next(kFront);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, data);
    ASSERT_TRUE(waitForTrace("Error: Bad Event length. Expected 32 bytes. Received 31 bytes"));
    ASSERT_TRUE(waitForTrace("Error: Bad Event length. Expected 32 bytes. Received 33 bytes"));

    // A new document before the last transfer of the old one: the old item
    // is published as dequeue-this, the new one goes on.
    transfer(kFront, 2, 0, data, false);
    transfer(kFront, 3, 0, data, true);
    item = next(kFront);
    ASSERT_TRUE(item);
    EXPECT_EQ(static_cast<uint32_t>(item->header.documentId), 2u);
    EXPECT_EQ(item->data, data);
    // The interrupted document keeps the 1000 bytes it had, but is marked as failed with the
    // secondary code 128.
    expectResult(*item, 2, 17, 128);
    item = next(kFront);
    ASSERT_TRUE(item);
    EXPECT_EQ(static_cast<uint32_t>(item->header.documentId), 3u);
    expectResult(*item, 0, 0, 0);
    EXPECT_TRUE(waitForTrace("FRONT_RAW_IMAGE_EVENT Error: New transfer started for doc 3 before previous "
                             "transfer completed for doc 2"));

    // Inconsistent continuations: the data is dropped, the item fails with
    // (17, 4) and keeps what it had.
    struct Bad {
        const char* name;
        uint32_t docId, sentBefore, size;
        const char* traced;
    };
    // Document 4 is open with 1000 bytes each time, so a correct continuation would say id 4 and
    // sent-before 1000. Each row breaks one of these rules; the last announces 0x420000 = 4325376
    // bytes, more than is accepted.
    const Bad bad[] = {
        {"wrong docId", 5, 1000, 1000, "Error: Doc ID of this transfer (5) does not match expected doc ID (4)"},
        {"wrong sent-before", 4, 999, 1000, "Error: Total Size Previously Transferred (999)"},
        {"oversize", 4, 1000, 0x420000, "Error: Data size"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        transfer(kFront, 4, 0, data, false);
        header(kFront, b.docId, b.sentBefore, b.size, true);
        // The announced data really is sent. The thread has to read and drop it, or the 0xEE bytes
        // would be taken for the next header.
        scanner_.queueDocumentData(std::vector<uint8_t>(b.size, 0xEE));
        item = next(kFront);
        ASSERT_TRUE(item);
        EXPECT_EQ(static_cast<uint32_t>(item->header.documentId), 4u);
        // Still the first 1000 bytes only, so nothing of the rejected transfer was added.
        EXPECT_EQ(item->data, data);
        expectResult(*item, 2, 17, 4);
        EXPECT_TRUE(waitForTrace(b.traced));
    }
    // The pipe is still in step: the next document arrives whole.
    transfer(kFront, 9, 0, data, true);
    item = next(kFront);
    ASSERT_TRUE(item);
    EXPECT_EQ(static_cast<uint32_t>(item->header.documentId), 9u);
    expectResult(*item, 0, 0, 0);
}

TEST_F(DocumentDataTest, AStreamWithoutItsQueueDropsEveryTransferAndStaysInStep) {
    startDocData();  // no flow: FrontRaw does not exist
    transfer(kFront, 1, 0, pattern(500, 1), false);
    transfer(kFront, 1, 500, pattern(500, 2), true);
    // Sent after the two dropped front transfers. It can only arrive whole if the data of both was
    // read off the pipe.
    const auto micr = pattern(300, 4);
    transfer(kMicr, 1, 0, micr, true);
    const auto m = next(kMicr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, micr);
    // Expected twice, once for each of the two transfers, not once for the document.
    EXPECT_TRUE(waitForTrace("FRONT_RAW_IMAGE_EVENT Error: Queue buffer not created yet...", 2));
    EXPECT_TRUE(waitForTrace("TossWDocData: Tossing maximum of 12582912 bytes", 2));
}

TEST_F(DocumentDataTest, TheEleventhTransactionErrorInARowIsOneMachineStatusThatEndsFrontAndRear) {
    buildFlowQueues();
    startDocData();
    const auto data = pattern(800, 5);
    // Ten in a row, then a good event: no status item.
    scanner_.transactionErrors(TC, sim::SimPipe::DocumentData, 10);
    transfer(kMicr, 1, 0, data, true);
    // Pipe entries are read in order, so once this item is out the ten errors are behind it and
    // the empty error queue means something. The good event also starts the count of errors again.
    ASSERT_TRUE(next(kMicr));
    EXPECT_EQ(queues_.getQueCount(BufQueId::ErrorQueue), 0);

    // Front and rear open, then eleven in a row and more: exactly one item.
    transfer(kFront, 2, 0, data, false);
    transfer(kRear, 2, 0, data, false);
    // Three is one reader, one front and one rear transfer of 800 bytes. Waiting for it makes sure
    // that both image documents are open before the errors begin.
    ASSERT_TRUE(waitForTrace("Requested size of this Transfer: 800 bytes", 3));
    // The eleventh error makes the status item; the twelfth to fourteenth must not make another.
    scanner_.transactionErrors(TC, sim::SimPipe::DocumentData, 14);
    const auto f = next(kFront);
    const auto r = next(kRear);
    ASSERT_TRUE(f && r);
    expectResult(*f, 2, 17, 1);
    expectResult(*r, 2, 17, 1);
    ASSERT_EQ(platform::waitOne(semaphores_.get(InterThreadSem::Sem2DeviceStatusAvail), kItemWaitMs),
              platform::kWaitObject0);
    transfer(kMicr, 3, 0, data, true);
    ASSERT_TRUE(next(kMicr));  // every error has been read by now
    // Counted only after the reader item above, when all fourteen errors have been handled.
    EXPECT_EQ(queues_.getQueCount(BufQueId::ErrorQueue), 1);
    const uint8_t* raw = queues_.openOldestBufQue(BufQueId::ErrorQueue);
    ASSERT_NE(raw, nullptr);
    usb::DeviceStatusItem status{};
    // The status is copied before the queue entry is closed, as the pointer leads into the queue's
    // own memory.
    std::memcpy(&status, raw, sizeof status);
    queues_.closeOldestBufQue(BufQueId::ErrorQueue);
    EXPECT_EQ(status.kind, 1u);
    EXPECT_EQ(status.result, 2);
    EXPECT_EQ(status.exceptionType, 17);
    EXPECT_EQ(status.secondary, 1);
    EXPECT_EQ(static_cast<uint32_t>(status.statusWord), 1u);
    // The semaphore was already taken once above, so a second count would mean a second status
    // item.
    EXPECT_EQ(platform::waitOne(semaphores_.get(InterThreadSem::Sem2DeviceStatusAvail), 0), platform::kWaitTimeout);
}

TEST_F(DocumentDataTest, ADeviceErrorInAHeaderEndsFrontAndRearAndLeavesTheReaderDataOpen) {
    buildFlowQueues();
    startDocData();
    const auto data = pattern(600, 6);
    transfer(kFront, 4, 0, data, false);
    transfer(kRear, 4, 0, data, false);
    transfer(kMicr, 4, 0, data, false);
    // Carries the device result 5 and no data. Although it is sent on the front stream, it ends
    // the open rear document as well.
    header(kFront, 4, 600, 0, false, 5);
    const auto f = next(kFront);
    const auto r = next(kRear);
    ASSERT_TRUE(f && r);
    // Exception type 16 marks an error reported by the device, with its result as the secondary
    // code; the transfer faults of the other tests use 17.
    expectResult(*f, 2, 16, 5);
    expectResult(*r, 2, 16, 5);
    EXPECT_TRUE(waitForTrace("Error: Device reported nonzero result=5"));
    // The reader data goes on where it was; a last transfer of no data ends it.
    transfer(kMicr, 4, 600, data, false);
    // 1200 is the 600 bytes sent before the device error plus 600 after it, so the running total
    // of the reader stream was not disturbed.
    header(kMicr, 4, 1200, 0, true);
    const auto m = next(kMicr);
    ASSERT_TRUE(m);
    EXPECT_EQ(static_cast<uint32_t>(m->header.dataLength), 1200u);
    expectResult(*m, 0, 0, 0);
}

TEST_F(DocumentDataTest, ShutdownEndsTheThreadWhileTheScannerIsSilentHalfWayThroughADocument) {
    buildFlowQueues();
    startDocData();
    transfer(kFront, 1, 0, pattern(100, 1), false);
    // The next header announces data that never comes: the thread waits in
    // the data read.
    header(kFront, 1, 100, 5000, true);
    // Makes sure that the thread has read the header and gone on to the data, so that the shutdown
    // meets it in that read and not between documents.
    ASSERT_TRUE(waitForTrace("Requested size of this Transfer: 5000 bytes"));
    // The event is set before the transfers are cancelled, so that the thread already finds the
    // shutdown signalled when its read comes back.
    platform::setEvent(docShutdown_);
    usb::CancelTransfers();
    // Joined here because the end of the thread is what is being tested; the join in TearDown then
    // has nothing left to do.
    docThread_.join();
}

}  // namespace
}  // namespace kvmgr::testing

namespace kvmgr::testing {
namespace {

// One cheque end to end inside the controller: fed, its data read from the
// pipe, turned into renditions and reader answers by the stand-in workers and
// filed in its record by the response thread, its length asked of the scanner.
class DocumentPipelineTest : public DocumentDataTest {
protected:
    // The response thread is stopped first, then the event ends the workers, and the base class
    // joins the document thread last. All of them use the fixture's queues, so none may still run
    // when the fixture goes. The event has to be set before the joins, or they would wait forever.
    void TearDown() override {
        controller().stopResponseThread();
        // The thread may not exist if an ASSERT ended the test early.
        if (response_.joinable()) response_.join();
        platform::setEvent(docShutdown_);
        for (std::thread& t : workers_) t.join();
        DocumentDataTest::TearDown();
    }
    std::thread response_;
    std::vector<std::thread> workers_;
};

TEST_F(DocumentPipelineTest, AFedChequeEndsInItsRecordWithItsImagesResultsAndLength) {
    FlowQueueSettings settings;
    settings.requestedDevices = requested::kFront1 | requested::kRear1;
    settings.compressionFront1 = 2;
    settings.compressionRear1 = 2;
    settings.frontIlluminations = 1;
    settings.rearIlluminations = 1;
    ASSERT_TRUE(queues_.setupImageQueues(settings));
    CWController& c = controller();
    // Prepares the response side, while the test itself supplies the thread that runs its loop.
    ASSERT_TRUE(c.CreateResponseThread(nullptr));
    response_ = std::thread([&c] { c.t_waitWTrackRspThread(); });
    // Starts six workers, one for each row from 2 to 7.
    for (int row = 2; row <= 7; ++row)
        workers_.emplace_back([this, row] { RunStandInWorker(row, {&queues_, &semaphores_, &docShutdown_}); });
    startDocData();
    // The feed moves no sheet: the test sends the document's data itself.
    scanner_.loadHopper({});

    c.m_CurrentDocIdFed = 99;
    // The id comes from the controller and is used for the feed, the length answer, the transfers
    // and the lookup, which all have to agree on the document.
    const uint32_t id = c.AddNextDocument();
    ASSERT_EQ(c.FeedNextDoc(id, 0).result, 0);
    scanner_.withTrackController([&](sim::TrackControllerState& s) {
        // The length goes out low byte first: 422 is 0x1A6, so the bytes are 0xA6 and 1. It is
        // queued before the document's data, so that it is ready when the controller asks, and it
        // ends up as 60 tenths in the record.
        s.documentLengthAnswers.push_back({static_cast<uint8_t>(id), 0, 0, 0, 422 & 0xFF, 422 >> 8, 0});
    });
    const auto front = pattern(40000, 1), rear = pattern(30000, 2), micr = pattern(2048, 3);
    transfer(kMicr, id, 0, micr, true);
    transfer(kFront, id, 0, front, true);
    transfer(kRear, id, 0, rear, true);

    std::optional<TrackDocumentRecord> record;
    // The parts of the record are filled in by several threads in no fixed order, so the test
    // polls until they are all there. The record is fetched anew on each try, and the last one
    // fetched is checked below.
    ASSERT_TRUE(waitUntil(
        [&] {
            record = c.findDocument(static_cast<uint16_t>(id));
            return record && record->fed && record->micrDone && record->doubleDocDone &&
                   record->images[kImgFront1].present && record->images[kImgRear1].present;
        },
        kItemWaitMs));
    EXPECT_EQ(record->lengthTenths, 60);
    EXPECT_EQ(record->images[kImgFront1].data, front);
    EXPECT_EQ(record->images[kImgRear1].data, rear);
    EXPECT_EQ(record->doubleDocBits, 0u);
    EXPECT_EQ(record->codeLine[0][0], '\0');
    EXPECT_EQ(record->docCompleteStatus, 0u);
}

}  // namespace
}  // namespace kvmgr::testing
