// Feeding, document length, endorsement and disposal as the simulated scanner
// receives them, through the real track-command thread.
#include <gtest/gtest.h>

#include <cstring>

#include "interface/link/link_records.h"
#include "managers/controller/reader_services.h"
#include "managers/controller/testing/simulated_scanner_fixture.h"

namespace kvmgr::testing {
namespace {

constexpr std::size_t kCapsEndorserByte = 5;  // capability reply byte 12

// Tests set the controller's fields and settings directly, run one controller call, and then read
// what the simulated scanner recorded. The renderer is replaced by a scripted one, so image width
// and ink use are plain inputs and no font is needed.
class FeedingTest : public SimulatedScannerFixture {
protected:
    // A serial number of 0 stands for an empty holder and also sets m_bNoCartridge. In these tests
    // id 4 is accepted, while id 2 is refused as foreign.
    void fitEndorser(uint32_t cartridgeSerial, uint8_t cartridgeId) {
        CWController& c = controller();
        c.m_Capabilities[kCapsEndorserByte] = 1;
        c.m_bNoCartridge = cartridgeSerial == 0 ? 1 : 0;
        c.m_CartridgeInfo.serialNumber = cartridgeSerial;
        c.m_CartridgeInfo.cartridgeId = cartridgeId;
    }
    // A renderer that reports the given width and dot count and draws nothing.
    void scriptRenderer(int32_t width, uint32_t dots) {
        // Width and dots are captured by value because the closure is called long after this
        // function has returned. The output span is left untouched, so only the reported size and
        // dot count can be relied on, not the image content.
        controller().setEndorserRenderer([width, dots](const std::array<std::string, 4>&, const std::string&, int32_t,
                                                       int32_t, EndorserImage& image, std::span<uint8_t>) {
            image.width = width;
            image.height = kEndorserImageHeight;
            image.dots = dots;
            return true;
        });
    }
    // Without endorse the zeroed block keeps rear.options at 0, so the disposal carries no
    // endorsement. With it, only the first of the four lines has text, and its length excludes a
    // terminator.
    static zqlink::MethodProcessDoc processDoc(int16_t pocket, bool endorse) {
        zqlink::MethodProcessDoc p{};
        p.stkPocket = pocket;
        if (endorse) {
            p.rear.options = 1;
            p.rear.position = 10;
            p.rear.lineLength[0] = 3;
            std::memcpy(p.rear.line[0], "ABC", 3);
        }
        return p;
    }
    // Disposes docId 1 into pocket; true when the flow must stop.
    bool dispose(const zqlink::MethodProcessDoc& p) {
        // The changed flag is dropped here; a test that needs to know whether the endorsement was
        // cut has to call HandleDisposeDoc itself.
        bool stop = false, changed = false;
        controller().HandleDisposeDoc(p, stop, 1, CWController::endorseDevicePosition(p.rear.position), changed,
                                      false, {true, false, false, false});
        return stop;
    }
    std::size_t disposals() { return scanner_.trackController().disposals.size(); }
};

TEST_F(FeedingTest, FeedNextDocReachesTheScannerWithTheIdsAfter99) {
    CWController& c = controller();
    // Starting at 99 puts the wrap between the two documents: the first gets 100 and the second
    // gets 1, so 0 is not handed out in between.
    c.m_CurrentDocIdFed = 99;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 2; ++i) {
        const uint32_t id = c.AddNextDocument();
        ids.push_back(id);
        EXPECT_EQ(c.FeedNextDoc(id, 1).result, 0);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{100, 1}));
    const auto sent = scanner_.trackController().documentParams;
    ASSERT_EQ(sent.size(), 2u);
    // The cast gives the macro a temporary value instead of a reference into the scanner's record.
    EXPECT_EQ(static_cast<uint32_t>(sent[0].value), 100u);
    EXPECT_EQ(static_cast<uint32_t>(sent[1].value), 1u);
    EXPECT_EQ(sent[1].flag, 1);
    EXPECT_TRUE(c.findDocument(100) && c.findDocument(1));
}

TEST_F(FeedingTest, ASixInchChequeIsSixtyTenthsFromTheScannersLength) {
    CWController& c = controller();
    c.m_CurrentDocIdFed = 3;
    const uint32_t id = c.AddNextDocument();
    // The answer has to be queued before GetDocumentLength() asks for it. Byte 0 is the document
    // id and bytes 4 and 5 are the length, low byte first: 422 is sent as 166 and 1.
    scanner_.withTrackController([&](sim::TrackControllerState& s) {
        s.documentLengthAnswers.push_back({static_cast<uint8_t>(id), 0, 0, 0, 422 & 0xFF, 422 >> 8, 0});
    });
    c.GetDocumentLength(id);
    // The call's result is read back from the document's own record. That record exists because
    // AddNextDocument() created it, so the lookup can be dereferenced here.
    EXPECT_EQ(c.findDocument(static_cast<uint16_t>(id))->lengthTenths, 60);
}

TEST_F(FeedingTest, PocketBytesAsTheScannerReceivesThem) {
    struct Case {
        int16_t pocket;
        bool swap;
        uint8_t byte;
    };
    // Pockets 1 and 2 become bytes 0 and 1, and the swap setting exchanges them. 129 and 130,
    // which are 1 and 2 with the top bit set, give the same bytes as 1 and 2, and 254 goes to byte
    // 1.
    const Case cases[] = {{1, false, 0}, {2, false, 1}, {1, true, 1}, {2, true, 0},
                          {129, false, 0}, {130, false, 1}, {254, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pocket " << c.pocket << (c.swap ? " swapped" : ""));
        // The file is written anew for each case, also without the swap key, so that a swap from
        // an earlier case does not carry over.
        writeBinFile("Device.ini", c.swap ? "[Devices]\nSwapPocketSelection=1\n" : "[Devices]\n");
        // The scanner's list grows over the whole loop, so each case compares against the count
        // taken just before it.
        const std::size_t before = disposals();
        EXPECT_FALSE(dispose(processDoc(c.pocket, false)));
        const auto sent = scanner_.trackController().disposals;
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(static_cast<uint32_t>(sent.back().documentId), 1u);
        EXPECT_EQ(sent.back().boardPocket, c.byte);
    }
}

TEST_F(FeedingTest, NoPocketRaisesItsExceptionAndSendsNothing) {
    // Pocket 0 must stop the flow before anything goes out: the return value, the empty disposal
    // list and the exception are checked together, since one of them alone would not show the
    // other two.
    EXPECT_TRUE(dispose(processDoc(0, false)));
    EXPECT_EQ(disposals(), 0u);
    uint32_t type = 0, device = 0, code = 0;
    controller().GetException(type, device, code);
    EXPECT_EQ(code, 0x8605FFu);
    EXPECT_EQ(device, 0x20000u);
    EXPECT_EQ(type, 12u);
}

TEST_F(FeedingTest, TheEndorsementOfAHundredDotWidthCarriesBothSizeWords) {
    fitEndorser(77, 4);
    scriptRenderer(100, 0);
    EXPECT_FALSE(dispose(processDoc(1, true)));
    const auto state = scanner_.trackController();
    ASSERT_EQ(state.endorsements.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(state.endorsements[0].header.documentId), 1u);
    // The header holds the image size twice, and both words must carry the same number.
    EXPECT_EQ(state.endorsements[0].header.imageSize, 6080u);
    EXPECT_EQ(state.endorsements[0].header.imageSize2, 6080u);
    ASSERT_EQ(state.disposals.size(), 1u);
    EXPECT_EQ(state.disposals[0].byte9, 1);  // endorsed with a cartridge
}

TEST_F(FeedingTest, CartridgeFaultsRaiseTheirExceptionsAndStopTheDisposal) {
    struct Case {
        const char* name;
        uint32_t serial;
        uint8_t id;
        bool full;
        uint32_t code;
    };
    // The rows differ in one fault at a time: serial 0 for no cartridge, id 2 instead of 4, and a
    // capacity of 10 against an image of 25 dots. The last row has a good serial and id, so that
    // the ink check is the one that fails.
    const Case cases[] = {{"none", 0, 0, false, 0x960000},
                          {"foreign", 5, 2, false, 0x970000},
                          {"full", 5, 4, true, 0x980000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CWController& w = controller();
        // Without this, the code left by the previous case could be taken for this one's.
        w.ClearException();
        fitEndorser(c.serial, c.id);
        // With printing on empty ink allowed, the shortage in the last row would not be expected
        // to stop the disposal.
        w.m_FlowParameters.printWhenInkEmpty = false;
        w.m_CartridgeCapacity = c.full ? 10 : 0;
        scriptRenderer(100, 25);
        EXPECT_TRUE(dispose(processDoc(1, true)));
        EXPECT_EQ(exceptionCode(), c.code);
        EXPECT_EQ(disposals(), 0u);
    }
}

TEST_F(FeedingTest, ThePageEndorsementIsSentInPageSetupModeOnlyForItsScannerClass) {
    CWController& c = controller();
    settings_->PAGEPRESETENDORSEMENT = 1;
    settings_->PAGEENDREARPOSITION = 10;
    std::memcpy(settings_->PAGEENDREARLINE[0], "PAID", 4);
    scriptRenderer(100, 40);
    const std::tm date{};
    c.m_MachineType = 1;
    // The result is 0 whether or not something is sent, so only the scanner's endorsement list
    // tells the two machine types apart.
    EXPECT_EQ(c.SetupPageEndorse(date), 0);
    EXPECT_TRUE(scanner_.trackController().endorsements.empty());

    c.m_MachineType = 2;
    EXPECT_EQ(c.SetupPageEndorse(date), 0);
    const auto sent = scanner_.trackController().endorsements;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(sent[0].header.documentId), 0u);  // no sequence token
    EXPECT_EQ(sent[0].header.byte8, 0);
    EXPECT_EQ(sent[0].header.byte9, 1);
    // 60 columns per tenth from the leading edge: (600 x 1180) >> 15, plus 2.
    EXPECT_EQ(sent[0].header.startPosition, 23);
    // A page set-up prints nothing yet: no ink counted, no cartridge asked.
    EXPECT_EQ(exceptionCode(), 0u);
}

// Position 7 differs from the preset's 12, so a block that kept its own position is told apart
// from one that was replaced. The text must fit one line of the block and is stored without a
// terminator.
zqlink::EndorsementParams endorsementWithLine(int32_t options, const char* text) {
    zqlink::EndorsementParams b{};
    b.options = options;
    b.position = 7;
    b.lineLength[0] = static_cast<uint16_t>(std::strlen(text));
    std::memcpy(b.line[0], text, std::strlen(text));
    return b;
}

TEST_F(FeedingTest, NextDocumentAndPresetEndorsementsReplaceTheProcessDocumentBlock) {
    CWController& w = controller();
    settings_->ENDREAROPTION = 1;
    settings_->ENDREARPOSITION = 12;
    settings_->ENDREARFONTNUMBER = 2;
    settings_->ENDREARLOGONUMBER = 3;
    std::memcpy(settings_->ENDREARLINE[0], "PRESET", 6);
    const zqlink::EndorsementParams next = endorsementWithLine(3, "NEXT");
    struct Case {
        const char* name;
        bool preset;    // SetPredefinedEndorsement, else SetNextDocEndorsement
        bool enabled;   // PRESETENDORSEMENT, or options bit 2
        uint8_t machineType;
        bool idCard;
        int32_t options;  // of the block afterwards
        const char* line;
    };
    // With the feature on, the new text replaces OWN. Machine type 1 ends with options 3 and type
    // 3 with options 1, so the bit of value 2 is absent one document ahead. An ID card empties the
    // block. With the feature off, type 1 keeps its own block, while type 4 has it emptied,
    // because there the endorsement belongs to the document ahead.
    const Case cases[] = {
        {"next", false, true, 1, false, 3, "NEXT"},
        {"next, one document ahead", false, true, 3, false, 1, "NEXT"},
        {"next, ID card", false, true, 1, true, 0, ""},
        {"next off", false, false, 1, false, 1, "OWN"},
        {"next off, one document ahead", false, false, 4, false, 0, ""},
        {"preset", true, true, 1, false, 3, "PRESET"},
        {"preset, one document ahead", true, true, 3, false, 1, "PRESET"},
        {"preset, ID card", true, true, 1, true, 0, ""},
        {"no preset", true, false, 1, false, 1, "OWN"},
        {"no preset, one document ahead", true, false, 4, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both switches are written in each round, so exactly one can be on and nothing remains
        // from the case before.
        settings_->PRESETENDORSEMENT = c.preset && c.enabled ? 1 : 0;
        settings_->options = !c.preset && c.enabled ? 0x4 : 0;
        w.m_MachineType = c.machineType;
        w.m_bFeedingFromIdCard = c.idCard ? 1 : 0;
        w.m_bPredefinedEndorsementDownloaded = 1;
        // The calls rewrite the block in place, so each case starts from a fresh one.
        zqlink::EndorsementParams block = endorsementWithLine(1, "OWN");
        const std::tm date{};
        if (c.preset)
            w.SetPredefinedEndorsement(1, date, block);
        else
            w.SetNextDocEndorsement(next, block);
        EXPECT_EQ(block.options, c.options);
        EXPECT_EQ(std::string(block.line[0], block.lineLength[0]), c.line);
        // An emptied block has no position, font or logo worth comparing, so cases that end with
        // options 0 are left out.
        if (c.preset && c.enabled && c.options != 0) {
            EXPECT_EQ(block.position, 12);
            EXPECT_EQ(block.fontNumber, 2);
            EXPECT_EQ(block.logoNumber, 3);
        }
        // A next-document endorsement is drawn again in full.
        EXPECT_EQ(w.m_bPredefinedEndorsementDownloaded, !c.preset && c.enabled && !c.idCard ? 0 : 1);
    }
}

TEST_F(FeedingTest, AFedDocumentKeepsTheNextDocumentEndorsementOfItsTime) {
    CWController& w = controller();
    documentArea_ = endorsementWithLine(1, "FIRST");
    documentAreaFromStartFlow_ = true;
    const uint32_t off = w.AddNextDocument();
    w.StoreNextDocEndorsement(off);
    settings_->options = 0x4;
    const uint32_t on = w.AddNextDocument();
    w.StoreNextDocEndorsement(on);
    // The area changes after the second document has stored its endorsement. If the record
    // referred to the area instead of holding a copy, the checks below would find SECOND and a
    // cleared start-flow flag.
    documentArea_ = endorsementWithLine(1, "SECOND");
    documentAreaFromStartFlow_ = false;

    const auto first = w.findDocument(static_cast<uint16_t>(off));
    const auto second = w.findDocument(static_cast<uint16_t>(on));
    ASSERT_TRUE(first && second);
    // The first document was stored while bit 2 of the options was off, and switching the bit on
    // later must not change its record.
    EXPECT_FALSE(first->nextEndorsementStored);
    EXPECT_TRUE(second->nextEndorsementStored);
    EXPECT_TRUE(second->nextEndorsementFromStartFlow);
    EXPECT_EQ(std::string(second->nextEndorsement.line[0], second->nextEndorsement.lineLength[0]), "FIRST");
}

TEST_F(FeedingTest, TheOneDocumentAheadEndorsementIsDrawnAndCountedButNotSent) {
    CWController& w = controller();
    settings_->PRESETENDORSEMENT = 1;
    std::memcpy(settings_->ENDREARLINE[0], "PRESET", 6);
    scriptRenderer(100, 25);
    const std::tm date{};
    struct Case {
        const char* name;
        uint8_t machineType;
        uint32_t serial;
        uint8_t result;
        uint32_t code;
        uint32_t dotsCounted;
    };
    // The page scanner row has no cartridge either, yet raises nothing, which shows that its
    // machine type is sorted out before the cartridge is looked at. Types 3 and 4 do the work, and
    // a missing cartridge then gives result 2 and its exception.
    const Case cases[] = {{"page scanner: nothing to do", 2, 0, 0, 0, 0},
                          {"no cartridge", 3, 0, 2, 0x960000, 0},
                          {"cartridge", 4, 5, 0, 0, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.ClearException();
        fitEndorser(c.serial, 4);
        w.m_MachineType = c.machineType;
        // The dot counter runs on over the cases, so only the difference is compared.
        const uint32_t before = w.m_Statistics.counter(kCntEndorserDots);
        EXPECT_EQ(w.PrepareNextDocEndorsement(date, 1, 1), c.result);
        EXPECT_EQ(exceptionCode(), c.code);
        EXPECT_EQ(w.m_Statistics.counter(kCntEndorserDots) - before, c.dotsCounted);
        EXPECT_TRUE(scanner_.trackController().endorsements.empty());
        // The endorsement must be neither at the scanner nor waiting in the queue; the first check
        // alone would miss one that is about to be sent.
        EXPECT_EQ(queues_.getQueCount(BufQueId::Endorsement), 0);
    }
}

}  // namespace

}  // namespace kvmgr::testing
