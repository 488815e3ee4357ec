// The stand-in image and reader workers over real queues and semaphores.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/reader_services.h"
#include "managers/controller/stand_in_workers.h"
#include "platform/kernel_objects.h"

namespace kvmgr {
namespace {

constexpr uint32_t kWaitMs = 10000;
constexpr int32_t kBitonal = 2;

class StandInWorkersTest : public ::testing::Test {
protected:
    StandInWorkersTest() : queues_(BufQueMgrOptions{false}) {
        EXPECT_TRUE(semaphores_.create());
        FlowQueueSettings settings;
        settings.requestedDevices = requested::kFront1 | requested::kFront2 | requested::kOcrReader;
        settings.compressionFront1 = kBitonal;
        settings.compressionFront2 = kBitonal;
        settings.frontIlluminations = 1;
        EXPECT_TRUE(queues_.setupImageQueues(settings));
        for (int row = kFirstStandInRow; row <= kLastStandInRow; ++row)
            threads_.emplace_back([this, row] { RunStandInWorker(row, {&queues_, &semaphores_, &shutdown_}); });
    }
    ~StandInWorkersTest() override {
        platform::setEvent(shutdown_);
        for (std::thread& t : threads_) t.join();
    }

    void postRaw(BufQueId id, InterThreadSem wake, uint32_t docId, const std::vector<uint8_t>& data) {
        uint8_t* item = queues_.openNewBufQue(id);
        ASSERT_NE(item, nullptr);
        BufferItemHeader h{};
        h.documentId = docId;
        h.dataLength = static_cast<uint32_t>(data.size());
        std::memcpy(item, &h, sizeof h);
        if (!data.empty()) std::memcpy(item + kBufferItemHeaderSize, data.data(), data.size());
        ASSERT_TRUE(publishBufQue(queues_, id, semaphores_.get(wake)));
    }
    // The next item of a result queue after its semaphore: header and data.
    std::pair<BufferItemHeader, std::vector<uint8_t>> take(BufQueId id, InterThreadSem wake) {
        EXPECT_EQ(platform::waitOne(semaphores_.get(wake), kWaitMs), platform::kWaitObject0) << bufQueName(id);
        const uint8_t* item = queues_.openOldestBufQue(id);
        if (item == nullptr) return {};
        BufferItemHeader h{};
        std::memcpy(&h, item, sizeof h);
        const auto size = static_cast<std::size_t>(queues_.getBufSize(id));
        std::vector<uint8_t> data(item + kBufferItemHeaderSize,
                                  item + std::min(size, kBufferItemHeaderSize + h.dataLength));
        std::vector<uint8_t> whole(item, item + size);
        queues_.closeOldestBufQue(id);
        queues_.freeOldestBufQue(id);
        last_ = whole;
        return {h, data};
    }

    CBufQueMgr queues_;
    InterThreadSemaphores semaphores_;
    platform::Handle shutdown_ = platform::createEvent(true, false);
    std::vector<std::thread> threads_;
    std::vector<uint8_t> last_;
};

TEST_F(StandInWorkersTest, EachRawFrontItemIsCopiedUnchangedIntoEveryFrontRendition) {
    std::vector<uint8_t> raw(5000);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 13);
    postRaw(BufQueId::FrontRaw, InterThreadSem::Sem1FrontRawImageAvail, 12, raw);
    for (const auto& [queue, sem] : {std::pair{BufQueId::Front1, InterThreadSem::Sem2Front1Avail},
                                     std::pair{BufQueId::Front2, InterThreadSem::Sem2Front2Avail}}) {
        SCOPED_TRACE(bufQueName(queue));
        const auto [header, data] = take(queue, sem);
        EXPECT_EQ(static_cast<uint32_t>(header.documentId), 12u);
        EXPECT_EQ(header.result, 0);
        EXPECT_EQ(data, raw);
    }
    // Nothing for a rendition the flow did not build.
    EXPECT_EQ(platform::waitOne(semaphores_.get(InterThreadSem::Sem2Front3Avail), 0), platform::kWaitTimeout);
}

TEST_F(StandInWorkersTest, ARawItemTooLargeForARenditionBecomesAFailedRendition) {
    const auto renditionData = itemDataCapacity(static_cast<std::size_t>(queues_.getBufSize(BufQueId::Front1)));
    postRaw(BufQueId::FrontRaw, InterThreadSem::Sem1FrontRawImageAvail, 13,
            std::vector<uint8_t>(renditionData + 1, 0x55));
    const auto [header, data] = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
    EXPECT_EQ(static_cast<uint32_t>(header.documentId), 13u);
    EXPECT_EQ(header.result, 2);
    EXPECT_EQ(header.exceptionType, kRenditionTooLargeException);
    EXPECT_EQ(header.secondaryCode, kRenditionTooLargeSecondary);
    EXPECT_TRUE(data.empty());
}

TEST_F(StandInWorkersTest, TheReadersAnswerEveryDocumentAsNotConfigured) {
    postRaw(BufQueId::MicrDblDocRaw, InterThreadSem::Sem1RawMicrDblDocAvail, 21, std::vector<uint8_t>(300, 1));
    auto [micr, micrData] = take(BufQueId::MicrResult, InterThreadSem::Sem2MicrResultAvail);
    EXPECT_EQ(static_cast<uint32_t>(micr.documentId), 21u);
    EXPECT_EQ(micr.result, 0);
    EXPECT_EQ(last_[kCodelineLength], 0);
    auto [ddoc, ddocData] = take(BufQueId::DoubleDocResult, InterThreadSem::Sem2DoubleDocResultAvail);
    EXPECT_EQ(static_cast<uint32_t>(ddoc.documentId), 21u);
    EXPECT_EQ(ddoc.result, 0);
    uint32_t bits = 1;
    std::memcpy(&bits, last_.data() + kDdocBitsAt, sizeof bits);
    EXPECT_EQ(bits, 0u);
    // The front image hands its code-line band to the OCR reader, which
    // answers with three empty lines.
    postRaw(BufQueId::FrontRaw, InterThreadSem::Sem1FrontRawImageAvail, 22, std::vector<uint8_t>(10, 2));
    take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
    take(BufQueId::Front2, InterThreadSem::Sem2Front2Avail);
    auto [ocr, ocrData] = take(BufQueId::OcrResult, InterThreadSem::Sem2OcrResultAvail);
    EXPECT_EQ(static_cast<uint32_t>(ocr.documentId), 22u);
    for (std::size_t at : kOcrLengthAt) EXPECT_EQ(last_[at], 0);
}

TEST_F(StandInWorkersTest, AFlushedRawItemGivesNoResult) {
    uint8_t* item = queues_.openNewBufQue(BufQueId::MicrDblDocRaw);
    ASSERT_NE(item, nullptr);
    BufferItemHeader h{};
    h.documentId = 30;
    recordItemFailure(h, kItemExceptionUsbError, 128);
    std::memcpy(item, &h, sizeof h);
    ASSERT_TRUE(publishBufQue(queues_, BufQueId::MicrDblDocRaw, semaphores_.get(InterThreadSem::Sem1RawMicrDblDocAvail)));
    postRaw(BufQueId::MicrDblDocRaw, InterThreadSem::Sem1RawMicrDblDocAvail, 31, {});
    EXPECT_EQ(take(BufQueId::MicrResult, InterThreadSem::Sem2MicrResultAvail).first.documentId, 31u);
}

TEST(EndorserRenderer, TheStandInDrawsABlankImageOfTheWidthAskedFor) {
    std::vector<uint8_t> out(4096, 0xFF);
    EndorserImage image;
    image.width = 100;
    ASSERT_TRUE(GenerateEndorserBMP({"A", "B", "", ""}, "", 0, 1, image, out));
    EXPECT_EQ(image.width, 100);
    EXPECT_EQ(image.height, kEndorserImageHeight);
    EXPECT_EQ(image.dots, 0u);
    const std::size_t bytes = (100 + 7) / 8 * kEndorserImageHeight;
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<long>(bytes), [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace kvmgr
