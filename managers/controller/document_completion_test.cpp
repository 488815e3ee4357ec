// Document completion over a controller's records: storage results from the
// scripted bridge, the no-image and no-pocket time-outs, and the arbitration
// of storage exceptions, whose type is a document's identification number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "interface/link/link_ids.h"
#include "managers/controller/controller_test_fixture.h"
#include "managers/controller/flow_queue_plan.h"

namespace kvmgr {
namespace {

using testing::ControllerFixture;

// Differs from the docId of 1 used in the records, so a storage exception that took its type from
// the wrong field would show.
constexpr uint32_t kDin = 7;

// Records are put straight into the controller's list and one DocumentCompleteStep call is made on
// them, with no feeding or reading beforehand. The helpers below build the records and read back
// the stored exception and the completion event.
class DocumentCompletionTest : public ControllerFixture {
protected:
    DocumentCompletionTest() {
        controller_->m_RequestedDevices = requested::kFront1 | requested::kRear1;
        // Lets the storage result take part in completion. Tests that are not about storage switch
        // it off first.
        controller_->ImageBuffersKeptForStorage = true;
    }
    // A processed document with its images sent; pocketed unless told.
    void addDocument(bool pocketed = true, bool rearSent = true, uint32_t processedAgoMs = 0) {
        // The record has passed the read and process stages and carries a small image for each
        // requested side, so what can still hold it back is set by the arguments.
        TrackDocumentRecord r;
        InitDocumentRecord(r);
        r.docId = 1;
        r.appDocDIN = kDin;
        r.pImgOptions = 0x1;
        r.readCompleteSent = r.processDocReceived = true;
        r.frontImageEventSent = true;
        r.rearImageEventSent = rearSent;
        r.pocketed = pocketed;
        // Setting the start tick back makes a document look overdue at once, so the time-outs can
        // be tested without waiting.
        r.processDocTick = platform::tickCount() - processedAgoMs;
        for (RecordImage image : {kImgFront1, kImgRear1}) {
            r.images[image].data.assign(16, 0x5A);
            r.images[image].size = 16;
            r.images[image].present = true;
        }
        controller_->addDocument(r);
    }
    // GetException fills type, device, code, but the array is returned as code, device, type, the
    // order in which SetException takes them. Expected values must follow the returned order.
    std::array<uint32_t, 3> exception() const {
        uint32_t type, device, code;
        controller_->GetException(type, device, code);
        return {code, device, type};
    }
    // A processed document with both image events sent, pocketed just now.
    static TrackDocumentRecord pocketedRecord() {
        // Unlike addDocument this leaves the images and the identification number unset, so the
        // tests using it turn off ImageBuffersKeptForStorage.
        TrackDocumentRecord r;
        InitDocumentRecord(r);
        r.docId = 1;
        r.readCompleteSent = r.processDocReceived = r.frontImageEventSent = r.rearImageEventSent = true;
        r.pocketed = true;
        r.processDocTick = platform::tickCount();
        return r;
    }
    int32_t completeStatus() const {
        const auto events = peers_.eventsWithId(zqlink::E_PROCESSDOCCOMPLETE);
        // A missing event gives -1, so it cannot be mistaken for a completion with status 0.
        if (events.empty()) return -1;
        zqlink::EventProcessDocComplete e{};
        // Copies no more than either side holds. The event starts zeroed, so a shorter message
        // leaves the remaining fields at 0. As the first event is the one read, the list must be
        // cleared between documents.
        std::memcpy(&e, events.front().bytes.data(), std::min(sizeof e, events.front().bytes.size()));
        return static_cast<int32_t>(e.docCompleteDevInfo);
    }
};

// A storage failure does not hold the document: it leaves the list in each row and the failure is
// reported through status 0x40 and an exception. Result 1 adds a warning, and result 68 has its
// own code, 0x4040404.
TEST_F(DocumentCompletionTest, StorageResultsBecomeWarningsAndExceptionsAfterTheDocumentIsComplete) {
    struct Case {
        const char* name;
        bool storageReady;
        int result;
        bool warning;
        int32_t status;
        // The device field carries the storage result itself, such as 5 for result 5; for halted
        // storage, which gives no result, it is 4.
        std::array<uint32_t, 3> exception;  // code, device, type
    };
    const Case cases[] = {
        {"stored", true, 0, false, 0, {0, 0, 0}},
        {"disk full", true, 1, true, 0x40, {0x1010101, 1, kDin}},
        {"a quality-flag stop", true, 68, false, 0x40, {0x4040404, 68, kDin}},
        {"another error", true, 5, false, 0x40, {0x1010101, 5, kDin}},
        {"storage halted", false, 0, false, 0x40, {0x1010101, 4, kDin}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller_->ClearException();
        // completeStatus reads the first completion event, so those of the previous row have to
        // go.
        peers_.events.clear();
        CDownstreamImager::Script script;
        script.storeResult = c.result;
        storage_.setScript(script);
        // A row without readiness skips the start-up and is stopped below, so its scripted result
        // of 0 must not turn up as a success.
        if (c.storageReady) {
            storage_.readyToProcess(nullptr, "", "", "");
            storage_.enable(*settings_);
        }
        if (!c.storageReady) storage_.stopProcessing();
        addDocument();
        controller_->DocumentCompleteStep();
        EXPECT_EQ(controller_->documentCount(), 0u);
        EXPECT_EQ(completeStatus(), c.status);
        const auto warnings = peers_.eventsWithId(zqlink::E_WARNING);
        EXPECT_EQ(warnings.size(), c.warning ? 1u : 0u);
        if (c.warning) {
            zqlink::EventWarning w{};
            std::memcpy(&w, warnings.front().bytes.data(), std::min(sizeof w, warnings.front().bytes.size()));
            EXPECT_EQ(static_cast<int16_t>(w.warningCode), 25);
        }
        EXPECT_EQ(exception(), c.exception);
    }
}

// The two image rows are not pocketed either, yet their image code is expected: a missing image is
// reported ahead of a missing pocket. The pocket time-out shows once both images were sent, and
// with status 0x400 instead of 0x40.
TEST_F(DocumentCompletionTest, ADocumentThatDoesNotGetThereInTimeRaisesItsTimeOut) {
    // Processed longer ago than the shipped time-outs (5000 and 3000 ms).
    constexpr uint32_t kLongAgoMs = 6000;
    controller_->ImageBuffersKeptForStorage = false;
    struct Case {
        const char* name;
        bool frontSent, rearSent, pocketed;
        uint32_t code;
        int32_t status;
    };
    const Case cases[] = {
        {"no rear image", true, false, false, 0x800404, 0x40},
        {"no image at all", false, false, false, 0x800403, 0x40},
        {"never pocketed", true, true, false, 0x800000, 0x400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller_->ClearException();
        // A timed-out document stays in the list, so the one from the previous row must be removed
        // before the next is added.
        controller_->FlushDocumentList();
        addDocument(c.pocketed, c.rearSent, kLongAgoMs);
        // addDocument marks the front image as sent in any case, so this row replaces the record
        // with one where neither image event is set.
        if (!c.frontSent) {
            // The record as the front thread left it.
            controller_->FlushDocumentList();
            TrackDocumentRecord r;
            InitDocumentRecord(r);
            r.docId = 1;
            r.readCompleteSent = r.processDocReceived = true;
            r.processDocTick = platform::tickCount() - kLongAgoMs;
            controller_->addDocument(r);
        }
        controller_->DocumentCompleteStep();
        EXPECT_EQ(exception()[0], c.code);
        const auto record = controller_->findDocument(1);
        // In contrast to a completed document the record is still there, marked as in exception.
        // ASSERT protects the optional that is read next.
        ASSERT_TRUE(record.has_value());
        EXPECT_TRUE(record->inException);
        // Masked, so other status bits may be set as well without failing the row.
        EXPECT_EQ(record->docCompleteStatus & c.status, static_cast<uint32_t>(c.status));
        EXPECT_EQ(controller_->m_bAutoFeedBlocked.load(), 1);
    }
}

// The fourth argument marks a storage exception, whose type is a document number. Without it, type
// 6 has its special meaning and may overwrite what is stored.
TEST_F(DocumentCompletionTest, AStorageExceptionWhoseNumberIsSixIsNoJam) {
    // A stored storage exception of type 6 keeps a later double document
    // out as any exception does, and a new one never overwrites as a jam.
    EXPECT_TRUE(controller_->SetException(0x800500, 1, 1));
    // Refused although its type is 6: with the storage flag set the first exception stays as it
    // was.
    EXPECT_FALSE(controller_->SetException(0x1010101, 5, 6, true));
    EXPECT_EQ(exception(), (std::array<uint32_t, 3>{0x800500, 1, 1}));
    controller_->ClearException();
    EXPECT_TRUE(controller_->SetException(0x1010101, 5, 6, true));
    // The return value is false, yet the next check finds this exception stored. A false result
    // therefore does not show that the old exception was kept.
    EXPECT_FALSE(controller_->SetException(kExcDoubleDocument, 1, 6));
    EXPECT_EQ(exception(), (std::array<uint32_t, 3>{kExcDoubleDocument, 1, 6}))
        << "a type 6 of the track still overwrites";
}

}  // namespace
}  // namespace kvmgr

namespace kvmgr {
namespace {

// What the status monitor hears of a completed document: its code lines under
// the pocket kind (1, or 2 for the second pocket and its stand-ins on a
// scanner with more than one pocket), only with the exception handler on.
TEST_F(DocumentCompletionTest, CompletedDocumentsGiveTheStatusMonitorTheirCodeLines) {
    using Line = testing::RecordingPeers::Codeline;
    controller_->ImageBuffersKeptForStorage = false;
    struct Case {
        const char* name;
        bool handlerOn;
        uint8_t pockets;
        uint16_t pocket;
        bool micr, ocr;
        // Each entry is line number, pocket kind and text. A line that was not read is still
        // reported, with empty text.
        std::vector<Line> expected;
    };
    const std::string micr = "<123456789<0012345>";
    const std::vector<Case> cases = {
        {"handler off", false, 3, 1, true, true, {}},
        {"first pocket, magnetic only", true, 3, 1, true, false, {{1, 1, micr}, {2, 1, ""}, {3, 1, ""}}},
        {"second pocket", true, 3, 2, true, true, {{1, 2, micr}, {2, 2, "OCR2"}, {3, 2, "OCR3"}}},
        {"outsort code on one pocket", true, 1, 254, true, false, {{1, 1, micr}, {2, 1, ""}, {3, 1, ""}}},
        {"pass-through code", true, 3, 130, false, true, {{1, 2, ""}, {2, 2, "OCR2"}, {3, 130, "OCR3"}}},
        {"third pocket", true, 3, 3, false, false, {{1, 1, ""}, {2, 1, ""}, {3, 1, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerSwitches switches;
        switches.EnableExceptionHandler = c.handlerOn ? 1 : 0;
        controller_->setSwitches(switches);
        controller_->m_StackerPockets = c.pockets;
        peers_.codelines.clear();
        peers_.codelineFlags.clear();
        TrackDocumentRecord r = pocketedRecord();
        r.pStkPocket = c.pocket;
        r.micrDone = c.micr;
        r.ocrDone = c.ocr;
        std::snprintf(r.codeLine[0].data(), r.codeLine[0].size(), "%s", micr.c_str());
        std::snprintf(r.codeLine[1].data(), r.codeLine[1].size(), "OCR2");
        std::snprintf(r.codeLine[2].data(), r.codeLine[2].size(), "OCR3");
        controller_->addDocument(r);
        controller_->DocumentCompleteStep();
        EXPECT_EQ(controller_->documentCount(), 0u);
        EXPECT_EQ(peers_.codelines, c.expected);
        // The flag is written once with 0 per document, even in the row where the handler is off
        // and no lines are sent.
        EXPECT_EQ(peers_.codelineFlags, std::vector<uint32_t>{0});
    }
}

// With the statistics client started, each completed document pushes the
// first magnetic reader's reject count and code-line length (readers of an
// invalid type traced and passed over) and the endorsed characters.
TEST_F(DocumentCompletionTest, CompletedDocumentsPushTheirStatisticsToAStartedClient) {
    controller_->ImageBuffersKeptForStorage = false;
    using Stats = std::array<uint16_t, 3>;
    struct Case {
        const char* name;
        bool loaded;
        std::array<int32_t, 3> readerTypes;
        // Reject count, code-line length, endorsed characters. With a magnetic reader first that
        // is 3 rejects, 12 characters in the first code line, and 4 + 5 = 9 from PAID and 12345.
        std::vector<Stats> expected;
        bool traced330;
    };
    const Case cases[] = {
        {"client not started", false, {0, 4, 10}, {}, false},
        {"magnetic reader first", true, {0, 4, 10}, {{3, 12, 9}}, false},
        {"optical readers only", true, {4, 6, 10}, {{0, 0, 9}}, false},
        {"an invalid type before the magnetic reader", true, {7, 2, 10}, {{5, 4, 9}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers_.statisticsLoaded = c.loaded;
        peers_.itemStatistics.clear();
        // Types 0 and 2 count as magnetic here, and 4, 6 and 10 are passed over. In the last row
        // reader 0 has type 7, so reader 1 supplies the figures: 5 rejects and the 4 characters of
        // 1234. With no magnetic reader both are 0.
        for (int i = 0; i < 3; ++i) settings_->readers[i].type = c.readerTypes[static_cast<size_t>(i)];
        TrackDocumentRecord r = pocketedRecord();
        std::snprintf(r.codeLine[0].data(), r.codeLine[0].size(), "<0123456789<");
        std::snprintf(r.codeLine[1].data(), r.codeLine[1].size(), "1234");
        r.cantReadCount = {3, 5, 0};
        std::snprintf(r.endorsement.line[0], sizeof r.endorsement.line[0], "PAID");
        std::snprintf(r.endorsement.line[2], sizeof r.endorsement.line[2], "12345");
        // The result is dropped on purpose: this uses up the lines traced so far, so the later
        // call returns just those of this row.
        newLines();
        controller_->addDocument(r);
        controller_->DocumentCompleteStep();
        EXPECT_EQ(peers_.itemStatistics, c.expected);
        const auto lines = newLines();
        const auto has = [&](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        EXPECT_EQ(has("Need to push stats"), c.loaded);
        EXPECT_EQ(has("App gave invalid reader type(7)"), c.traced330);
    }
}

// An outsorted double document keeps the monitor's exception flag when the
// flow shows the double-document exception for outsorted documents.
TEST_F(DocumentCompletionTest, AnOutsortedDoubleDocumentKeepsTheProcessingExceptionFlagWhenShown) {
    controller_->ImageBuffersKeptForStorage = false;
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown);
        controller_->m_FlowParameters.displayDoubleDocExceptionWhenOutsorting = shown;
        peers_.processingExceptionFlags.clear();
        TrackDocumentRecord r = pocketedRecord();
        // Marks the document as outsorted automatically, the case in which the flow setting
        // decides about the flag.
        r.autoOutsorted = true;
        controller_->addDocument(r);
        controller_->DocumentCompleteStep();
        // A 0 is what resets the flag, so an empty list means that it was left standing.
        EXPECT_EQ(peers_.processingExceptionFlags, shown ? std::vector<uint32_t>{} : std::vector<uint32_t>{0});
    }
}

}  // namespace
}  // namespace kvmgr
