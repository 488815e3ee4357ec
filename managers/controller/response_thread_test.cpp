// The response thread's handlers over real queues, with a scripted
// track-command thread answering the length command.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "interface/link/link_ids.h"
#include "managers/controller/controller_test_fixture.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/reader_services.h"
#include "platform/ini_file.h"

namespace kvmgr {
namespace {

using testing::ControllerFixture;
using testing::ScriptedReply;

constexpr int32_t kBitonalCompression = 2;

class ResponseThreadTest : public ControllerFixture {
protected:
    ~ResponseThreadTest() override { stopThread(); }

    void addRecord(uint16_t docId) {
        TrackDocumentRecord r;
        InitDocumentRecord(r);
        r.docId = docId;
        controller_->addDocument(r);
    }
    template <typename Fill>
    void post(BufQueId id, Fill&& fill) {
        uint8_t* item = queues_.openNewBufQue(id);
        ASSERT_NE(item, nullptr) << bufQueName(id);
        std::memset(item, 0, static_cast<std::size_t>(queues_.getBufSize(id)));
        fill(item);
        ASSERT_TRUE(queues_.closeNewBufQue(id));
    }
    // The queues of one bitonal image, front image 1 or rear image 1, and
    // those of the other devices asked for.
    void bitonalImageQueue(bool front, uint32_t otherDevices = 0) {
        FlowQueueSettings settings;
        settings.requestedDevices = (front ? requested::kFront1 : requested::kRear1) | otherDevices;
        (front ? settings.compressionFront1 : settings.compressionRear1) = kBitonalCompression;
        (front ? settings.frontIlluminations : settings.rearIlluminations) = 1;
        ASSERT_TRUE(queues_.setupImageQueues(settings));
    }
    void postRendition(BufQueId id, uint16_t docId, const std::vector<uint8_t>& data, uint8_t result = 0) {
        post(id, [&](uint8_t* item) {
            BufferItemHeader h{};
            h.documentId = docId;
            h.result = result;
            h.exceptionType = result != 0 ? 16 : 0;
            h.secondaryCode = result != 0 ? 3 : 0;
            h.dataLength = static_cast<uint32_t>(data.size());
            std::memcpy(item, &h, sizeof h);
            if (!data.empty()) std::memcpy(item + kBufferItemHeaderSize, data.data(), data.size());
        });
    }
    // The length command's reply: docId, device length, auto-dispose.
    void answerLength(uint32_t docId, uint16_t length) {
        std::vector<uint8_t> reply(7, 0);
        wire::storeLe32(reply.data(), docId);
        reply[4] = static_cast<uint8_t>(length);
        reply[5] = static_cast<uint8_t>(length >> 8);
        answer(ScriptedReply{{}, reply});
    }
    void startThread() {
        ASSERT_TRUE(controller_->CreateResponseThread(nullptr));
        thread_ = std::thread([this] { controller_->t_waitWTrackRspThread(); });
    }
    void stopThread() {
        if (!thread_.joinable()) return;
        platform::setEvent(shutdown_);
        thread_.join();
    }
    bool waitForTrace(const std::string& text) {
        for (int i = 0; i < 5000; ++i) {
            for (std::string& line : newLines()) lines_.push_back(std::move(line));
            for (const std::string& line : lines_)
                if (line.find(text) != std::string::npos) return true;
            platform::sleepMs(2);
        }
        return false;
    }
    std::size_t indexOf(const std::string& text) const {
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return i;
        return lines_.size();
    }

    std::thread thread_;
    std::vector<std::string> lines_;
};

TEST_F(ResponseThreadTest, RawDetailsOfAnUnknownDocumentSendNoLengthCommand) {
    commandThread();
    startThread();
    post(BufQueId::MicrRawDetails, [](uint8_t* item) { wire::storeLe32(item, 42); });
    semaphores_.release(InterThreadSem::Sem2RawMicrDblDocAvail);
    ASSERT_TRUE(waitForTrace("WCONTROLLER: MicrRawDD failed."));
    // The splitter may still run; the length is never asked.
    EXPECT_EQ(platform::waitOne(semaphores_.get(InterThreadSem::Sem1RawMicrDblDocAvail), 0), platform::kWaitObject0);
    EXPECT_TRUE(commandThread().commands().empty());
}

TEST_F(ResponseThreadTest, RawDetailsOfAKnownDocumentMarkItFedWithItsLength) {
    answerLength(5, 1000);
    startThread();
    addRecord(5);
    post(BufQueId::MicrRawDetails, [](uint8_t* item) { wire::storeLe32(item, 5); });
    semaphores_.release(InterThreadSem::Sem2RawMicrDblDocAvail);
    ASSERT_EQ(platform::waitOne(controller_->object(ControllerObject::DocumentHasBeenFed), 10000),
              platform::kWaitObject0);
    const auto record = controller_->findDocument(5);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->fed);
    EXPECT_EQ(record->docLength, 1000);
    EXPECT_EQ(record->lengthTenths, 149);
    EXPECT_EQ(commandThread().commandIds(), (std::vector<uint32_t>{15}));
}

TEST_F(ResponseThreadTest, DeviceLengthsInTenthsOfAnInch) {
    struct Case {
        uint16_t length;
        uint16_t tenths;
    };
    // 422 is the smallest length of a 6.0-inch cheque; a length the
    // conversion takes below zero is stored as too short, 0.
    const Case cases[] = {{1000, 149}, {422, 60}, {421, 59}, {32, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        addRecord(9);
        answerLength(9, c.length);
        controller_->GetDocumentLength(9);
        const auto record = controller_->findDocument(9);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->lengthTenths, c.tenths);
        controller_->FlushDocumentList();
    }
}

TEST_F(ResponseThreadTest, ASecondFront1IsDroppedAndTheFirstKept) {
    ASSERT_NO_FATAL_FAILURE(bitonalImageQueue(true));
    addRecord(5);
    postRendition(BufQueId::Front1, 5, {1, 2, 3});
    postRendition(BufQueId::Front1, 5, {9, 9, 9, 9});
    EXPECT_EQ(controller_->HandleProcessedImage(BufQueId::Front1), 0);
    EXPECT_EQ(controller_->HandleProcessedImage(BufQueId::Front1), 0);
    const auto record = controller_->findDocument(5);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->images[kImgFront1].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(record->images[kImgFront1].size, 3u);
    EXPECT_TRUE(traced("Discarding duplicate f1 for docId=5"));
    EXPECT_EQ(platform::waitOne(controller_->object(ControllerObject::FrontImageRenditionAvail), 0),
              platform::kWaitObject0);
}

TEST_F(ResponseThreadTest, AnImageWithoutMemoryIsLeftEmptyPresentAndIncomplete) {
    ASSERT_NO_FATAL_FAILURE(bitonalImageQueue(false));
    controller_->setImageAllocator([](std::vector<uint8_t>&, std::size_t) { return false; });
    addRecord(6);
    postRendition(BufQueId::Rear1, 6, std::vector<uint8_t>(100, 7));
    EXPECT_EQ(controller_->HandleProcessedImage(BufQueId::Rear1), 0);
    const auto record = controller_->findDocument(6);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->images[kImgRear1].present);
    EXPECT_EQ(record->images[kImgRear1].size, 0u);
    EXPECT_EQ(record->docCompleteStatus & kDocImageIncomplete, kDocImageIncomplete);
    EXPECT_TRUE(traced("no memory for image rear 1 of docId = 6"));
}

// A failed image or OCR band of a document the application has not been
// shown raises its exception only once the read complete has gone out, so
// that the exception's flush completes the document rather than dropping it
// unseen; after the read complete it is raised at once. Either way the
// document is marked incomplete and its first failure is raised once.
TEST_F(ResponseThreadTest, ADocumentsFailureIsRaisedOnceTheDocumentHasBeenShown) {
    ASSERT_NO_FATAL_FAILURE(bitonalImageQueue(true, requested::kOcrReader));
    controller_->m_RequestedDevices = requested::kFront1;
    constexpr uint32_t kFailureCode = 0x1630003;  // device error 3
    struct Source {
        const char* name;
        std::function<void()> fail;
        uint32_t incomplete;
    };
    const Source sources[] = {
        {"front image",
         [&] {
             postRendition(BufQueId::Front1, 5, {}, 2);
             EXPECT_EQ(controller_->HandleProcessedImage(BufQueId::Front1), 0);
         },
         kDocImageIncomplete},
        {"OCR band",
         [&] {
             post(BufQueId::OcrResult, [](uint8_t* item) {
                 wire::storeLe32(item, 5);
                 item[4] = 2, item[5] = 16, item[6] = 3;
             });
             controller_->HandleOCRResults();
         },
         kDocOcrIncomplete},
    };
    for (const Source& source : sources) {
        for (const bool shownFirst : {false, true}) {
            SCOPED_TRACE(std::string(source.name) + (shownFirst ? ", read complete first" : ", failure first"));
            controller_->ClearException();
            TrackDocumentRecord r;
            InitDocumentRecord(r);
            r.docId = 5;
            r.micrDone = r.doubleDocDone = true;
            r.readCompleteSent = shownFirst;
            controller_->addDocument(r);
            controller_->m_CurrentDocIdFed = 5;
            controller_->m_DocsInFlight = 1;
            source.fail();
            source.fail();
            EXPECT_EQ(exceptionCode(), shownFirst ? kFailureCode : 0u);
            if (!shownFirst) {
                EXPECT_FALSE(controller_->findDocument(5)->inException);
                {
                    std::lock_guard<std::mutex> guard(peers_.lock);
                    peers_.events.clear();
                }
                controller_->st_tc_ReadComplete();
                {
                    std::lock_guard<std::mutex> guard(peers_.lock);
                    ASSERT_EQ(peers_.events.size(), 1u);
                    EXPECT_EQ(peers_.events[0].id(), static_cast<uint32_t>(zqlink::E_DOCREADCOMPLETE));
                }
                EXPECT_EQ(exceptionCode(), kFailureCode);
                EXPECT_TRUE(controller_->findDocument(5)->inException);
            }
            const auto record = controller_->findDocument(5);
            ASSERT_TRUE(record);
            EXPECT_TRUE(record->readCompleteSent);
            EXPECT_EQ(record->docCompleteStatus & source.incomplete, source.incomplete);
            controller_->FlushDocumentList();
        }
    }
}

TEST_F(ResponseThreadTest, ADoubleDocumentIsOutsortedWithTheSettingAndAnExceptionWithout) {
    for (const bool outsort : {true, false}) {
        SCOPED_TRACE(outsort);
        controller_->ClearException();
        controller_->m_FlowParameters.doubleDocOutsortPocket = outsort ? 2 : 0;
        addRecord(8);
        post(BufQueId::DoubleDocResult, [](uint8_t* item) {
            wire::storeLe32(item, 8);
            wire::storeLe32(item + kDdocBitsAt, kDdocBitDouble);
        });
        controller_->HandleDDResults();
        const auto record = controller_->findDocument(8);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->doubleDocBits, kDdocBitDouble);
        if (outsort) {
            EXPECT_EQ(record->docRdrStatus & kRdrDoubleDocOutsort, kRdrDoubleDocOutsort);
            EXPECT_TRUE(record->autoOutsorted);
            EXPECT_EQ(exceptionCode(), 0u);
        } else {
            EXPECT_TRUE(record->doubleDocDetected);
            uint32_t type = 0, device = 0, code = 0;
            controller_->GetException(type, device, code);
            EXPECT_EQ(code, kExcDoubleDocument);
            EXPECT_EQ(device, 1u);
            EXPECT_EQ(type, 6u);
        }
        controller_->FlushDocumentList();
    }
}

TEST_F(ResponseThreadTest, JamBitsOfADocumentStatusAreRaisedInTableOrder) {
    addRecord(3);
    post(BufQueId::ErrorQueue, [](uint8_t* item) {
        usb::DeviceStatusItem s{};
        s.kind = 2;
        s.statusWord = 3;
        s.documentHalf = 0x0009;  // item byte 11 = 0x09
        std::memcpy(item, &s, sizeof s);
    });
    controller_->HandleDeviceStatus();
    for (std::string& line : newLines()) lines_.push_back(std::move(line));
    const std::size_t first = indexOf("New exception: Exception=0x800343 ExceptionType=6, ExceptionDevice=1x");
    const std::size_t second = indexOf("New exception: Exception=0x800352 ExceptionType=6, ExceptionDevice=100x");
    ASSERT_LT(first, lines_.size());
    ASSERT_LT(second, lines_.size());
    EXPECT_LT(first, second);
    uint32_t type = 0, device = 0, code = 0;
    controller_->GetException(type, device, code);
    EXPECT_EQ(code, 0x800352u);
    EXPECT_EQ(device, 0x100u);
    EXPECT_TRUE(controller_->findDocument(3)->jammed);
}

TEST_F(ResponseThreadTest, MachineStatusKeepsHopperButtonAndCardFlags) {
    post(BufQueId::ErrorQueue, [](uint8_t* item) {
        usb::DeviceStatusItem s{};
        s.kind = 1;
        s.statusWord = 0x01000100;  // S0 0, S1 docs in hopper, S2 0, S3 card
        std::memcpy(item, &s, sizeof s);
    });
    controller_->HandleDeviceStatus();
    EXPECT_EQ(controller_->m_bHopperEmpty, 0);
    EXPECT_EQ(controller_->m_bIdCardPresent, 1);
    post(BufQueId::ErrorQueue, [](uint8_t* item) {
        usb::DeviceStatusItem s{};
        s.kind = 1;
        s.statusWord = 0x00010000;  // hopper empty, the button pressed
        std::memcpy(item, &s, sizeof s);
    });
    controller_->HandleDeviceStatus();
    EXPECT_EQ(controller_->m_bHopperEmpty, 1);
    EXPECT_EQ(controller_->m_bButtonPressed, 1);
    EXPECT_TRUE(traced("Received button pressed event from scanner"));
    EXPECT_EQ(platform::waitOne(controller_->object(ControllerObject::StartStopButton), 0), platform::kWaitObject0);
}

TEST_F(ResponseThreadTest, CopyCodelineCountsCantReadsRemovesBlanksAndCutsAt95) {
    char out[kRecordCodeLineBytes];
    uint16_t cantReads = 0;
    const char five[] = {'1', '2', ' ', 0x1A, '3'};
    EXPECT_EQ(controller_->CopyCodeline(5, out, cantReads, five, true), 4u);
    EXPECT_EQ(cantReads, 1);
    EXPECT_EQ(std::string(out), std::string("12\x1A" "3"));
    EXPECT_EQ(controller_->CopyCodeline(5, out, cantReads, five, false), 5u);

    const std::string longLine = std::string(60, '7') + std::string(10, ' ') + std::string(60, '8');
    EXPECT_EQ(controller_->CopyCodeline(static_cast<uint32_t>(longLine.size()), out, cantReads, longLine.c_str(), true),
              95u);
    EXPECT_EQ(std::string(out), std::string(60, '7') + std::string(35, '8'));
}

TEST_F(ResponseThreadTest, AFlushSendsEveryEventInOrderBeyondOneTable) {
    controller_->m_RequestedDevices = requested::kFront1 | requested::kRear1;
    for (uint16_t id = 1; id <= 7; ++id) {
        TrackDocumentRecord r;
        InitDocumentRecord(r);
        r.docId = id;
        r.processDocReceived = true;
        controller_->addDocument(r);
    }
    controller_->FlushDocumentList();
    ASSERT_EQ(peers_.flushEvents.size(), 21u);
    for (std::size_t i = 0; i < 21; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(peers_.flushEvents[i].docId, i / 3 + 1);
        EXPECT_EQ(peers_.flushEvents[i].kind, static_cast<FlushEventKind>(i % 3));
    }
}

TEST_F(ResponseThreadTest, FinishingAfterADisconnectReportsTheFlowStoppedOrReady) {
    struct Case {
        uint32_t sorterState;
        uint32_t event;
        uint32_t stateAfter;
    };
    for (const Case c : {Case{SORTER_STOPPINGFLOW, zqlink::E_FLOWSTOPPED, SORTER_READY},
                         Case{SORTER_READY, zqlink::E_READYTOPROCESS, SORTER_READY}}) {
        SCOPED_TRACE(c.sorterState);
        peers_.events.clear();
        controller_->m_SorterState = c.sorterState;
        controller_->FinishAfterDisconnect();
        ASSERT_EQ(peers_.events.size(), 1u);
        EXPECT_EQ(peers_.events[0].id(), c.event);
        EXPECT_FALSE(peers_.events[0].viaSendEvent);
        EXPECT_EQ(controller_->m_SorterState.load(), c.stateAfter);
    }
    peers_.events.clear();
    controller_->m_SorterState = SORTER_FLOWING;
    controller_->FinishAfterDisconnect();
    EXPECT_TRUE(peers_.events.empty());
}

TEST_F(ResponseThreadTest, TheRunFlagEndsTheThreadThroughTheDisconnectFinish) {
    startThread();
    controller_->m_SorterState = SORTER_READY;
    controller_->stopResponseThread();
    thread_.join();
    ASSERT_EQ(peers_.events.size(), 1u);
    EXPECT_EQ(peers_.events[0].id(), static_cast<uint32_t>(zqlink::E_READYTOPROCESS));
}

TEST(FeedingArithmetic, TheOldestInFlightAndTheDevicePositions) {
    EXPECT_EQ(docIdBeingRead(1, 3), 99u);
    EXPECT_EQ(docIdBeingRead(2, 3), 100u);
    EXPECT_EQ(CWController::endorseDevicePosition(10), 706);
    EXPECT_EQ(CWController::endorseDevicePosition(0), 641);
}

}  // namespace
}  // namespace kvmgr

namespace kvmgr {
namespace {

using testing::ControllerFixture;

TEST_F(ControllerFixture, PresetEndorsementTokensAreFilledIntoThePageBlock) {
    // "Seq %nnnn on %D/%M/%C%Y" as the method handling compiles it.
    EndorserTokenTable tokens;
    char line[kEndorseLineBytes] = "Seq 0000 on 00/00/0000";
    tokens.sequence[0][0] = {4, 4};
    tokens.sequenceCount[0] = 1;
    const std::array<int16_t, 4> at{18, 20, 15, 12};  // %C %Y %M %D
    for (int kind = 0; kind < 4; ++kind) {
        tokens.tokens[0][kind][0] = at[static_cast<std::size_t>(kind)];
        tokens.tokenCount[0][kind] = 1;
    }
    tokens.hasToken[0] = true;
    settings_->PAGEPRESETENDORSEMENT = 1;
    settings_->PAGEENDREARPOSITION = 12;
    settings_->ENDREARFONTNUMBER = 3;
    settings_->PresetEndorserSequenceNumberStartNotControlledByApp = 1;
    std::memcpy(settings_->PAGEENDREARLINE[0], line, sizeof line);

    // A controller whose context carries the page tokens.
    ControllerContext context;
    context.writeRoot = root_.string();
    context.snapshotSettings = [this](ApplicationSettings& s) { s = *settings_; };
    context.pageTokens = &tokens;
    CWController controller(std::move(context));
    controller.m_EndorserSequenceLimit = 10000;
    controller.m_EndorserSequenceIncrement = 1;
    std::tm date{};
    date.tm_year = 2026 - 1900;
    date.tm_mon = 11;
    date.tm_mday = 7;
    zqlink::EndorsementParams block{};
    EXPECT_EQ(controller.BuildPresetEndorsement(42, date, block), 0);
    EXPECT_EQ(std::string(block.line[0], block.lineLength[0]), "Seq 0042 on 07/12/2026");
    EXPECT_EQ(block.options, 1);
    EXPECT_EQ(block.position, 12);
    EXPECT_EQ(block.fontNumber, 3);
    EXPECT_EQ(block.logoNumber, 0);
    EXPECT_EQ(platform::ini::getInt("Preset Endorser Parameters", "EndRearSequenceNumberStart", 0,
                                    (root_.string() + "\\Quindle\\BIN\\SeqNum.ini").c_str()),
              43);

    // A number at the limit starts again at the increment.
    EXPECT_EQ(controller.BuildPresetEndorsement(10000, date, block), 0);
    EXPECT_EQ(std::string(block.line[0], block.lineLength[0]).substr(0, 8), "Seq 0001");

    settings_->PAGEPRESETENDORSEMENT = 0;
    EXPECT_EQ(controller.BuildPresetEndorsement(1, date, block), 0);
    EXPECT_EQ(block.options, 0);
    EXPECT_EQ(block.lineLength[0], 0);
}

}  // namespace
}  // namespace kvmgr
