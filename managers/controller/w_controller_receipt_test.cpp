// The receipt print's states over the stand-in command thread: the picture
// written and converted (or the load exception), the hopper emptied before
// the feed, a device error answered to the requester instead of the
// application, and a print dropped unrun.
#include <fstream>
#include <iterator>

#include "interface/link/link_ids.h"
#include "managers/controller/controller_test_fixture.h"

namespace kvmgr::testing {
namespace {

// Fixture that steps the controller through its states by hand and scripts the replies of the
// command thread, so a test decides what the hopper reports and whether a feed fails.
class ReceiptStatesTest : public ControllerFixture {
protected:
    ReceiptStatesTest() {
        EXPECT_TRUE(controller_->CreateStateMachineThread(nullptr));
        std::filesystem::create_directories(root_ / "Quindle" / "HVE");
        // GoReadyToProcess reports the hopper of hopper_ (reply byte 10).
        commandThread().setScript([this](const std::vector<uint8_t>& command) {
            ScriptedReply reply;
            reply.data.assign(16, 0);
            const auto id = static_cast<TcId>(wire::loadLe32(command.data()));
            if (id == TcId::TC_GO_READY_TO_PROCESS) reply.data[3] = hopper_.load();
            // Result 2 is what the feed state takes as a failure. The exception built from this
            // reply is the 0x1630009 that the failed-feed test expects.
            if (id == TcId::TC_SEND_DOCUMENT_PARAMS && feedFails_) reply.result = TcResult{2, 16, 9};
            return reply;
        });
    }

    void post(int id) {
        // The record is zeroed and at least 8 bytes long, even for a method with a smaller record
        // size. Its first four bytes carry the method number in little-endian order.
        std::vector<uint8_t> record(std::max<std::size_t>(zqlink::methodRecordSize(id), 8), 0);
        wire::storeLe32(record.data(), static_cast<uint32_t>(id));
        ASSERT_EQ(controller_->postMethod(record.data(), record.size()), PostResult::Posted);
    }
    uint32_t state() const { return controller_->m_State.load(); }
    void stepTo(uint32_t target, int passes = 20) {
        // Runs nothing if the target is already reached, and otherwise stops after the given
        // number of passes, so a small number also checks how quickly a state is left. The
        // assertion returns from this helper only, not from the calling test.
        for (int i = 0; i < passes && state() != target; ++i) controller_->RunCurrentState();
        ASSERT_EQ(state(), target) << StateNameOf(state());
    }
    void ready() {
        // Reaches READY through the real power-up and ready methods. The events of that start are
        // then cleared, so whatever a test finds later came from the print.
        controller_->TransitionState(ST_TC_POWERED_OFF);
        post(zqlink::M_POWERUP);
        stepTo(ST_TC_IDLE);
        post(zqlink::M_READYTOPROCESS);
        stepTo(ST_TC_READY);
        std::lock_guard<std::mutex> guard(peers_.lock);
        peers_.events.clear();
    }
    // Posts a print whose outcomes land in outcomes_.
    void print(std::vector<uint8_t> image, uint32_t option = 0, int32_t value = 0) {
        // This only queues the print. outcomes_ stays empty until the controller answers, so a
        // test can still set its converter afterwards.
        ASSERT_EQ(controller_->postReceiptPrint(0, std::move(image), option, value,
                                                [this](uint32_t outcome) { outcomes_.push_back(outcome); }),
                  PostResult::Posted);
    }
    std::vector<uint8_t> fileBytes(const char* name) const {
        // A file that does not exist and an empty one both read as no bytes.
        std::ifstream in(binPath(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // What the scripted ready-to-process reply reports. It is separate from the controller's own
    // m_bDocsInHopper, and a test can make the two differ.
    std::atomic<uint8_t> hopper_{0};
    std::atomic<bool> feedFails_{false};
    // One entry per answer, so comparing the whole vector also shows that the requester was
    // answered only once.
    std::vector<uint32_t> outcomes_;
};

// Takes each picture through acceptance and back to READY. Each row ends through the exception
// path, either with the load exception or with one the test raises itself, and the requester must
// receive exactly that code.
TEST_F(ReceiptStatesTest, ThePictureIsWrittenAndConvertedWithItsOptionOrRaisesTheLoadException) {
    struct Case {
        const char* name;
        bool withImage;
        std::vector<uint8_t> image;
        bool converts;
        bool loaded;
    };
    // In the last two rows the converter would succeed, so their failure comes from the missing
    // picture alone.
    const std::vector<Case> cases{
        {"converted", true, {'B', 'M', 1, 2, 3}, true, true},
        {"conversion fails", true, {'B', 'M', 9}, false, false},
        {"empty picture", true, {}, true, false},
        {"no picture named", false, {}, true, false},
    };
    ready();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(peers_.lock);
            peers_.events.clear();
        }
        // A preset no row asks for, so the later check for 3 proves that the converter was called
        // with the option.
        int presetSeen = -1;
        std::string inputSeen, outputSeen;
        convertReceipt_ = [&](int preset, const std::string& input, const std::string& output) {
            presetSeen = preset;
            inputSeen = input;
            outputSeen = output;
            return c.converts;
        };
        // Starts at a value no row expects, so a result word that was left unwritten fails the
        // comparison.
        uint32_t word = 0xFFFFFFFFu;
        if (c.withImage) {
            print(c.image, 3, 40);
        } else {
            // A request without a picture beside it: the outcome goes only to
            // its result word.
            ReceiptPrintRequest request{kReceiptPrintMethod, 0, 0, 5, 3, 40, &word};
            // The third field, word8, is 0 and names no stored job. The 5 claims a picture length,
            // but nothing stands behind it, so the load fails as it does for a missing picture.
            ASSERT_EQ(controller_->postMethod(&request, sizeof request), PostResult::Posted);
        }
        // A single pass accepts the print and prepares the picture. Even a failed load reaches the
        // hopper wait, since the exception is only taken up by that state's first wait.
        controller_->RunCurrentState();
        EXPECT_EQ(state(), ST_TC_RECEIPT_WAIT_HOPPER_NOT_EMPTY);
        EXPECT_TRUE(controller_->receiptActive());
        EXPECT_EQ(controller_->m_ReceiptReturnState, ST_TC_READY);
        EXPECT_EQ(fileBytes("Receipt.bmp"), c.image);
        uint32_t type, device, code;
        controller_->GetException(type, device, code);
        if (c.loaded) {
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(presetSeen, 3);
            EXPECT_NE(inputSeen.find("\\Quindle\\bin\\Receipt.bmp"), std::string::npos) << inputSeen;
            EXPECT_NE(outputSeen.find("\\Quindle\\bin\\ReceiptConv.bmp"), std::string::npos) << outputSeen;
            EXPECT_EQ(controller_->m_ReceiptEndorsePosition, 40);
            // Nothing ends the wait but the operator: an exception here
            // answers the requester and returns to READY.
            controller_->SetException(0x1630009, kExceptionDeviceDefault, kAppExceptionDefault);
        } else {
            EXPECT_EQ(code, kExcReceiptLoadFailed);
            EXPECT_EQ(type, kAppExceptionReceipt);
            EXPECT_EQ(device, kExceptionDeviceEndorser);
        }
        // No answer is due before the next step, so what is collected from here on belongs to this
        // row.
        outcomes_.clear();
        stepTo(ST_TC_READY);
        const uint32_t expected = c.loaded ? 0x1630009u : kExcReceiptLoadFailed;
        if (c.withImage)
            EXPECT_EQ(outcomes_, std::vector<uint32_t>{expected});
        else
            EXPECT_EQ(word, expected);
        EXPECT_FALSE(controller_->receiptActive());
        EXPECT_TRUE(peers_.events.empty()) << "the application hears nothing of a receipt print";
        // Lets the next row start without the exception of this one.
        controller_->ClearException();
    }
}

// Uses WAIT_START_BUTTON as the starting state, so that returning to the state that took the print
// can be told apart from always going to READY.
TEST_F(ReceiptStatesTest, AHopperEmptiedBeforeTheFeedAnswersFourAndReturnsToTheStateThatTookThePrint) {
    ready();
    controller_->TransitionState(ST_TC_WAIT_START_BUTTON);
    print({'B', 'M'});
    convertReceipt_ = [](int, const std::string&, const std::string&) { return true; };
    // The start wait takes it with the hopper it last knew: empty.
    controller_->m_bDocsInHopper = 0;
    controller_->RunCurrentState();
    ASSERT_EQ(state(), ST_TC_RECEIPT_WAIT_HOPPER_NOT_EMPTY);
    // One timeout without a document: the state stays and the pass is counted.
    controller_->RunCurrentState();
    EXPECT_EQ(state(), ST_TC_RECEIPT_WAIT_HOPPER_NOT_EMPTY);
    EXPECT_EQ(controller_->m_ReceiptWaitCounter, 1u);
    controller_->m_bDocsInHopper = 1;
    // The feed state returns before its hopper check while this is 0, so the print would not be
    // answered.
    controller_->m_bSensorsCompensated = 1;
    controller_->RunCurrentState();
    ASSERT_EQ(state(), ST_TC_RECEIPT_FEED_DOC);
    EXPECT_EQ(controller_->m_ReceiptWaitCounter, 0u);
    // The flow's ready-to-process finds the hopper empty again.
    hopper_ = 0;
    // The controller's flag still says 1 from above, but the reply now reports 0. The pass ends in
    // the hopper-empty answer, which shows that the flag is refreshed before the feed.
    controller_->RunCurrentState();
    EXPECT_EQ(state(), ST_TC_WAIT_START_BUTTON);
    EXPECT_EQ(outcomes_, std::vector<uint32_t>{kReceiptHopperEmpty});
    EXPECT_TRUE(traced("st_tc_Receipt_Feed_Doc: Sending hopper empty event to receipt app"));
    EXPECT_FALSE(controller_->receiptActive());
    EXPECT_EQ(controller_->documentCount(), 0u) << "nothing was fed";
}

// Follows a feed error from the scripted reply to the requester's outcome, with the application's
// event list staying empty throughout.
TEST_F(ReceiptStatesTest, AFailedFeedIsAnsweredToTheRequesterAndTheApplicationHearsNothing) {
    ready();
    print({'B', 'M'});
    convertReceipt_ = [](int, const std::string&, const std::string&) { return true; };
    // A filled hopper at acceptance sends the print to the wait for an empty hopper first, the
    // branch the other tests do not take.
    hopper_ = 1;
    feedFails_ = true;
    controller_->RunCurrentState();  // READY takes it; the hopper holds the receipt
    ASSERT_EQ(state(), ST_TC_RECEIPT_WAIT_HOPPER_EMPTY);
    // The operator empties the hopper, then puts the receipt in.
    controller_->m_bDocsInHopper = 0;
    stepTo(ST_TC_RECEIPT_WAIT_HOPPER_NOT_EMPTY);
    controller_->m_bDocsInHopper = 1;
    stepTo(ST_TC_RECEIPT_FEED_DOC);
    // The failed feed still moves on to the fed wait with its exception recorded. The single pass
    // allowed below must then enter the exception state.
    stepTo(ST_TC_RECEIPT_WAIT_DOC_FED);
    EXPECT_EQ(exceptionCode(), 0x1630009u);
    stepTo(ST_TC_EXCEPTION, 1);
    stepTo(ST_TC_READY, 4);
    EXPECT_EQ(outcomes_, std::vector<uint32_t>{0x1630009u});
    EXPECT_TRUE(peers_.events.empty()) << "neither exception event reaches the application";
    EXPECT_FALSE(controller_->receiptActive());
    // The exception is cleared on the way back to READY, without the test doing it.
    EXPECT_EQ(exceptionCode(), 0u);
}

// Going idle drops a print still waiting in the queue. The requester is told that it did not run,
// and no copy remains that could be taken up later.
TEST_F(ReceiptStatesTest, APrintDroppedUnrunStillAnswersItsRequesterOnce) {
    ready();
    print({'B', 'M'});
    controller_->EnterIdle();
    EXPECT_EQ(outcomes_, std::vector<uint32_t>{kReceiptNotRun});
    EXPECT_EQ(controller_->pendingCopies(kReceiptPrintMethod), 0u);
}

}  // namespace
}  // namespace kvmgr::testing
