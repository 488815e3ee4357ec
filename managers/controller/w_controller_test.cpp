/*
 * Drives the controller that ControllerFixture supplies as controller_ and checks what comes out
 * of it: semaphore counts, queued copies, trace lines, log files and the events gathered in
 * peers_. The tests go through posted methods, exception arbitration, settle times, the manager
 * error log, and then document bookkeeping and state reporting. The two counting helpers consume
 * what they count, so a test reads a given semaphore once, after the last step that may signal it.
 * Steps within a test often build on the state left by earlier ones, so their order matters.
 */
#include "managers/controller/w_controller.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "interface/link/link_records.h"
#include "managers/controller/controller_test_fixture.h"

namespace kvmgr {
namespace {

using testing::ControllerFixture;

class PostMethodTest : public ControllerFixture {
protected:
    template <typename Record>
    PostResult post(const Record& record) {
        // The byte count comes from the deduced record type, so it follows the struct that is
        // passed.
        return controller_->postMethod(&record, sizeof record);
    }
    // Counts by draining: each wait with a zero timeout that succeeds takes one count, and the
    // first that fails ends the loop. A second call without a new post in between returns 0.
    uint32_t semaphoreCount(int id) {
        uint32_t n = 0;
        while (platform::waitOne(controller_->methodSemaphore(id), 0) == platform::kWaitObject0) ++n;
        return n;
    }
};

TEST_F(PostMethodTest, InvalidIdsAreTracedAndReleaseNothing) {
    // The valid ids have gaps: 4 and 9 are accepted elsewhere in these tests while 5 is refused
    // here, so a plain range check in postMethod would not pass.
    for (uint32_t id : {0u, 5u, 12u, 17u, 30u, 45u, 51u, 1000u}) {
        zqlink::MethodIdOnly record{id};
        EXPECT_EQ(post(record), PostResult::Invalid) << id;
        EXPECT_TRUE(traced("WCTRL: W #0: Invalid method " + std::to_string(id))) << id;
    }
    // Sweeping the ids from 1 to kMethodCount also catches a refused post that wakes the semaphore
    // of some other method.
    for (int id = 1; id <= kMethodCount; ++id) EXPECT_EQ(semaphoreCount(id), 0u) << id;
}

TEST_F(PostMethodTest, NvmBlockIndexIsCutToItsLowBitsExceptTheApplicationBlockAndMinusOne) {
    // 13 is binary 1101 and keeps its low three bits, 101, which is 5; 7 fits in three bits and
    // stays. The last two rows are the exceptions that must pass through uncut.
    const struct {
        uint32_t given, kept;
    } cases[] = {{13, 5}, {7, 7}, {kNvmAppBlockIndex, kNvmAppBlockIndex}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const auto& c : cases) {
        zqlink::MethodNvmBlock record{};
        record.id = zqlink::M_READNVMBLOCK;
        record.blockIndex = c.given;
        ASSERT_EQ(post(record), PostResult::Posted);
        // Taking the copy in each round empties the queue again, so the next round reads its own
        // record and not an older one.
        const std::vector<uint8_t> copy = controller_->takeMethodCopy(zqlink::M_READNVMBLOCK);
        // The size is asserted before the read at offset 8, because a missing copy comes back as
        // an empty vector.
        ASSERT_EQ(copy.size(), sizeof record);
        EXPECT_EQ(wire::loadLe32(copy.data() + 8), c.kept) << c.given;
    }
}

TEST_F(PostMethodTest, ThirtyOnePostsLeaveThirtyPendingAndReportTheOneRefused) {
    zqlink::MethodStartFlow record{};
    record.id = zqlink::M_STARTFLOW;
    for (int i = 0; i < 30; ++i) {
        // The loop index serves as a serial number, so the copies taken later show both their
        // order and which post they came from.
        record.flowOptions = i;
        ASSERT_EQ(post(record), PostResult::Posted) << i;
    }
    newLines();
    record.flowOptions = 30;
    // Thirty copies are already pending, so this post, number 31, meets the limit. It must leave
    // both the copies and the semaphore at 30; if the two counts parted, a waiter could wake with
    // no copy to take.
    EXPECT_EQ(post(record), PostResult::Refused);
    EXPECT_TRUE(traced("WCTRL: W #0: Method 9 refused"));
    EXPECT_EQ(controller_->pendingCopies(zqlink::M_STARTFLOW), 30u);
    // Draining the semaphore does not remove copies: the loop below still takes all thirty, oldest
    // first.
    EXPECT_EQ(semaphoreCount(zqlink::M_STARTFLOW), 30u);
    // The refused copy did not replace a pending one.
    for (int i = 0; i < 30; ++i) {
        const auto copy = controller_->takeMethodCopy(zqlink::M_STARTFLOW);
        EXPECT_EQ(static_cast<int32_t>(wire::loadLe32(copy.data() + 4)), i);
    }
}

TEST_F(PostMethodTest, TwoProcessDocsBeforeTheFirstIsTakenKeepBothPocketsInOrder) {
    // The second document is posted before the first is taken, so a single slot per method would
    // lose pocket 1. The queue must hand out 1 and then 2.
    zqlink::MethodProcessDoc first{}, second{};
    first.id = second.id = zqlink::M_PROCESSDOC;
    first.stkPocket = 1;
    second.stkPocket = 2;
    ASSERT_EQ(post(first), PostResult::Posted);
    ASSERT_EQ(post(second), PostResult::Posted);
    const auto a = controller_->takeMethodCopy(zqlink::M_PROCESSDOC);
    const auto b = controller_->takeMethodCopy(zqlink::M_PROCESSDOC);
    ASSERT_EQ(a.size(), sizeof(zqlink::MethodProcessDoc));
    EXPECT_EQ(wire::loadLe16(a.data() + offsetof(zqlink::MethodProcessDoc, stkPocket)), 1);
    EXPECT_EQ(wire::loadLe16(b.data() + offsetof(zqlink::MethodProcessDoc, stkPocket)), 2);
    // Taking from an exhausted queue returns an empty vector at once; it does not wait for another
    // post.
    EXPECT_TRUE(controller_->takeMethodCopy(zqlink::M_PROCESSDOC).empty());
}

TEST_F(PostMethodTest, CopiesKeepWhatTheirMethodCarriesAndIdOnlyMethodsOnlyWake) {
    // The record is two 32-bit words, the id and one value, so the copy must be 8 bytes long: 4
    // for M_IDLE, then 5.
    const uint32_t idle[2] = {zqlink::M_IDLE, 5};
    ASSERT_EQ(controller_->postMethod(idle, sizeof idle), PostResult::Posted);
    const auto copy = controller_->takeMethodCopy(zqlink::M_IDLE);
    ASSERT_EQ(copy.size(), 8u);
    EXPECT_EQ(wire::loadLe32(copy.data()), 4u);
    EXPECT_EQ(wire::loadLe32(copy.data() + 4), 5u);

    zqlink::MethodIdOnly accept{zqlink::M_ACCEPT};
    ASSERT_EQ(post(accept), PostResult::Posted);
    // A method that carries nothing but its id leaves no copy behind. Its semaphore count is the
    // whole message, so a consumer must not expect takeMethodCopy to yield a record for it.
    EXPECT_EQ(controller_->pendingCopies(zqlink::M_ACCEPT), 0u);
    EXPECT_EQ(semaphoreCount(zqlink::M_ACCEPT), 1u);

    uint32_t outcome = 0;
    ReceiptPrintRequest receipt{kReceiptPrintMethod, 0, 1, 2, 3, 4, &outcome};
    ASSERT_EQ(post(receipt), PostResult::Posted);
    const auto kept = controller_->takeMethodCopy(kReceiptPrintMethod);
    ReceiptPrintRequest back;
    ASSERT_EQ(kept.size(), sizeof back);
    // The copy is a plain byte vector, so it is moved into a real struct before its fields are
    // read.
    std::memcpy(&back, kept.data(), sizeof back);
    // The queued bytes hold the address of the caller's variable and not its value, so a result
    // written through the copy would land in outcome.
    EXPECT_EQ(back.resultWord, &outcome);
}

TEST_F(PostMethodTest, EnterIdleDropsPendingMethodsWithTheirCopies) {
    zqlink::MethodStartFlow record{};
    record.id = zqlink::M_STARTFLOW;
    post(record);
    post(record);
    // Copies and semaphore counts have to go together: a count left behind would wake a waiter for
    // a method whose copy is gone.
    controller_->EnterIdle();
    EXPECT_EQ(controller_->pendingCopies(zqlink::M_STARTFLOW), 0u);
    EXPECT_EQ(semaphoreCount(zqlink::M_STARTFLOW), 0u);
    EXPECT_EQ(controller_->m_SorterState.load(), SORTER_POWEREDDOWN);
}

// ---- Exception arbitration ---------------------------------------------------------

class SetExceptionTest : public ControllerFixture {
protected:
    // Drains the exception semaphore in the same way as semaphoreCount, so it is called once,
    // after the steps to be counted.
    uint32_t wakes() {
        uint32_t n = 0;
        while (platform::waitOne(controller_->exceptionSemaphore(), 0) == platform::kWaitObject0) ++n;
        return n;
    }
};

TEST_F(SetExceptionTest, FirstWinsJamsAndDetachesOverwriteWithoutASecondWake) {
    // The rows form one chain, each starting from the code kept by the row before. The stored
    // column is the expected return value, which is true just for an exception that finds none
    // pending; an overwrite changes the kept code and still returns false.
    struct Step {
        uint32_t code, device, type;
        bool stored;
        uint32_t kept;
        const char* trace;
    };
    const Step steps[] = {
        {0x1630005, 0x20000, 5, true, 0x1630005, "SetException: New exception: Exception=0x1630005 ExceptionType=5, ExceptionDevice=20000x"},
        {0x1630007, 0x20000, 5, false, 0x1630005, "SetException: Tossing new exception: Tossed Exception=0x1630007"},
        {0x800352, 0x100, 6, false, 0x800352, "SetException: Overwriting. Original exception: Exception=0x1630005"},
        {kExcDoubleDocument, 1, 6, false, 0x800352, "SetException: Tossing new Double Doc exception"},
        {kExcTrackDetached, 0x20000, 5, false, kExcTrackDetached, "SetException: Overwriting."},
        {kExcBoardDetached, 0x20000, 5, false, kExcBoardDetached, "SetException: Overwriting."},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << std::hex << s.code);
        // In the third row the jam 0x800352 replaces 0x1630005 and the call returns false. Code
        // that needs to know what is pending must read the kept code and not rely on the return
        // value.
        EXPECT_EQ(controller_->SetException(s.code, s.device, s.type), s.stored);
        EXPECT_EQ(exceptionCode(), s.kept);
        EXPECT_TRUE(traced(s.trace));
    }
    // Six calls and three overwrites give one wake, so whoever is woken has to read the code
    // current at that moment and not assume the first one.
    EXPECT_EQ(wakes(), 1u);
}

TEST_F(SetExceptionTest, AJamReplacesADoubleDocumentAndTheDoubleDocumentNeverReplacesAJam) {
    EXPECT_TRUE(controller_->SetException(kExcDoubleDocument, 1, 6));
    // The jam takes over the slot although the call returns false, and the wake given for the
    // double document serves for both.
    EXPECT_FALSE(controller_->SetException(0x800343, 1, 6));
    EXPECT_EQ(exceptionCode(), 0x800343u);
    EXPECT_EQ(wakes(), 1u);
    // Clearing brings the code back to 0, the value that stands for no exception.
    controller_->ClearException();
    EXPECT_EQ(exceptionCode(), 0u);
}

TEST_F(SetExceptionTest, BuildExceptionCodeRaisesTheTableCodeWithItsTraceText) {
    // 60 is 0x3C, which reappears as the low byte of the expected code 0x163003C.
    controller_->BuildExceptionCode(60, 16);
    EXPECT_TRUE(traced("BuildExceptionCode: Unknown secondary type=60 for typeError=16"));
    uint32_t type, device, code;
    controller_->GetException(type, device, code);
    EXPECT_EQ(code, 0x163003Cu);
    EXPECT_EQ(type, 5u);
    EXPECT_EQ(device, 0x20000u);
    EXPECT_EQ(controller_->m_bExceptionPending, 1);
}

TEST_F(SetExceptionTest, PendingStateKeepsTheFirstUnlessDisconnectedOrReplaying) {
    controller_->SetPendingState(11);
    // 11 is already pending, so 8 is ignored; the disconnected state that follows is the one that
    // may displace it.
    controller_->SetPendingState(8);
    EXPECT_EQ(controller_->m_PendingState, 11u);
    controller_->SetPendingState(ST_TC_TRACK_DISCONNECTED);
    EXPECT_EQ(controller_->m_PendingState, ST_TC_TRACK_DISCONNECTED);
    // The pending state is zeroed by hand so that the replay case starts without an earlier state
    // that would win.
    controller_->m_PendingState = 0;
    controller_->ReplayingStates = 1;
    controller_->SetPendingState(8);
    EXPECT_EQ(controller_->m_PendingState, ST_TC_TRACK_CONNECTED);
}

// ---- Settle times --------------------------------------------------------------------

class SettleTimeTest : public ControllerFixture {
protected:
    TrackDocumentRecord document(uint16_t id) {
        TrackDocumentRecord r;
        // The record is initialised before the id is set, so everything but docId holds its
        // starting value.
        InitDocumentRecord(r);
        r.docId = id;
        return r;
    }
};

TEST_F(SettleTimeTest, AnEmptyListSettlesForTheNoOutstandingTimeWhateverTheException) {
    controller_->SetException(0x800343, 1, 6);
    // The pending jam adds nothing here: with no documents on the list the result is the plain
    // default of 200, and below it is the configured 321.
    EXPECT_EQ(controller_->GetTrackSettleTime(), 200u);
    writeDeviceIni("[Track]\r\nNoOutstandingDocsSettle=321\r\n");
    EXPECT_EQ(controller_->GetTrackSettleTime(), 321u);
}

TEST_F(SettleTimeTest, AnUnlistedCodeGivesTheDefaultBaseWithoutIncrements) {
    controller_->addDocument(document(1));
    controller_->SetException(0x1630005, 0x20000, 5);
    EXPECT_EQ(controller_->GetExceptionSettleTime(), 5500u);
    // Without clearing, the slot would still be taken when the second code is set, and the test
    // might measure the first one again.
    controller_->ClearException();
    controller_->SetException(0x800350, 0x100, 6);  // between the listed jam ranges
    EXPECT_EQ(controller_->GetExceptionSettleTime(), 5500u);
    // Outstanding documents without a pending state add the outstanding base.
    EXPECT_EQ(controller_->GetTrackSettleTime(), 11000u);
}

TEST_F(SettleTimeTest, AFeederJamCountsNothingForTheJammedDocumentButCountsTheOnesAhead) {
    controller_->m_RequestedDevices = 0x4 | 0x20;  // front 1, rear 1
    TrackDocumentRecord ahead = document(1);  // nothing received yet
    TrackDocumentRecord jammed = document(2);
    // This mark is where the walk over the list ends, so the order of the addDocument calls
    // decides which documents count: document 1 is ahead, document 3 behind.
    jammed.inException = true;
    controller_->addDocument(ahead);
    controller_->addDocument(jammed);
    controller_->addDocument(document(3));  // behind the jam: not walked
    // The total is 3160, all of it from the base and document 1. The two raw and two normal images
    // match the two requested sides; counting document 2 or 3 as well would raise the sum.
    controller_->SetException(0x800343, 1, 6);
    // Base 500 + 2 code-line items x 50 + 2 raw x 1200 + 2 normal images x 80.
    EXPECT_EQ(controller_->GetExceptionSettleTime(), 500u + 100u + 2400u + 160u);
    EXPECT_TRUE(traced("Exception Time: DocID 1 waiting for MICR"));
}

// ---- Manager error log -------------------------------------------------------------------

TEST_F(ControllerFixture, MgrErrorLogLinesAreExactAndHopperCodesAreNeverLogged) {
    std::memcpy(controller_->m_SerialNumber, "SN123", 5);
    // This count is the 7 that the log line shows as the life document count.
    controller_->m_Statistics.AddCount(kAddDocuments, 7);
    controller_->WriteMgrErrorLog(exceptionBytes(0x1630011));
    controller_->WriteMgrErrorLog(exceptionBytes(kExcHopperEmpty));
    controller_->WriteMgrErrorLog(exceptionBytes(kExcHopperEmptyIdCard));
    std::ifstream in(binPath("MgrError.log"));
    std::stringstream text;
    text << in.rdbuf();
    // The whole file has to match a pattern of one line, so a line written for either hopper code
    // would fail the test. The code 0x1630011 appears byte by byte, high byte first, as 01 63 00
    // 11 after a leading 00.
    EXPECT_TRUE(std::regex_match(
        text.str(), std::regex(R"(\d{4}/\d{2}/\d{2} @ \d{2}:\d{2}:\d{2} Erc=00 01 63 00 11 ,, Life Doc Count= 7, SerialNumber=SN123\n)")))
        << text.str();
}

TEST_F(ControllerFixture, MgrErrorLogMovesToTheSecondFileOncePastOneMebibyte) {
    {
        // The inner scope closes the stream, so the filler is in the file before the controller
        // appends to it.
        std::ofstream big(binPath("MgrError.log"));
        big << std::string(0x100000, 'x');
    }
    controller_->WriteMgrErrorLog(exceptionBytes(0x1630011));
    EXPECT_FALSE(std::filesystem::exists(binPath("MgrError.log")));
    ASSERT_TRUE(std::filesystem::exists(binPath("MgrError2.log")));
    // The filler is exactly 0x100000 bytes, so a larger second file proves that the new line was
    // appended first and the file moved afterwards.
    EXPECT_GT(std::filesystem::file_size(binPath("MgrError2.log")), 0x100000u);
    // The next line starts a fresh first file, which is why its size stays below 200 bytes.
    controller_->WriteMgrErrorLog(exceptionBytes(0x1630012));
    EXPECT_LT(std::filesystem::file_size(binPath("MgrError.log")), 200u);
}

// ---- Documents ---------------------------------------------------------------------------

TEST(DocumentIds, RunOneToHundredCyclically) {
    // Ids wrap from 100 to 1 and never pass through 0.
    EXPECT_EQ(nextDocId(100), 1u);
    EXPECT_EQ(nextDocId(7), 8u);
    // The count includes the starting id: three back from 2 are 2, 1 and 100, and three back from
    // 1 are 1, 100 and 99. A count of 0 returns the id itself.
    EXPECT_EQ(docIdBeingRead(2, 3), 100u);
    EXPECT_EQ(docIdBeingRead(1, 3), 99u);
    EXPECT_EQ(docIdBeingRead(50, 0), 50u);
    TrackDocumentRecord r;
    InitDocumentRecord(r);
    EXPECT_EQ(r.pImgOptions, 0xFFFFFFFFu);
    // 0 lies outside the cycle of 1 to 100, so a fresh record cannot be mistaken for a numbered
    // document.
    EXPECT_EQ(r.docId, 0);
}

TEST_F(ControllerFixture, TheDumpOfFinishedRecordsHoldsAllHundredOldestFirst) {
    // 130 records go into a store of 100, so the first 30 are pushed out and the oldest left is
    // 31. The ids run past 100 here just to make the order visible.
    for (uint16_t id = 1; id <= 130; ++id) {
        TrackDocumentRecord r;
        InitDocumentRecord(r);
        r.docId = id;
        controller_->RememberProcessedDocument(r);
    }
    const auto dump = controller_->processedDocuments();
    ASSERT_EQ(dump.size(), 100u);
    EXPECT_EQ(dump.front().docId, 31);
    EXPECT_EQ(dump.back().docId, 130);
}

TEST_F(ControllerFixture, FlushFinishesProcessedDocumentsAsDeletedAndDropsTheOthers) {
    controller_->m_RequestedDevices = 0x4;  // front image 1 only
    TrackDocumentRecord processed, notProcessed;
    InitDocumentRecord(processed);
    InitDocumentRecord(notProcessed);
    processed.docId = 4;
    // This flag alone decides the outcome: document 4 is finished with events and a statistics
    // count, while document 5 leaves the list silently.
    processed.processDocReceived = true;
    notProcessed.docId = 5;
    controller_->addDocument(processed);
    controller_->addDocument(notProcessed);
    controller_->FlushDocumentList();
    EXPECT_EQ(controller_->documentCount(), 0u);
    ASSERT_EQ(peers_.flushEvents.size(), 2u);
    // The requested front image is completed before the document itself, so a receiver has its
    // images settled when ProcessDocComplete arrives.
    EXPECT_EQ(peers_.flushEvents[0].kind, FlushEventKind::FrontImageComplete);
    EXPECT_EQ(peers_.flushEvents[1].kind, FlushEventKind::ProcessDocComplete);
    EXPECT_EQ(peers_.flushEvents[1].docId, 4);
    // Masking leaves other status bits free; just the deleted mark is required.
    EXPECT_EQ(peers_.flushEvents[1].status & kDocDeleted, kDocDeleted);
    EXPECT_EQ(controller_->m_Statistics.counter(kCntDocumentsPassed), 1u);
    EXPECT_EQ(controller_->processedDocuments().size(), 1u);

    controller_->FlushDocumentList();  // empty: nothing sent
    EXPECT_EQ(peers_.flushEvents.size(), 2u);
}

TEST_F(ControllerFixture, ClosingTheEventsClosesAllNineteenNamedObjects) {
    ASSERT_TRUE(controller_->namedObjectsOpen());
    // Set beforehand so that the 0 checked below must come from closeEvents.
    controller_->m_bConnected = 1;
    controller_->closeEvents();
    EXPECT_EQ(controller_->m_bConnected.load(), 0);
    // Each object is looked up by name and by its own kind, since events and semaphores have
    // separate open calls.
    for (const ControllerObjectInfo& info : kControllerObjects) {
        if (info.isEvent)
            EXPECT_FALSE(platform::openEvent(info.name).valid()) << info.name;
        else
            EXPECT_FALSE(platform::openSemaphore(info.name).valid()) << info.name;
    }
}

TEST_F(ControllerFixture, FlowStopReasonKeepsTheFirstUnlessAnExceptionStopsTheFlow) {
    controller_->SetFlowStopReason(FLOWSTOP_HOPPER_EMPTY);
    // The button comes second and is ignored, so the reason stays 3; the exception below replaces
    // it with 5.
    controller_->SetFlowStopReason(FLOWSTOP_BUTTON);
    EXPECT_EQ(controller_->m_FlowStopReason, 3u);
    controller_->SetFlowStopReason(FLOWSTOP_EXCEPTION);
    EXPECT_EQ(controller_->m_FlowStopReason, 5u);
    EXPECT_TRUE(traced("FLOWSTOP: Reason = FLOWSTOP_EXCEPTION"));
}

TEST_F(ControllerFixture, ExceptionCompleteWhileReplayingStillReachesTheApplication) {
    controller_->ReplayingStates = 1;
    const uint32_t poweredUp[2] = {zqlink::E_POWEREDUP, 0};
    controller_->sendEvent(poweredUp, sizeof poweredUp);
    // A replayed flow start that finds the hopper empty, or a replayed stop,
    // reports nothing either.
    answer({});
    controller_->ReportHopperEmpty();
    controller_->ReportFlowStopped();
    controller_->SendExceptionComplete();
    // A single event proves that the power-up, hopper and flow-stop reports above were held back
    // during replay, while the completion of the exception got through.
    ASSERT_EQ(peers_.events.size(), 1u);
    EXPECT_EQ(peers_.events[0].id(), zqlink::E_EXCEPTIONCOMPLETE);
}

}  // namespace
}  // namespace kvmgr
