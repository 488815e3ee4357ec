// The simulated scanner's paper path through the kit's C interface: the
// machine status and the entries, feeding, document length and disposal with
// the document-data events they send, and each document fault.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "managers/controller/commands/device_payloads.h"
#include "managers/controller/usb/doc_data.h"
#include "managers/controller/usb/kvdriver/kvdriver.h"
#include "sim/usb_scanner/simulated_scanner.h"

namespace sim {
namespace {

using kvmgr::usb::DocDataEvent;
using kvmgr::usb::Ep0Response;
using kvmgr::usb::Ep0SetupPacket;
namespace op = kvmgr::opcode;
namespace rsp = kvmgr::response;
using documents::Side;
// How long a read waits before the pipe counts as quiet. A drain that ends with the device still
// attached spends this wait once, on its last read.
constexpr uint32_t kQuietMs = 50;
// 12 MiB, so that the 4 MiB transfer of the oversize case arrives in one read.
constexpr uint32_t kReadBufferBytes = 0xC00000;

// One bulk transfer as the host read it.
struct Read {
    // The status of the transfer; bytes holds whatever count the transfer reported, also when the
    // status is a failure.
    uint32_t status;
    std::vector<uint8_t> bytes;
};

// One header from the document-data pipe together with the data transfer that followed it, if any.
// A header that came short is padded with zeros, so headerBytes is what tells a whole header from
// a partial one.
struct Event {
    DocDataEvent header{};
    std::size_t headerBytes = 0;
    std::vector<uint8_t> data;
    bool dataShort = false;  // fewer data bytes came than the header announced
};

// Plays the host for one track controller. Commands go out on pipe 0 and are answered on the
// command response endpoint, while events and document data come separately on the document-data
// endpoint. The tests therefore send a command first and then drain to see what it caused. The
// scanner is a single shared instance, so nothing may be assumed about its state before SetUp
// resets it.
class PaperPath : public ::testing::Test {
protected:
    SimulatedScanner& scanner = SimulatedScanner::instance();
    WDU_DRIVER_HANDLE driver = nullptr;
    WDU_DEVICE_HANDLE tc = nullptr;
    // Allocated once per test and overwritten by each read, which is why read() hands back a copy
    // of the bytes.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kReadBufferBytes);

    // Passes the device handle out through the user pointer, which SetUp points at tc in the last
    // field of the event table.
    static int onAttach(WDU_DEVICE_HANDLE device, const WDU_DEVICE*, void* user) {
        *static_cast<WDU_DEVICE_HANDLE*>(user) = device;
        return 1;
    }

    void SetUp() override {
        scanner.reset();
        // The device is attached before the driver starts, so that WDU_Init finds it and reports
        // it through onAttach.
        scanner.attach(ScannerFunction::TrackController);
        const WDU_MATCH_TABLE match{kvmgr::usb::kVendorIdPrimary, kvmgr::usb::kProductIdTrackController};
        WDU_EVENT_TABLE events{&onAttach, nullptr, nullptr, &tc};
        ASSERT_EQ(WDU_Init(&driver, &match, 1, &events, "", WD_ACKNOWLEDGE), KVD_STATUS_SUCCESS);
        // The handle is checked right after WDU_Init, so the attach callback must have run by the
        // time that call returns.
        ASSERT_NE(tc, nullptr);
        drain();  // whatever the kit's start left
    }
    void TearDown() override {
        // A failed assertion in SetUp skips the test body but still leads here, possibly with no
        // driver to close.
        if (driver) WDU_Uninit(driver);
    }

    // Runs one full command round: the payload with its setup packet on pipe 0, then the answer
    // from the command response endpoint. The answer must be read before the next command, or that
    // command would pick up this one's answer; the opcode check catches such a mix-up.
    Ep0Response command(uint8_t opcode, std::vector<uint8_t> payload = {}) {
        const Ep0SetupPacket setup = kvmgr::writeSetup(opcode, static_cast<uint16_t>(payload.size()));
        uint32_t n = 0;
        EXPECT_EQ(WDU_Transfer(tc, 0, 0, 0, payload.data(), static_cast<uint32_t>(payload.size()), &n,
                               reinterpret_cast<const uint8_t*>(&setup), 1000),
                  KVD_STATUS_SUCCESS);
        Ep0Response r{};
        EXPECT_EQ(WDU_Transfer(tc, kEndpointCommandResponse, 1, 0, &r, sizeof r, &n, nullptr, 1000), KVD_STATUS_SUCCESS);
        EXPECT_EQ(r.opcode, opcode);
        return r;
    }
    template <typename Record>
    static std::vector<uint8_t> bytesOf(const Record& record) {
        // The record's memory is sent as it lies, so the request structs must have exactly the
        // layout the device expects and must be trivially copyable.
        std::vector<uint8_t> b(sizeof record);
        std::memcpy(b.data(), &record, sizeof record);
        return b;
    }
    Ep0Response feed(uint32_t docId, uint8_t entry = kvmgr::kFeedFromHopper) {
        return command(op::kSendDocumentParams, bytesOf(kvmgr::DocumentParamsRequest{docId, entry}));
    }
    Ep0Response dispose(uint32_t docId, uint8_t pocket) {
        return command(op::kDisposeDocument, bytesOf(kvmgr::DisposeDocumentRequest{docId, 0, 1, pocket}));
    }

    Read read(uint32_t timeoutMs = kQuietMs) {
        uint32_t n = 0;
        const uint32_t status = WDU_Transfer(tc, kEndpointDocumentData, 1, 0, buffer.data(),
                                             static_cast<uint32_t>(buffer.size()), &n, nullptr, timeoutMs);
        // Cut to the n bytes that arrived, since the rest of the buffer may hold an earlier
        // transfer.
        return {status, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)};
    }

    // Every event the device has sent, data read after each data header as
    // the host does, until the pipe stays quiet or fails.
    std::vector<Event> drain(uint32_t* endStatus = nullptr) {
        std::vector<Event> events;
        for (;;) {
            Read r = read();
            if (r.status != KVD_STATUS_SUCCESS) {
                // The status that ended the loop is how a caller tells a pipe that went quiet (a
                // timeout) from a device that has gone.
                if (endStatus) *endStatus = r.status;
                return events;
            }
            Event e;
            e.headerBytes = r.bytes.size();
            // Copies no more than arrived and no more than the header holds. A transfer of 31
            // bytes therefore fills the first 31 at most and leaves any others zero.
            std::memcpy(&e.header, r.bytes.data(), std::min(r.bytes.size(), sizeof e.header));
            // Data is read only when the header is whole, carries a stream, reports no error and
            // announces at least one byte. Reading after any other header would swallow the next
            // header as if it were data and put the rest of the events out of step.
            if (e.headerBytes == sizeof e.header && kvmgr::usb::isDataEvent(e.header.opcode) &&
                e.header.result == 0 && e.header.dataLength != 0) {
                Read data = read();
                if (data.status != KVD_STATUS_SUCCESS) {
                    // The event is kept although its data failed, so the header stays visible to
                    // the test; its data is empty.
                    e.dataShort = true;
                    events.push_back(std::move(e));
                    if (endStatus) *endStatus = data.status;
                    return events;
                }
                e.data = std::move(data.bytes);
                // A read can succeed with fewer bytes than announced. In the detach case the
                // header announces kMaxTransferBytes, 1000 bytes arrive here, and only the
                // following read fails.
                e.dataShort = e.data.size() != e.header.dataLength;
            }
            events.push_back(std::move(e));
        }
    }

    // Keeps the order of arrival, which the checks on sentBefore and on the last transfer depend
    // on.
    static std::vector<Event> only(const std::vector<Event>& events, uint8_t opcode) {
        std::vector<Event> selected;
        for (const Event& e : events)
            if (e.header.opcode == opcode) selected.push_back(e);
        return selected;
    }
    // Puts a stream back together from its transfers in order of arrival. It trusts that order and
    // does not look at sentBefore, which the tests check separately.
    static std::vector<uint8_t> joined(const std::vector<Event>& events, uint8_t opcode) {
        std::vector<uint8_t> all;
        for (const Event& e : only(events, opcode)) all.insert(all.end(), e.data.begin(), e.data.end());
        return all;
    }
    static std::array<uint8_t, 4> statusBytes(const Event& e) { return e.header.machineStatusBytes(); }

    // The size is set over whatever the seed gives, so expected line counts can be worked out: 60
    // tenths at 240 dpi is 60 * 240 / 10 = 1440 steps. The same seed has to give the same
    // document, as the pacing test loads seed 23 twice and compares the streams.
    static HopperDocument cheque(uint32_t seed, uint16_t lengthTenths = 60, DocumentFaults faults = {}) {
        HopperDocument d{documents::makeDocument(documents::DocumentKind::PersonalCheque, seed), faults};
        d.spec.lengthTenths = lengthTenths;
        d.spec.widthTenths = 28;
        return d;
    }
};

// Opcodes of the events on the document-data pipe. The first three head the front, rear and reader
// streams; kMachine and kDocument are status events whose content lies in the header itself.
constexpr uint8_t kFront = 0x80, kRear = 0x81, kReader = 0x82, kMachine = 0x83, kDocument = 0x84;

TEST_F(PaperPath, MachineStatusAndReadyAnswerShowTheEntriesAndEachChangeSendsOneEvent) {
    const Ep0Response atStart = command(op::kGetMachineStatus);
    // The four status bytes are read as one little-endian number, feeder exit lowest: 1, 1, 0, 0
    // gives 0x00000101.
    EXPECT_EQ(atStart.u32At<rsp::kMachineStatusEventBytes>(), 0x00000101u) << "feeder exit clear, cheques in the hopper";
    EXPECT_EQ(atStart.u16At<rsp::kMachineStatusHopperCount>(), documents::kDefaultHopperDocuments)
        << "the kit's start loaded the default cheques";

    struct Step {
        const char* what;
        std::function<void()> change;
        // The machine status expected in each event the change causes; an empty list means the
        // change must send nothing.
        std::vector<std::array<uint8_t, 4>> events;  // feeder exit, hopper, button, ID card
        uint16_t hopperCount;
    };
    // The steps build on one another and cannot be reordered: the count of 3 comes from two loaded
    // documents and one added. That added document sends no event because the hopper byte only
    // says whether documents are there, and it was 1 already. The button byte is 1 in the event of
    // the press alone and is back to 0 in the next one.
    const Step steps[] = {
        {"the hopper is emptied", [&] { scanner.loadHopper({}); }, {{1, 0, 0, 0}}, 0},
        {"the hopper is loaded", [&] { scanner.loadHopper({cheque(1), cheque(2)}); }, {{1, 1, 0, 0}}, 2},
        {"one more document shows no change", [&] { scanner.addToHopper(cheque(3)); }, {}, 3},
        {"a card goes in", [&] { scanner.insertIdCard(cheque(4)); }, {{1, 1, 0, 1}}, 3},
        {"the button is pressed", [&] { scanner.pressStartStopButton(); }, {{1, 1, 1, 1}}, 3},
        {"the card comes out", [&] { scanner.removeIdCards(); }, {{1, 1, 0, 0}}, 3},
        {"the hopper is emptied again", [&] { scanner.loadHopper({}); }, {{1, 0, 0, 0}}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const auto events = drain();
        // Fatal, because the loop below indexes both lists by the same i.
        ASSERT_EQ(events.size(), step.events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].header.opcode, kMachine);
            EXPECT_EQ(events[i].header.result, 0);
            EXPECT_EQ(statusBytes(events[i]), step.events[i]);
        }
        const Ep0Response status = command(op::kGetMachineStatus);
        const auto shown = machineStatusBytes(scanner.trackController().paper);
        // Puts the bytes together in the order the answer uses. With a card in the entry, 1, 1, 0,
        // 1 becomes 0x01000101.
        EXPECT_EQ(status.u32At<rsp::kMachineStatusEventBytes>(),
                  static_cast<uint32_t>(shown[0] | shown[1] << 8 | shown[2] << 16 | shown[3] << 24));
        EXPECT_EQ(status.u8At<rsp::kMachineStatusEventBytes + 2>(), 0) << "the button shows only in its event";
        EXPECT_EQ(status.u16At<rsp::kMachineStatusHopperCount>(), step.hopperCount);
        const Ep0Response ready = command(op::kGoReadyToProcess, std::vector<uint8_t>(64));
        EXPECT_EQ(ready.u8At<rsp::kReadyDocsInHopper>(), shown[1]);
        EXPECT_EQ(ready.u8At<rsp::kReadyIdCardPresent>(), shown[3]);
    }
}

TEST_F(PaperPath, AFedDocumentStreamsItsDataGivesItsLengthAndIsPocketedWithItsEndorsement) {
    scanner.loadHopper({cheque(11, 60), cheque(12, 72)});
    scanner.insertIdCard({documents::makeDocument(documents::DocumentKind::IdCard, 13), {}});
    drain();
    // A copy taken before feeding, since feeding removes the documents from the hopper and their
    // specs are needed later for the expected images and pockets.
    const auto hopper = scanner.trackController().paper.hopper;

    EXPECT_EQ(feed(7).result, 0);
    auto events = drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().header.opcode, kReader) << "the reader data comes first";
    const auto reader = only(events, kReader);
    ASSERT_EQ(reader.size(), 1u);
    EXPECT_FALSE(reader[0].data.empty());
    EXPECT_TRUE(reader[0].header.isLastTransfer());
    for (uint8_t stream : {kFront, kRear}) {
        const auto transfers = only(events, stream);
        ASSERT_GT(transfers.size(), 1u) << "a 200 dpi side needs several transfers";
        // Running total of the stream's bytes. Each header must state exactly what the transfers
        // before it carried, starting at 0, and only the final one may be marked last.
        uint32_t sent = 0;
        for (std::size_t i = 0; i < transfers.size(); ++i) {
            const Event& t = transfers[i];
            EXPECT_EQ(t.header.documentId(), 7u);
            EXPECT_EQ(t.header.sentBefore(), sent);
            EXPECT_LE(t.header.dataLength, kMaxTransferBytes);
            EXPECT_EQ(t.header.isLastTransfer(), i + 1 == transfers.size());
            EXPECT_FALSE(t.dataShort);
            sent += t.header.dataLength;
        }
    }
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1].header.opcode, kFront) << "then the sides in turn";
    EXPECT_EQ(events[2].header.opcode, kRear);
    // The expected bytes come from rendering the same spec and passing it through cameraLines, so
    // this shows that the transfers carry the image whole and in order, not that the rendering
    // itself is right.
    EXPECT_EQ(joined(events, kFront), cameraLines(documents::renderSide(hopper[0].spec, Side::Front, kGrey240.dpi), true, kGrey240, 0));
    EXPECT_EQ(joined(events, kRear), cameraLines(documents::renderSide(hopper[0].spec, Side::Rear, kGrey240.dpi), false, kGrey240, 0));

    // The length of 6.0 inches comes back as 60 tenths through the controller's conversion.
    const Ep0Response length = command(op::kGetDocumentLength);
    EXPECT_EQ(length.u32At<rsp::kDocumentLengthDocId>(), 7u);
    const uint32_t units = length.u16At<rsp::kDocumentLengthUnits>();
    // The answer here is 422 units: 422 * 5055 = 2133210, shifted right by 15 gives 65, less 5
    // gives 60. One unit less, 421, gives 64 and so 59. The values 422 to 427 would all turn into
    // 60, which is why the next check pins down the smallest.
    EXPECT_EQ(((units * 5055) >> 15) - 5, 60u);
    EXPECT_EQ((((units - 1) * 5055) >> 15) - 5, 59u) << "the smallest such length";

    // The second feed empties the hopper: its machine status comes before its data.
    EXPECT_EQ(feed(8).result, 0);
    events = drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().header.opcode, kMachine);
    // The last byte is still 1 because the ID card put in at the start has not been fed yet.
    EXPECT_EQ(statusBytes(events.front()), (std::array<uint8_t, 4>{1, 0, 0, 1}));
    EXPECT_EQ(joined(events, kFront), cameraLines(documents::renderSide(hopper[1].spec, Side::Front, kGrey240.dpi), true, kGrey240, 0));
    // The command succeeds even though no document moves, so the missing events are the only sign.
    // Id 9 gets no length record either, as the reads further down show.
    EXPECT_EQ(feed(9).result, 0) << "an empty hopper feeds nothing";
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(feed(10, kvmgr::kFeedFromIdCard).result, 0);
    events = drain();
    EXPECT_EQ(statusBytes(events.front()), (std::array<uint8_t, 4>{1, 0, 0, 0})) << "the card left its entry";
    EXPECT_EQ(only(events, kFront).back().header.documentId(), 10u);

    // Lengths come oldest first.
    EXPECT_EQ(command(op::kGetDocumentLength).u32At<rsp::kDocumentLengthDocId>(), 8u);
    EXPECT_EQ(command(op::kGetDocumentLength).u32At<rsp::kDocumentLengthDocId>(), 10u);
    EXPECT_EQ(command(op::kGetDocumentLength).u32At<rsp::kDocumentLengthDocId>(), 0u) << "none due";

    // Disposal: the endorsement sent for the document goes into the pocket with it.
    kvmgr::EndorsementHeader endorsement{7, 0, 0, 5, 1, 1};
    command(op::kSendEndorsement, bytesOf(endorsement));
    EXPECT_EQ(dispose(7, 1).result, 0);
    EXPECT_EQ(dispose(8, 0).result, 0);
    EXPECT_EQ(dispose(55, 0).result, 0) << "a document not in the track is not pocketed";
    events = drain();
    // Two events for three disposals: id 55 was never fed, so it is answered with result 0 but
    // causes neither an event nor a pocket entry.
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].header.opcode, kDocument);
        EXPECT_EQ(events[i].header.documentStatusWord(), i == 0 ? 7u : 8u);
        EXPECT_EQ(events[i].header.documentStatusHalf(), 0) << "no jam";
        EXPECT_EQ(events[i].header.documentStatusByte10(), 1) << "pocketed";
        EXPECT_EQ(events[i].header.documentStatusByte11(), 1) << "feeder exit clear";
    }
    const auto pockets = scanner.pockets();
    ASSERT_EQ(pockets.size(), 2u);
    EXPECT_EQ(pockets[0].docId, 7u);
    EXPECT_EQ(pockets[0].pocket, 1);
    EXPECT_EQ(pockets[0].spec, hopper[0].spec);
    ASSERT_TRUE(pockets[0].endorsement.has_value());
    EXPECT_EQ(pockets[0].endorsement->header.startPosition, 5);
    EXPECT_EQ(pockets[1].pocket, 0);
    EXPECT_FALSE(pockets[1].endorsement.has_value());
}

// A camera the machine configuration leaves off sends nothing for its side,
// as a real scanner does; before any configuration both cameras run.
TEST_F(PaperPath, OnlyTheCamerasTheMachineConfigurationSwitchesOnSendTheirSide) {
    struct Case {
        const char* name;
        // Without a value no configuration command is sent. That case has to come first, because a
        // configuration stays in force for the cases after it.
        std::optional<std::pair<uint8_t, uint8_t>> cameras;  // command bytes 4 and 5
        bool front, rear;
    };
    const Case cases[] = {
        {"not configured", std::nullopt, true, true},
        {"both cameras", std::pair<uint8_t, uint8_t>{1, 1}, true, true},
        {"the front camera only", std::pair<uint8_t, uint8_t>{1, 0}, true, false},
        {"the rear camera only", std::pair<uint8_t, uint8_t>{0, 1}, false, true},
        {"no camera", std::pair<uint8_t, uint8_t>{0, 0}, false, false},
    };
    // Serves as document id and as seed, so each case feeds a different cheque under its own id.
    uint32_t docId = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cameras) {
            kvmgr::ConfigureMachineRequest configuration{};
            // The head starts at command byte 4, so head[0] and head[1] are bytes 4 and 5, front
            // camera first.
            configuration.head[0] = c.cameras->first;
            configuration.head[1] = c.cameras->second;
            EXPECT_EQ(command(op::kConfigureMachine, bytesOf(configuration)).result, 0);
        }
        scanner.loadHopper({cheque(docId)});
        // Loading the hopper can send a machine status; it is removed here so that the next drain
        // shows only what the feed caused.
        drain();
        EXPECT_EQ(feed(docId).result, 0);
        const auto events = drain();
        EXPECT_EQ(only(events, kReader).size(), 1u) << "the readers run whatever the cameras do";
        EXPECT_EQ(!only(events, kFront).empty(), c.front);
        EXPECT_EQ(!only(events, kRear).empty(), c.rear);
        ++docId;
    }
}

// The track's pace: the speed the machine configuration sets, at the lines'
// resolution, and nothing when the state does not pace its lines.
TEST(LinePacing, FollowsTheConfiguredSpeedAndResolution) {
    struct Case {
        const char* name;
        bool paced;
        std::optional<uint8_t> fastByte;  // command byte 16; none: not configured
        CameraMode mode;
        // Speed times resolution, since the camera takes one line per dot of travel. Zero stands
        // for no pacing, and the first case shows that a fast configuration alone does not switch
        // pacing on.
        double linesPerSecond;
    };
    const Case cases[] = {
        {"not paced", false, uint8_t{1}, kGrey240, 0},
        {"not configured", true, std::nullopt, kGrey240, kTrackInchesPerSecond * 240},
        {"configured slow", true, uint8_t{0}, kGrey240, kTrackInchesPerSecond * 240},
        {"configured fast", true, uint8_t{1}, kGrey240, kFastTrackInchesPerSecond * 240},
        {"fast at 300 dpi", true, uint8_t{1}, kGrey300, kFastTrackInchesPerSecond * 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackControllerState state;
        state.paceCameraLines = c.paced;
        if (c.fastByte) {
            state.configuration.emplace();
            // Command byte 16, as the head starts at byte 4.
            state.configuration->head[12] = *c.fastByte;
        }
        EXPECT_DOUBLE_EQ(linePacing(state, c.mode).linesPerSecond, c.linesPerSecond);
    }
}

// Each image transfer is ready once its last line has passed the camera,
// counted from the feed; the reader data and a stream without pacing at once.
TEST(LinePacing, EachImageTransferIsReadyWhenItsLastLineHasPassed) {
    TrackDocument document;
    document.docId = 9;
    document.sheets.push_back({documents::makeDocument(documents::DocumentKind::PersonalCheque, 31), {}});
    document.sheets[0].spec.lengthTenths = 60;
    const auto fed = std::chrono::steady_clock::now();
    // At 6000 lines a second, the 6 inch cheque takes 1441 lines at 240 dpi, about 0.240 s, and
    // 1801 at 300 dpi, about 0.300 s.
    const LinePacing pacing{fed, 6000.0};
    CameraMode colourRear = kGrey300;
    colourRear.colourPlanes = {0, 7};  // three lines a step on the rear
    for (const CameraMode& mode : {kGrey240, colourRear}) {
        SCOPED_TRACE(mode.dpi);
        const std::vector<BulkChunk> chunks = documentStream(document, mode, {}, pacing);
        // The same stream without pacing serves as the reference: equal chunk for chunk in
        // content, with the default time point meaning ready at once.
        const std::vector<BulkChunk> unpaced = documentStream(document, mode, {});
        ASSERT_EQ(chunks.size(), unpaced.size());
        std::array<double, 2> lastSeconds{};
        std::size_t headers = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].data, unpaced[i].data) << "pacing changes when, not what";
            EXPECT_EQ(unpaced[i].readyAt, std::chrono::steady_clock::time_point{});
            DocDataEvent header{};
            // Headers are told from data by size alone, so this holds only as long as no data
            // chunk of this document is exactly as long as a header.
            if (chunks[i].data.size() != sizeof header) {
                EXPECT_EQ(chunks[i].readyAt, std::chrono::steady_clock::time_point{}) << "data follows its header";
                continue;
            }
            std::memcpy(&header, chunks[i].data.data(), sizeof header);
            if (header.opcode != kFront && header.opcode != kRear) {
                EXPECT_EQ(chunks[i].readyAt, std::chrono::steady_clock::time_point{}) << "reader data at once";
                continue;
            }
            ++headers;
            const std::size_t side = header.opcode == kFront ? 0 : 1;
            // The rear in colour sends three lines for each step of travel. Dividing by them turns
            // bytes into steps, so that both sides can be held against the same clock.
            const int planes = side == 1 && mode.colourPlanes[1] != 0 ? 3 : 1;
            const double lines = static_cast<double>(header.sentBefore() + header.dataLength) / (mode.pixels * planes);
            const double seconds = std::chrono::duration<double>(chunks[i].readyAt - fed).count();
            EXPECT_NEAR(seconds, lines / pacing.linesPerSecond, 1e-6);
            // Strictly later than the transfer before it on the same side; as the start value is
            // 0, the first one must also lie after the feed.
            EXPECT_GT(seconds, lastSeconds[side]);
            lastSeconds[side] = seconds;
        }
        EXPECT_GT(headers, 4u);
        // The whole side: one line a step of the travel, one after it.
        EXPECT_NEAR(lastSeconds[0], (60.0 * mode.dpi / 10 + 1) / pacing.linesPerSecond, 0.01);
        EXPECT_NEAR(lastSeconds[1], lastSeconds[0], 0.01) << "both sides pass the cameras together";
    }
}

TEST(DeviceLength, IsTheSmallestThatTheControllersConversionTurnsBackIntoTheLength) {
    // Signed, because the value goes below zero for the shortest length: length 0 needs 33 units,
    // and 32 units give 4 - 5 = -1, which has to compare as less than 0.
    const auto tenths = [](uint32_t units) { return static_cast<int32_t>((units * 5055) >> 15) - 5; };
    for (uint16_t l = 0; l <= 400; ++l) {
        const uint16_t units = deviceLengthFor(l);
        ASSERT_EQ(tenths(units), l);
        ASSERT_LT(tenths(units - 1u), l);
    }
    // Length 149 needs 999 units, and 1000 units still turn into 149: 5055000 shifted right by 15
    // is 154, less 5.
    EXPECT_LE(deviceLengthFor(149), 1000u);
    EXPECT_EQ(tenths(1000), 149);
}

// Each fault as the host sees it: the events of one fed document (id 5),
// then what the disposal and the scanner show.
TEST_F(PaperPath, EachDocumentFaultShowsInWhatTheDeviceSends) {
    struct Case {
        const char* what;
        DocumentFaults faults;
        // Runs after the feed has been drained, and may send further commands of its own. A fatal
        // assertion inside leaves only this function, so the remaining cases still run.
        std::function<void(const std::vector<Event>&, uint32_t endStatus)> check;
    };
    // Leaves out machine and document status events. A header that reports a device error has a
    // stream's opcode too and is therefore kept.
    const auto dataRounds = [](const std::vector<Event>& events) {
        std::vector<Event> data;
        for (const Event& e : events)
            if (kvmgr::usb::isDataEvent(e.header.opcode)) data.push_back(e);
        return data;
    };
    // A case may combine faults, as the one with a device error while the reader data is open
    // does. Unless a check disposes of the document or clears the track itself, it sees the
    // effects of the feed alone.
    const Case cases[] = {
        {"a jam with the feeder exit covered", {.jam = JamFault{0x0009, 0}},
         [&](const std::vector<Event>& events, uint32_t) {
             ASSERT_GE(events.size(), 2u);
             // The jam is reported by the last two events: first the document status with the jam
             // bits, then the machine status with the feeder exit byte at 0.
             const Event& status = events[events.size() - 2];
             EXPECT_EQ(status.header.opcode, kDocument);
             EXPECT_EQ(status.header.documentStatusWord(), 5u);
             EXPECT_EQ(status.header.documentStatusHalf(), 0x0009);
             EXPECT_EQ(status.header.documentStatusByte10(), 0) << "not pocketed";
             EXPECT_EQ(status.header.documentStatusByte11(), 0) << "feeder exit covered";
             EXPECT_EQ(events.back().header.opcode, kMachine);
             EXPECT_EQ(statusBytes(events.back())[0], 0);
             dispose(5, 1);
             EXPECT_TRUE(drain().empty());
             EXPECT_TRUE(scanner.pockets().empty());
             scanner.clearTrack();
             const auto cleared = drain();
             ASSERT_EQ(cleared.size(), 1u);
             EXPECT_EQ(statusBytes(cleared[0])[0], 1) << "the operator cleared the track";
         }},
        {"a double feed", {.doubleFeed = true},
         [&](const std::vector<Event>& events, uint32_t) {
             const auto front = joined(events, kFront);
             // Camera lines of both sheets one after the other, and one line after them.
             EXPECT_EQ(front.size(), (static_cast<std::size_t>((60 + 70) * kGrey240.dpi / 10) + 1) * kGrey240.pixels);
             EXPECT_EQ(command(op::kGetDocumentLength).u16At<rsp::kDocumentLengthUnits>(), deviceLengthFor(130));
             dispose(5, 1);
             drain();
             const auto pockets = scanner.pockets();
             // Both sheets travel under the one id that was fed, so they are also pocketed under
             // it, and the hopper is left empty.
             ASSERT_EQ(pockets.size(), 2u);
             EXPECT_EQ(pockets[0].docId, 5u);
             EXPECT_EQ(pockets[1].docId, 5u);
             EXPECT_EQ(scanner.trackController().paper.hopper.size(), 0u);
         }},
        {"reader data begun again", {.readerRestarted = true},
         [&](const std::vector<Event>& events, uint32_t) {
             const auto reader = only(events, kReader);
             ASSERT_EQ(reader.size(), 2u) << "half the reader data, then half again from the start";
             for (const Event& e : reader) {
                 EXPECT_EQ(e.header.sentBefore(), 0u);
                 EXPECT_FALSE(e.header.isLastTransfer());
             }
             EXPECT_TRUE(only(events, kFront).back().header.isLastTransfer());
         }},
        {"no front data", {.missingFront = true},
         [&](const std::vector<Event>& events, uint32_t) {
             EXPECT_TRUE(only(events, kFront).empty());
             EXPECT_TRUE(only(events, kRear).back().header.isLastTransfer());
         }},
        {"no rear data", {.missingRear = true},
         [&](const std::vector<Event>& events, uint32_t) {
             EXPECT_TRUE(only(events, kRear).empty());
             EXPECT_FALSE(only(events, kFront).empty());
         }},
        {"a header with a device error after two image transfers", {.deviceError = DeviceErrorFault{5, 2}},
         [&](const std::vector<Event>& events, uint32_t) {
             const auto data = dataRounds(events);
             // The fault counts image transfers only, so the reader transfer is not one of the
             // two. The error header takes the place of the rest of both sides.
             ASSERT_EQ(data.size(), 4u) << "reader, front, rear, the error";
             EXPECT_EQ(data[3].header.result, 5);
             EXPECT_EQ(data[3].header.documentId(), 5u);
             EXPECT_FALSE(data[1].header.isLastTransfer());
         }},
        {"a device error while the reader data is still open",
         {.deviceError = DeviceErrorFault{5, 1}, .unfinishedStream = DataStream::Reader},
         [&](const std::vector<Event>& events, uint32_t) {
             const auto data = dataRounds(events);
             ASSERT_EQ(data.size(), 3u) << "half the reader data, one front transfer, the error";
             EXPECT_EQ(data[0].header.opcode, kReader);
             EXPECT_FALSE(data[0].header.isLastTransfer());
             EXPECT_EQ(data[2].header.result, 5);
         }},
        {"a short document as the device measures it", {.measuredLengthTenths = 20},
         [&](const std::vector<Event>&, uint32_t) {
             EXPECT_EQ(command(op::kGetDocumentLength).u16At<rsp::kDocumentLengthUnits>(), deviceLengthFor(20));
         }},
        {"a long document as the device measures it", {.measuredLengthTenths = 110},
         [&](const std::vector<Event>&, uint32_t) {
             EXPECT_EQ(command(op::kGetDocumentLength).u16At<rsp::kDocumentLengthUnits>(), deviceLengthFor(110));
         }},
        {"a length given in device units", {.measuredLengthUnits = 1000},
         [&](const std::vector<Event>&, uint32_t) {
             EXPECT_EQ(command(op::kGetDocumentLength).u16At<rsp::kDocumentLengthUnits>(), 1000);
         }},
        {"a feed never confirmed", {.feedNotConfirmed = true},
         [&](const std::vector<Event>& events, uint32_t) {
             // The feed command itself still answers with result 0, as the loop below expects;
             // what is missing is the data and the length record.
             EXPECT_TRUE(dataRounds(events).empty());
             EXPECT_EQ(command(op::kGetDocumentLength).u32At<rsp::kDocumentLengthDocId>(), 0u);
         }},
        {"a pocket never reported", {.pocketNotReported = true},
         [&](const std::vector<Event>&, uint32_t) {
             dispose(5, 1);
             EXPECT_TRUE(drain().empty());
             // The document does reach the pocket; only the event that would tell the host is left
             // out.
             EXPECT_EQ(scanner.pockets().size(), 1u);
         }},
        {"a header of 31 bytes first", {.strayHeaderBytes = 31},
         [&](const std::vector<Event>& events, uint32_t) {
             EXPECT_EQ(events.front().headerBytes, 31u);
             EXPECT_EQ(events[1].header.opcode, kReader);
         }},
        {"a header with an unknown opcode first", {.unknownOpcode = uint8_t{0x85}},
         [&](const std::vector<Event>& events, uint32_t) {
             EXPECT_EQ(events.front().header.opcode, 0x85);
             EXPECT_EQ(events[1].header.opcode, kReader);
         }},
        {"a front stream without its last transfer", {.unfinishedStream = DataStream::Front},
         [&](const std::vector<Event>& events, uint32_t) {
             for (const Event& e : only(events, kFront)) EXPECT_FALSE(e.header.isLastTransfer());
             EXPECT_TRUE(only(events, kRear).back().header.isLastTransfer());
         }},
        {"a reader stream without its last transfer", {.unfinishedStream = DataStream::Reader},
         [&](const std::vector<Event>& events, uint32_t) {
             const auto reader = only(events, kReader);
             ASSERT_EQ(reader.size(), 1u);
             EXPECT_FALSE(reader[0].header.isLastTransfer());
         }},
        {"a transfer naming another document", {.wrongDocId = true},
         [&](const std::vector<Event>& events, uint32_t) {
             // The second front transfer carries id 6 instead of 5. It is reached by index, so the
             // document must need at least two transfers for its front.
             EXPECT_EQ(only(events, kFront)[1].header.documentId(), 6u);
         }},
        {"a transfer miscounting what went before", {.wrongSentBefore = true},
         [&](const std::vector<Event>& events, uint32_t) {
             // The correct value would be kMaxTransferBytes, as the first transfer is a full one;
             // the fault adds one byte to it.
             EXPECT_EQ(only(events, kFront)[1].header.sentBefore(), kMaxTransferBytes + 1);
         }},
        {"an oversize transfer", {.oversizeBytes = 4u << 20},
         [&](const std::vector<Event>& events, uint32_t) {
             const auto front = only(events, kFront);
             ASSERT_EQ(front.size(), 1u);
             EXPECT_EQ(front[0].header.dataLength, 4u << 20);
             EXPECT_EQ(front[0].data.size(), 4u << 20);
             EXPECT_TRUE(front[0].header.isLastTransfer());
         }},
        {"a front camera sending one line", {.frontLines = 1},
         [&](const std::vector<Event>& events, uint32_t) {
             const auto front = only(events, kFront);
             ASSERT_EQ(front.size(), 1u);
             EXPECT_EQ(front[0].data.size(), static_cast<std::size_t>(kGrey240.pixels));
             EXPECT_TRUE(front[0].header.isLastTransfer());
             // The other side is untouched: it still has its 1441 lines, well over the 1000 asked
             // for here.
             EXPECT_GT(joined(events, kRear).size(), static_cast<std::size_t>(kGrey240.pixels) * 1000);
         }},
        {"a rear camera sending no line", {.rearLines = 0},
         [&](const std::vector<Event>& events, uint32_t) {
             const auto rear = only(events, kRear);
             // A side without lines still sends one header, marked last and announcing 0 bytes, so
             // the host learns that the stream has ended. No data transfer follows it.
             ASSERT_EQ(rear.size(), 1u);
             EXPECT_EQ(rear[0].header.dataLength, 0u);
             EXPECT_TRUE(rear[0].header.isLastTransfer());
             EXPECT_GT(joined(events, kFront).size(), static_cast<std::size_t>(kGrey240.pixels) * 1000);
         }},
        // Last: the device is gone afterwards.
        {"a detach after 1000 bytes of the front stream", {.detach = DetachFault{DataStream::Front, 1000}},
         [&](const std::vector<Event>& events, uint32_t endStatus) {
             const auto front = only(events, kFront);
             ASSERT_EQ(front.size(), 1u);
             EXPECT_EQ(front[0].header.dataLength, kMaxTransferBytes);
             EXPECT_EQ(front[0].data.size(), 1000u);
             EXPECT_EQ(endStatus, KVD_STATUS_DEVICE_NOT_FOUND);
             EXPECT_FALSE(scanner.isAttached(ScannerFunction::TrackController));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the case before left in the track, such as a document that was not disposed
        // of. Several checks read the length record and expect this case's own, so a record left
        // unread earlier must not outlast the restart.
        scanner.clearTrack();
        // Only the first cheque carries the faults. The second keeps the hopper from running empty
        // on a normal feed, which would put a machine status ahead of the data and shift the
        // checks that look at events.front() and events[1]. It is also the sheet that the double
        // feed pulls along.
        scanner.loadHopper({cheque(21, 60, c.faults), cheque(22, 70)});
        drain();
        EXPECT_EQ(feed(5).result, 0);
        uint32_t endStatus = 0;
        const auto events = drain(&endStatus);
        c.check(events, endStatus);
        // The checks count pocketed documents from zero, so the pockets are emptied between cases.
        scanner.withTrackController([](TrackControllerState& s) { s.paper.pockets.clear(); });
    }
}

// Paced, the host reads a fed document's data as the cameras deliver it: the
// same bytes as at once; a transfer whose time has not come is not read.
TEST_F(PaperPath, PacedCameraLinesReachTheHostWhole) {
    scanner.loadHopper({cheque(23)});
    drain();
    EXPECT_EQ(feed(7).result, 0);
    const auto atOnce = drain();
    scanner.clearTrack();
    scanner.withTrackController([](TrackControllerState& s) {
        s.paper.pockets.clear();
        // Switched on before the feed, since the ready times are counted from the moment the
        // document is fed.
        s.paceCameraLines = true;
    });
    scanner.loadHopper({cheque(23)});
    drain();
    EXPECT_EQ(feed(7).result, 0);
    // Each read waits for the next transfer, bounded well above a document's passage.
    std::vector<Event> paced;
    // The loop ends by the number of events, not by a quiet pipe: with pacing, a gap between
    // transfers could outlast the 50 ms of drain() and be taken for the end.
    while (paced.size() < atOnce.size()) {
        const Read r = read(10000);
        ASSERT_EQ(r.status, KVD_STATUS_SUCCESS) << "after " << paced.size() << " events";
        Event e;
        std::memcpy(&e.header, r.bytes.data(), std::min(r.bytes.size(), sizeof e.header));
        if (kvmgr::usb::isDataEvent(e.header.opcode) && e.header.result == 0 && e.header.dataLength != 0) {
            Read data = read(10000);
            ASSERT_EQ(data.status, KVD_STATUS_SUCCESS);
            e.data = std::move(data.bytes);
        }
        paced.push_back(std::move(e));
    }
    EXPECT_EQ(joined(paced, kFront), joined(atOnce, kFront));
    EXPECT_EQ(joined(paced, kRear), joined(atOnce, kRear));

    // A transfer due an hour from now is not read yet; the host's read times out.
    scanner.queueDocumentData({1, 2, 3}, std::chrono::steady_clock::now() + std::chrono::hours(1));
    // The queued bytes stay held back until their time, so the host sees the same timeout as on an
    // empty pipe.
    EXPECT_EQ(read(kQuietMs).status, KVD_STATUS_TIMEOUT);
}

TEST_F(PaperPath, ADetachAfterDisposalComesOnceItsStatusIsRead) {
    scanner.loadHopper({cheque(21, 60, {.detachAfterDisposal = true})});
    drain();
    EXPECT_EQ(feed(5).result, 0);
    drain();
    dispose(5, 1);
    uint32_t endStatus = 0;
    // The document status must still be readable: the drain gets that one event first, and only
    // the read after it finds the device gone.
    const auto events = drain(&endStatus);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header.opcode, kDocument);
    EXPECT_EQ(endStatus, KVD_STATUS_DEVICE_NOT_FOUND);
    // The pockets belong to the simulated scanner and not to the connection, so they can still be
    // looked at after the detach.
    EXPECT_EQ(scanner.pockets().size(), 1u);
    EXPECT_FALSE(scanner.isAttached(ScannerFunction::TrackController));
}

}  // namespace
}  // namespace sim
