// The device model through the simulator's pipes: every opcode, the loads
// and what the scanner reports after them, the non-volatile tables, memory,
// the endorser, disposal and the device-trace memory.
#include "sim/usb_scanner/scanner_models.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>

#include "sim/usb_scanner/simulated_scanner.h"

namespace sim {
namespace {

using kvmgr::usb::Ep0Response;
using kvmgr::usb::Ep0SetupPacket;
namespace op = kvmgr::opcode;
constexpr auto TC = ScannerFunction::TrackController;
constexpr auto TEB = ScannerFunction::EndorserBoard;
constexpr uint32_t kTimeoutMs = 1000;

// The outcome of one command, gathered over two transfers. When the control transfer fails,
// command() skips the response read, so responseStatus and response keep their initial values;
// look at status before reading anything into the other fields.
struct Answer {
    uint32_t status = 0;         // of the control transfer
    std::vector<uint8_t> in;     // its data stage, for a read
    uint32_t responseStatus = 0;  // of the response read
    Ep0Response response{};
};

class ScannerModel : public ::testing::Test {
protected:
    // One scanner object is shared by every test in the process, so whatever a test leaves in it
    // stays until reset() runs.
    SimulatedScanner& scanner = SimulatedScanner::instance();

    void SetUp() override {
        // The reset comes before the attaching, so that each test starts from the default state
        // rather than from what the test before it left. Both functions are attached because
        // several tests talk to the two in turn.
        scanner.reset();
        scanner.attach(TC);
        scanner.attach(TEB);
    }

    // Runs a whole exchange: the control transfer, then the read of the one response an accepted
    // request gets. Collecting the response here keeps the queue empty; left there, it would be
    // taken for the answer to the next command.
    Answer command(ScannerFunction f, Ep0SetupPacket setup, std::span<const uint8_t> payload = {}) {
        Answer a;
        const bool read = setup.bmRequestType == kvmgr::usb::kRequestTypeVendorIn;
        // A read needs room for wLength bytes. A write sends a copy of the payload, since
        // transfer() takes a pointer to writable bytes for both directions. The size passed on for
        // a write is the payload's, so the caller has to give a payload as long as the setup's
        // wLength.
        std::vector<uint8_t> buffer = read ? std::vector<uint8_t>(setup.wLength)
                                           : std::vector<uint8_t>(payload.begin(), payload.end());
        uint32_t n = 0;
        a.status = scanner.transfer(f, scanner.serialOf(f), SimPipe::Control, read, buffer.data(),
                                    static_cast<uint32_t>(buffer.size()), &n, &setup, kTimeoutMs);
        // Cut to the bytes really delivered, so that a test can check the length of the data stage
        // through in.size().
        if (read) a.in.assign(buffer.begin(), buffer.begin() + n);
        // A request that stalls queues no response, so there is nothing to read after a failed
        // control transfer.
        if (a.status == kit_status::kSuccess) a.responseStatus = readResponse(f, a.response);
        return a;
    }

    // Reads one response without sending a command. command() uses it for the ordinary answer, and
    // tests call it directly for the device's own result record, which comes as a second response
    // after an MTR request.
    uint32_t readResponse(ScannerFunction f, Ep0Response& response) {
        uint32_t n = 0;
        return scanner.transfer(f, scanner.serialOf(f), SimPipe::CommandResponse, true,
                                reinterpret_cast<uint8_t*>(&response), sizeof response, &n, nullptr, kTimeoutMs);
    }

    // A multi-record transfer: wValue 3 first, 4 after; `lastIndex` on the
    // last record's wIndex. The answer of the last record.
    Answer sendRecords(ScannerFunction f, uint8_t opcode, std::span<const uint8_t> image, uint16_t lastIndex = 0) {
        Answer a;
        // Cuts the image into records of at most 4096 bytes. A 10000-byte image goes out as 4096,
        // 4096 and 1808 bytes from offsets 0, 4096 and 8192. An empty image sends nothing and
        // returns a default Answer.
        for (std::size_t offset = 0; offset < image.size(); offset += kvmgr::usb::kMaxTransferRecordBytes) {
            const auto n = static_cast<uint16_t>(
                std::min<std::size_t>(kvmgr::usb::kMaxTransferRecordBytes, image.size() - offset));
            // Only the final record carries lastIndex. Logic downloads need it there, because
            // their last packet ends the load; program loads leave it 0 and are ended by a
            // separate program-end command.
            const bool last = offset + n == image.size();
            a = command(f, kvmgr::writeSetup(opcode, n, kvmgr::recordValue(offset == 0), last ? lastIndex : 0),
                        image.subspan(offset, n));
            // Stopping at the first refusal returns that record's own code; going on would
            // overwrite it with the answer to a later record.
            if (a.status != 0 || a.response.result != 0) break;
        }
        return a;
    }

    // The two functions take different forms of the request: the track controller expects eight
    // bytes, the board no data stage at all. A wrong length would stall the pipe instead of giving
    // a version.
    Answer revision(ScannerFunction f) {
        const std::array<uint8_t, 8> request{};
        return f == TC ? command(f, kvmgr::writeSetup(op::kGetRevision, 8), request)
                       : command(f, kvmgr::writeSetup(op::kGetRevision, 0));
    }
};

// Gives a view of the string's characters, not a copy, so the string has to outlive the span. The
// tests pass named strings for that reason.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A request of each opcode that each function accepts, shaped as the table
// says, is answered by exactly one 129-byte response for that opcode.
TEST_F(ScannerModel, EveryOpcodeIsAnsweredWithOneResponseOfItsOpcode) {
    for (ScannerFunction f : {TC, TEB}) {
        const auto kind = f == TC ? kvmgr::usb::UsbDeviceKind::TrackController : kvmgr::usb::UsbDeviceKind::TebBoard;
        for (const auto& row : kvmgr::kDeviceOpcodes) {
            // Skips the rows this function does not accept, and the unsolicited ones, which the
            // device sends of its own accord and no request can ask for.
            if (!kvmgr::acceptsOpcode(row, kind) || row.response == kvmgr::ResponseKind::Unsolicited) continue;
            SCOPED_TRACE(std::string(row.name) + (f == TC ? " to the track controller" : " to the board"));
            uint16_t value = 0;
            uint16_t index = 0;
            // For these opcodes wValue picks a camera or a table copy, and both are counted from
            // 1, so the default 0 would name none.
            if (row.opcode == op::kRawScanlineSetup || row.opcode == op::kSetCameraLevels ||
                row.opcode == op::kNvmTableRead || row.opcode == op::kNvmTableWrite)
                value = 1;
            // These opcodes belong to multi-record transfers. Each is sent here on its own, so it
            // has to be marked as the first record; a follow-on record with nothing before it is
            // answered as out of sequence.
            if (row.opcode == op::kTraceRead || row.opcode == op::kRawScanlineRead ||
                row.opcode == op::kBootProgramData || row.opcode == op::kFpgaData || row.opcode == op::kProgramData)
                value = kvmgr::usb::kTransferFirstRecord;
            if (row.opcode == op::kLoadTable) index = kvmgr::kMotorRampTableIndexStep;
            // The longest length the row allows is used, which tries the upper end of each range.
            // The board's revision request is the exception, as it is sent without data.
            uint16_t length = row.maxLength;
            if (row.opcode == op::kGetRevision && f == TEB) length = 0;
            const Ep0SetupPacket setup = row.stage == kvmgr::DataStage::DeviceToHost
                                             ? kvmgr::readSetup(row.opcode, length, value, index)
                                             : kvmgr::writeSetup(row.opcode, length, value, index);
            const std::vector<uint8_t> payload(row.stage == kvmgr::DataStage::HostToDevice ? length : 0);
            const Answer a = command(f, setup, payload);
            // These two are assertions because the checks below mean nothing unless both transfers
            // succeeded: the response would still hold its initial values.
            ASSERT_EQ(a.status, kit_status::kSuccess);
            ASSERT_EQ(a.responseStatus, kit_status::kSuccess);
            EXPECT_EQ(a.response.opcode, row.opcode);
            if (row.stage == kvmgr::DataStage::DeviceToHost) {
                EXPECT_EQ(a.in.size(), length);
            }
            // An all-zero program is no program; the pending-result read
            // answers 0 or "none pending".
            if (row.opcode == op::kProgramEnd) {
                EXPECT_EQ(a.response.result, device_result::kImageFormat);
            } else if (row.opcode == op::kReadResult) {
                // Which of the two it is depends on whether a row handled earlier in the table
                // left a result pending, so the test accepts both and does not rely on the table's
                // order.
                EXPECT_TRUE(a.response.result == 0 || a.response.result == device_result::kNoResultPending);
            } else {
                EXPECT_EQ(a.response.result, 0);
            }
            // The MTR request is the one command followed by a second response. It has to be read
            // here, or the count below would not be 0 and the next row would receive this record
            // as its answer.
            if (row.opcode == op::kMtrRequest) {
                Ep0Response own{};
                ASSERT_EQ(readResponse(f, own), kit_status::kSuccess);
                EXPECT_EQ(own.opcode, op::kMtrResult);
            }
            // Together with the successful read above, an empty queue proves that there was
            // exactly one response and not several.
            EXPECT_EQ(scanner.pendingResponses(f), 0u);
        }
    }
}

TEST_F(ScannerModel, RequestsTheDeviceDoesNotTakeStallThePipeUntilReset) {
    struct Case {
        const char* what;
        ScannerFunction f;
        Ep0SetupPacket setup;
    };
    // Each case breaks one rule of the opcode table. The memory read, for example, takes a
    // four-byte address, so a length of 5 is refused although function and direction are right.
    const Case cases[] = {
        {"no such opcode", TC, kvmgr::writeSetup(4, 0)},
        {"track-controller opcode to the board", TEB, kvmgr::writeSetup(op::kReadMemory, 4)},
        {"read request sent as a write", TC, kvmgr::writeSetup(op::kGetMachineFeatures, 256)},
        {"length outside the opcode's range", TC, kvmgr::writeSetup(op::kReadMemory, 5)},
        {"the device's own result record", TC, kvmgr::writeSetup(op::kMtrResult, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> payload(c.setup.bmRequestType == kvmgr::usb::kRequestTypeVendorIn ? 0 : c.setup.wLength);
        EXPECT_EQ(command(c.f, c.setup, payload).status, kit_status::kStall);
        EXPECT_TRUE(scanner.pipeHalted(c.f, SimPipe::Control));
        // The halt outlasts the request that caused it: even a valid go-idle command stalls until
        // the control pipe is reset, and after the reset the same command is served.
        EXPECT_EQ(command(c.f, kvmgr::writeSetup(op::kGoIdle, 0)).status, kit_status::kStall);
        EXPECT_EQ(scanner.resetPipe(c.f, scanner.serialOf(c.f), SimPipe::Control), kit_status::kSuccess);
        EXPECT_EQ(command(c.f, kvmgr::writeSetup(op::kGoIdle, 0)).response.result, 0);
        // The go-idle answer was read by command(), so an empty queue shows that neither stalled
        // request left a response behind.
        EXPECT_EQ(scanner.pendingResponses(c.f), 0u);
    }
}

// ---- Loads ---------------------------------------------------------------------------

TEST_F(ScannerModel, LoadsChangeWhatTheScannerReports) {
    using namespace firmware;
    // Rev-build program, sent while the old one runs.
    const auto gorvik = makeRevBuildProgram(kGorvikRevBuild, kGorvikVersion, patternBytes(9000, 1));
    // Logic is marked as loaded beforehand so that the 0 in the go-idle answer further down can
    // only come from the program load clearing it.
    scanner.withTrackController([](TrackControllerState& s) { s.logicLoaded = true; });
    ASSERT_EQ(sendRecords(TC, op::kProgramData, gorvik).response.result, 0);
    Answer end = command(TC, kvmgr::writeSetup(op::kProgramEnd, 0));
    EXPECT_EQ(end.response.result, 0);
    EXPECT_EQ(end.response.u16At<kvmgr::response::kFlashTime>(), scanner.trackController().flashTimeUnits);
    Answer rev = revision(TC);
    EXPECT_EQ(rev.response.u8At<4>(), kGorvikVersion.major);
    EXPECT_EQ(rev.response.u8At<5>(), kGorvikVersion.minor);
    EXPECT_EQ(rev.response.u8At<6>(), kGorvikVersion.build);
    EXPECT_EQ(rev.response.u16At<kvmgr::response::kRevisionRevBuild>(), kGorvikRevBuild);
    // The new program starts without its logic.
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kGoIdle, 0)).response.u8At<4>(), 0);

    // S-record program through the bootloader: a first-generation program.
    Answer entry = command(TC, kvmgr::writeSetup(op::kEnterBootloader, 0));
    EXPECT_EQ(entry.response.u8At<kvmgr::response::kBootloaderBusy>(), 0);
    EXPECT_EQ(entry.response.u8At<kvmgr::response::kBootloaderHardwareLevel>(), scanner.trackController().hardwareLevel);
    // In the bootloader ordinary commands are refused with kNoProgram. The same command is
    // answered with 0 after the program end below, which shows that a good load also leaves the
    // bootloader.
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kGoIdle, 0)).response.result, device_result::kNoProgram);
    const std::string quarn = makeSrecProgram("QUARN", kQuarnVersion, kProgramLoadAddress, patternBytes(5000, 2));
    ASSERT_EQ(sendRecords(TC, op::kProgramData, bytesOf(quarn)).response.result, 0);
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kProgramEnd, 0)).response.result, 0);
    rev = revision(TC);
    EXPECT_EQ(rev.response.u8At<4>(), kQuarnVersion.major);
    EXPECT_EQ(rev.response.u8At<7>(), kQuarnVersion.date[0]);
    // An S-record program reports rev build 0, so the value left by the binary program before it
    // has to be gone.
    EXPECT_EQ(rev.response.u16At<kvmgr::response::kRevisionRevBuild>(), 0);
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kGoIdle, 0)).response.result, 0);

    // Logic: several packets, the last marked; then one of exactly 4096 bytes.
    const auto wfpga = makeLogicImage(kWfpgaVersion, 10000);
    // The 10000 bytes go out as three packets, and only the third carries the last-packet index.
    // Its answer reports kLoaded, not just kAccepted, because the image is judged once it is
    // complete.
    Answer last = sendRecords(TC, op::kFpgaData, wfpga, kvmgr::kFpgaLastPacketIndex);
    EXPECT_EQ(last.response.result, 0);
    EXPECT_EQ(last.response.u8At<4>(), logic_status::kLoaded);
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kGoIdle, 0)).response.u8At<kvmgr::response::kGoIdleLogicLoaded>(), 1);
    rev = revision(TC);
    EXPECT_EQ(rev.response.u8At<11>(), kWfpgaVersion.major);
    EXPECT_EQ(rev.response.u8At<12>(), kWfpgaVersion.minor);
    const auto small = makeLogicImage({9, 9}, kvmgr::usb::kMaxTransferRecordBytes);
    // One packet is both first and last here. It fills a whole 4096-byte record, so its length
    // cannot tell the device that the image ends; only the last-packet mark can.
    EXPECT_EQ(command(TC, kvmgr::fpgaPacketSetup(true, true, 4096), small).response.u8At<4>(), logic_status::kLoaded);
    // The extra parentheses are needed: without them the preprocessor would split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(scanner.trackController().logicVersion, (LogicVersion{9, 9}));

    // The board's program.
    const std::string teb = makeSrecProgram("QUARN_TEB", kQuarnTebVersion, kProgramLoadAddress, patternBytes(3000, 3));
    EXPECT_EQ(command(TEB, kvmgr::writeSetup(op::kEnterBootloader, 0)).response.u8At<4>(), 0);
    ASSERT_EQ(sendRecords(TEB, op::kProgramData, bytesOf(teb)).response.result, 0);
    EXPECT_EQ(command(TEB, kvmgr::writeSetup(op::kProgramEnd, 0)).response.result, 0);
    rev = revision(TEB);
    EXPECT_EQ(rev.response.u8At<4>(), kQuarnTebVersion.major);
    EXPECT_EQ(rev.response.u8At<5>(), kQuarnTebVersion.minor);
    EXPECT_EQ(rev.response.u8At<6>(), kQuarnTebVersion.build);
}

// Images the device refuses: the program end (or the last logic packet)
// answers with the device's code and what the scanner reports stays.
TEST_F(ScannerModel, DamagedImagesAreRefusedWithADeviceCode) {
    using namespace firmware;
    std::string quarn = makeSrecProgram("QUARN", kQuarnVersion, kProgramLoadAddress, patternBytes(2000, 4));
    std::string badChecksum = quarn;
    // Finds the first S3 data line; adding 2 steps over the carriage return and line feed to its
    // 'S'. The position also holds for badLength below, since both strings start as copies of the
    // same image and the checksum change keeps the length.
    const std::size_t secondLine = badChecksum.find("\r\nS3") + 2;
    // Flipping the lowest bit changes the digit, '4' to '5' for instance, and leaves every length
    // as it was, so the count still fits the line.
    badChecksum[badChecksum.find("\r\n", secondLine) - 1] ^= 1;  // last checksum digit
    std::string badLength = quarn;
    // The last two characters of the line are its checksum, so the two before them are the final
    // data byte. Removing those while keeping the count field makes the line shorter than it
    // claims, which is found as a length error.
    badLength.erase(badLength.find("\r\n", secondLine) - 4, 2);  // one data byte short of its count
    std::string badHeader = quarn;
    // An S0 line starts with two characters of type, two of count and four of address, so its data
    // begins at index 8 and index 10 is the first digit of the second data byte. Count and length
    // still agree, which leaves the checksum as the only mismatch.
    badHeader[10] = badHeader[10] == '0' ? '1' : '0';  // a byte of the module name
    auto gorvik = makeRevBuildProgram(0x0300, kGorvikVersion, patternBytes(5000, 5));
    auto gorvikBadCrc = gorvik;
    // The changed byte lies past the header, so the image is still recognised as a binary program
    // and is refused for its CRC, not its format.
    gorvikBadCrc[kRevBuildHeaderSize + 10] ^= 0x40;

    struct Case {
        const char* what;
        bool firstGeneration;
        std::vector<uint8_t> image;
        uint8_t result;
    };
    const Case cases[] = {
        {"S-record checksum", false, {badChecksum.begin(), badChecksum.end()}, device_result::kImageChecksum},
        {"S-record count longer than its line", false, {badLength.begin(), badLength.end()}, device_result::kImageLength},
        {"S-record header damaged", false, {badHeader.begin(), badHeader.end()}, device_result::kImageChecksum},
        {"binary program CRC", false, gorvikBadCrc, device_result::kImageChecksum},
        {"binary program to a first-generation scanner", true, gorvik, device_result::kImageFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh scanner for each case keeps the list of loads and the version free of the
        // previous case. Only the track controller is attached again, as the rest of the test does
        // not use the board.
        scanner.reset();
        scanner.attach(TC);
        scanner.withTrackController([&](TrackControllerState& s) { s.firstGeneration = c.firstGeneration; });
        const auto before = scanner.trackController().version;
        // The damaged records themselves are accepted with 0, since the image is examined as a
        // whole only at the program end.
        ASSERT_EQ(sendRecords(TC, op::kProgramData, c.image).response.result, 0);
        const Answer end = command(TC, kvmgr::writeSetup(op::kProgramEnd, 0));
        EXPECT_EQ(end.response.opcode, op::kProgramEnd);
        EXPECT_EQ(end.response.result, c.result);
        EXPECT_EQ(scanner.trackController().version, before);
        // Calling back() on an empty vector is undefined, so the test stops here if the refused
        // load was not recorded.
        ASSERT_FALSE(scanner.trackController().loads.empty());
        EXPECT_EQ(scanner.trackController().loads.back().result, c.result);
    }

    auto logic = makeLogicImage({5, 1}, 9000);
    // Byte 5000 falls in the second of three packets (4096, 4096 and 808 bytes), yet the error
    // appears in the answer to the last one, where the CRC of the whole image is checked. The code
    // stands both in the result byte and in byte 5.
    logic[5000] ^= 1;
    const Answer last = sendRecords(TC, op::kFpgaData, logic, kvmgr::kFpgaLastPacketIndex);
    EXPECT_EQ(last.response.result, device_result::kImageChecksum);
    EXPECT_EQ(last.response.u8At<4>(), logic_status::kFailed);
    EXPECT_EQ(last.response.u8At<5>(), device_result::kImageChecksum);
    EXPECT_FALSE(scanner.trackController().logicLoaded);

    // A follow-on record without a first one.
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kProgramData, 4, kvmgr::usb::kTransferNextRecord), std::vector<uint8_t>(4))
                  .response.result,
              device_result::kOutOfSequence);
}

TEST_F(ScannerModel, BootloaderAnswersBusyForTheGivenEntriesThenReady) {
    // Each entry uses up one of the busy answers: with 2 set, the first and second entries answer
    // busy and the third answers ready.
    scanner.withEndorserBoard([](EndorserBoardState& s) { s.bootloaderBusyEntries = 2; });
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(command(TEB, kvmgr::writeSetup(op::kEnterBootloader, 0)).response.u8At<4>(), 1);
    EXPECT_EQ(command(TEB, kvmgr::writeSetup(op::kEnterBootloader, 0)).response.u8At<4>(), 0);
    EXPECT_TRUE(scanner.endorserBoard().inBootloader);
    EXPECT_EQ(command(TEB, kvmgr::writeSetup(op::kGoIdle, 0)).response.result, device_result::kNoProgram);
}

TEST_F(ScannerModel, BootProgramChunksAreNumberedFromZero) {
    const auto image = firmware::patternBytes(9000, 6);
    // The 9000 bytes make chunks 0, 1 and 2, of 4096, 4096 and 808 bytes. Chunk 5, sent after
    // them, does not continue that numbering and is refused.
    for (uint16_t chunk = 0; chunk * 4096u < image.size(); ++chunk) {
        const auto n = static_cast<uint16_t>(std::min<std::size_t>(4096, image.size() - chunk * 4096u));
        EXPECT_EQ(command(TC, kvmgr::bootChunkSetup(chunk, n), std::span(image).subspan(chunk * 4096u, n))
                      .response.result,
                  0);
    }
    EXPECT_EQ(scanner.trackController().bootImage, image);
    EXPECT_EQ(command(TC, kvmgr::bootChunkSetup(5, 16), std::span(image).first(16)).response.result,
              device_result::kOutOfSequence);
}

// ---- Non-volatile tables ---------------------------------------------------------------

uint32_t zlibCrc(const nvm::Table& t, std::size_t length) {
    return static_cast<uint32_t>(crc32(0L, t.data(), static_cast<uInt>(length)));
}

TEST_F(ScannerModel, NonVolatileTablesCarryZlibCrcFieldsAndReadBackWhatWasWritten) {
    // Where a table type keeps its own check: the CRC covers bytes 0 to length - 1 and is stored
    // at offset. For type 9 that is bytes 0 to 2, with the CRC from byte 3 on. `whole` tells
    // whether the table also has the check over its first 2044 bytes, or is erased.
    struct Check {
        uint16_t type;
        std::size_t length;  // 0: no per-type field
        std::size_t offset;
        bool whole;
    };
    const Check checks[] = {{0, 14, 14, true},     {4, 14, 14, true},   {3, 0, 0, true},
                            {9, 3, 3, true},       {1, 1296, 1296, true}, {2, 1296, 1296, true},
                            {5, 1296, 1296, true}, {8, 1296, 1296, true}, {10, 1296, 1296, true},
                            {11, 1296, 1296, true}, {12, 0, 0, false},  {15, 0, 0, false}};
    for (uint16_t copy = 1; copy <= nvm::kCopies; ++copy) {
        for (const auto& c : checks) {
            SCOPED_TRACE("copy " + std::to_string(copy) + " type " + std::to_string(c.type));
            // Copies 1 to 4 are addressed as number 1 or 2 plus a flag for the second set, so copy
            // 3 becomes (1, true) and copy 4 becomes (2, true).
            const Answer a = command(TC, kvmgr::nvmTableSetup(false, copy > 2 ? copy - 2 : copy, copy > 2, c.type));
            ASSERT_EQ(a.in.size(), nvm::kTableSize);
            nvm::Table t;
            std::copy(a.in.begin(), a.in.end(), t.begin());
            if (c.length) {
                EXPECT_EQ(nvm::storedCheck(t, c.offset), zlibCrc(t, c.length));
            }
            // The whole-table check fills the last four bytes of the 2048. It covers the per-type
            // field as well, so code that seals a table has to write the per-type check first.
            EXPECT_EQ(nvm::storedCheck(t, 2044), c.whole ? zlibCrc(t, 2044) : nvm::kErasedCheck);
            // The pending-result read after the block.
            EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kReadResult, 0)).response.result, 0);
        }
    }
    // The double-document calibration of table 9 is valid at power-on.
    EXPECT_EQ(scanner.trackController().nvm[0][9][0], 0);

    nvm::Table written;
    written.fill(0x5A);
    // Sealing comes after the fill, as it writes the check fields over the pattern and computes
    // them from it.
    nvm::seal(written, 9);
    EXPECT_EQ(command(TC, kvmgr::nvmTableSetup(true, 2, true, 9), written).response.result, 0);
    EXPECT_EQ(command(TC, kvmgr::nvmTableSetup(false, 2, true, 9)).in, std::vector<uint8_t>(written.begin(), written.end()));
    EXPECT_NE(scanner.trackController().nvm[1][9], written);  // the primary copy is another table
    ASSERT_EQ(scanner.trackController().nvmWrites.size(), 1u);
    // The log keeps the copy as sent in wValue, 1 to 4, while the nvm array is indexed from 0.
    // Number 2 with the flag set is therefore copy 4 here, and nvm[1] above is copy 2.
    EXPECT_EQ(scanner.trackController().nvmWrites[0].copy, 4);
    // There are four copies, so a wValue of 5 is the first one out of range. The request has a
    // valid length and is answered with a code instead of a stall.
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kNvmTableWrite, 2048, 5, 0), written).response.result,
              device_result::kBadParameter);
}

// ---- Memory, blocks, paper path ----------------------------------------------------------

TEST_F(ScannerModel, MemoryWordsFormTheCapabilityReadsAndKeepWrites) {
    auto readWord = [&](uint32_t address) {
        kvmgr::MemoryReadRequest request{address};
        return command(TC, kvmgr::writeSetup(op::kReadMemory, 4), kvmgr::wire::bytesOf(request))
            .response.u32At<kvmgr::response::kWord>();
    };
    // The hardware level is the top byte of this word, hence the shift by 24. State and memory
    // have to agree on it at power-on.
    EXPECT_EQ(readWord(kvmgr::kHardwareWordAddress) >> 24, scanner.trackController().hardwareLevel);
    scanner.setMemoryWord(kvmgr::kHardwareWordAddress, 0x41000000);
    EXPECT_EQ(readWord(kvmgr::kHardwareWordAddress), 0x41000000u);
    kvmgr::MemoryWriteRequest write{kvmgr::kScannerClassWordAddress, kvmgr::kScannerClassWordClass0};
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kWriteMemory, 8), kvmgr::wire::bytesOf(write)).response.result, 0);
    EXPECT_EQ(scanner.memoryWord(kvmgr::kScannerClassWordAddress), kvmgr::kScannerClassWordClass0);
    EXPECT_EQ(readWord(0x1234), 0u);

    std::array<uint8_t, kvmgr::kFeatureRecordSize> features{};
    // Marking the first and the last byte shows that the whole record arrives, in order and
    // without an offset.
    features[0] = 0xA1;
    features[255] = 0xB2;
    scanner.withTrackController([&](TrackControllerState& s) { s.features = features; });
    EXPECT_EQ(command(TC, kvmgr::readSetup(op::kGetMachineFeatures, 256)).in,
              std::vector<uint8_t>(features.begin(), features.end()));
}

TEST_F(ScannerModel, StatisticsBlocksReadWhatWasStored) {
    std::array<uint8_t, kvmgr::kDeviceBlockSize> block{};
    block[0] = 1;
    block[15 + 6] = 42;  // documents passed
    // Sealing has to be the last change to the block: the CRC at 4092 covers bytes 0 to 4091, so a
    // counter set afterwards would no longer match it.
    sealStatisticsBlock(block);
    EXPECT_EQ(kvmgr::wire::loadLe32(&block[4092]), static_cast<uint32_t>(crc32(0L, block.data(), 4092)));
    for (auto [set, get] : {std::pair{op::kSetMachineStatistics, op::kGetMachineStatistics},
                            std::pair{op::kSetAppStats, op::kGetAppStats},
                            std::pair{op::kStoreDeviceParameters, op::kGetDeviceParameters}}) {
        EXPECT_EQ(command(TC, kvmgr::writeSetup(set, 4096), block).response.result, 0);
        EXPECT_EQ(command(TC, kvmgr::readSetup(get, 4096)).in, std::vector<uint8_t>(block.begin(), block.end()));
    }
}

TEST_F(ScannerModel, PaperPathCommandsAreKeptForInspection) {
    kvmgr::UserLedsRequest leds{5, 1};
    for (ScannerFunction f : {TC, TEB})
        EXPECT_EQ(command(f, kvmgr::writeSetup(op::kSetUserLeds, 2), kvmgr::wire::bytesOf(leds)).response.result, 0);
    kvmgr::RunMotorsRequest motors{2, 1};
    command(TC, kvmgr::writeSetup(op::kRunMotors, 2), kvmgr::wire::bytesOf(motors));
    kvmgr::DocumentParamsRequest params{77, 1};
    command(TC, kvmgr::writeSetup(op::kSendDocumentParams, 5), kvmgr::wire::bytesOf(params));
    kvmgr::ConfigureMachineRequest config{};
    config.boardFitted = 1;
    command(TC, kvmgr::writeSetup(op::kConfigureMachine, 22), kvmgr::wire::bytesOf(config));
    scanner.insertIdCard({documents::makeDocument(documents::DocumentKind::IdCard, 1), {}});
    const Answer status = command(TC, kvmgr::writeSetup(op::kGetMachineStatus, 0));
    EXPECT_EQ(status.response.u8At<4>(), 1) << "feeder exit clear";
    EXPECT_EQ(status.response.u8At<7>(), 1) << "a card in the ID-card entry";

    // A copy of the state taken once all the commands have run, so the checks below look at one
    // consistent moment.
    const auto tc = scanner.trackController();
    ASSERT_TRUE(tc.leds && scanner.endorserBoard().leds);
    EXPECT_EQ(tc.leds->pattern, 5);
    EXPECT_EQ(scanner.endorserBoard().leds->userLeds, 1);
    ASSERT_EQ(tc.motorRuns.size(), 1u);
    EXPECT_EQ(tc.motorRuns[0].mode2, 1);
    ASSERT_EQ(tc.documentParams.size(), 1u);
    // The braces make a copy. The test macros take their arguments by const reference, and a
    // reference cannot be bound to a misaligned field of a packed struct.
    EXPECT_EQ(uint32_t{tc.documentParams[0].value}, 77u);
    ASSERT_TRUE(tc.configuration);
    EXPECT_EQ(tc.configuration->boardFitted, 1);
}

TEST_F(ScannerModel, DisposalOnTheBoardReportsTimingsEvenWithAnError) {
    kvmgr::DisposeDocumentRequest dispose{12, 1, 0, 1};
    const Answer good = command(TEB, kvmgr::writeSetup(op::kDisposeDocument, 7), kvmgr::wire::bytesOf(dispose));
    EXPECT_EQ(good.response.result, 0);
    // The board's report starts at response byte 4: the document number at 4, the first timer pair
    // at 8 and 12. Seven pairs take 56 bytes, so the first counter, which marks a report, stands
    // at 4 + 4 + 56 = 64.
    EXPECT_EQ(good.response.u32At<4>(), 12u);
    EXPECT_EQ(good.response.u32At<8>(), 1u);
    EXPECT_EQ(good.response.u32At<12>(), 800000u - 8000u);
    EXPECT_NE(good.response.u32At<kvmgr::response::kBoardPerformanceMarker>(), 0u);

    BoardDisposalReport report{};
    report.documentNumber = 13;
    report.timers[0][0] = 3;
    report.timers[0][1] = 800000;
    report.counters[0] = 9;
    scanner.withEndorserBoard([&](EndorserBoardState& s) { s.nextReport = report; });
    // The forced code 63 replaces only the result byte. The report set above is still delivered,
    // and the disposal is still recorded, which is why three are counted at the end.
    scanner.failCommand(TEB, op::kDisposeDocument, 63);
    dispose.documentId = 13;
    const Answer jammed = command(TEB, kvmgr::writeSetup(op::kDisposeDocument, 7), kvmgr::wire::bytesOf(dispose));
    EXPECT_EQ(jammed.response.result, 63);
    EXPECT_EQ(jammed.response.u32At<4>(), 13u);
    EXPECT_EQ(jammed.response.u32At<8>(), 3u);
    EXPECT_EQ(jammed.response.u32At<kvmgr::response::kBoardPerformanceMarker>(), 9u);

    // With timings off the marker counter is 0, which is how a reader can tell that the response
    // carries no report.
    scanner.withEndorserBoard([](EndorserBoardState& s) { s.reportTimings = false; });
    EXPECT_EQ(command(TEB, kvmgr::writeSetup(op::kDisposeDocument, 7), kvmgr::wire::bytesOf(dispose))
                  .response.u32At<kvmgr::response::kBoardPerformanceMarker>(),
              0u);
    ASSERT_EQ(scanner.endorserBoard().disposals.size(), 3u);
    EXPECT_EQ(uint32_t{scanner.endorserBoard().disposals[1].documentId}, 13u);  // packed field: copy it
}

// ---- Endorser -------------------------------------------------------------------------

TEST_F(ScannerModel, EndorsementAndPrimePatternTakeTheirBulkWrite) {
    auto bulkOut = [&](std::vector<uint8_t> data) {
        uint32_t n = 0;
        return scanner.transfer(TC, scanner.serialOf(TC), SimPipe::EndorsementOut, false, data.data(),
                                static_cast<uint32_t>(data.size()), &n, nullptr, kTimeoutMs);
    };
    kvmgr::EndorsementHeader header{7, 100, 100, 3, 0, 0};
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kSendEndorsement, 15), kvmgr::wire::bytesOf(header)).response.result, 0);
    EXPECT_EQ(bulkOut(std::vector<uint8_t>(100, 0xAB)), kit_status::kSuccess);
    header.documentId = 8;
    // A header of this kind announces no bulk write, so the next one has to go to the prime
    // pattern and not to this endorsement. The empty image checked below confirms it.
    header.byte8 = 1;  // header only
    command(TC, kvmgr::writeSetup(op::kSendEndorsement, 15), kvmgr::wire::bytesOf(header));
    kvmgr::PrimePatternRequest prime{64};
    command(TC, kvmgr::writeSetup(op::kPrimePattern, 4), kvmgr::wire::bytesOf(prime));
    EXPECT_EQ(bulkOut(std::vector<uint8_t>(64, 0x11)), kit_status::kSuccess);
    // The pipe accepts data that no command announced, but the model files it under
    // unexpectedBulkOut, where a test can find it.
    EXPECT_EQ(bulkOut(std::vector<uint8_t>(3, 0)), kit_status::kSuccess);  // nothing announced it

    const auto s = scanner.trackController();
    ASSERT_EQ(s.endorsements.size(), 2u);
    EXPECT_EQ(uint32_t{s.endorsements[0].header.documentId}, 7u);
    EXPECT_EQ(s.endorsements[0].image, std::vector<uint8_t>(100, 0xAB));
    EXPECT_TRUE(s.endorsements[1].image.empty());
    ASSERT_EQ(s.primePatterns.size(), 1u);
    EXPECT_EQ(s.primePatterns[0].size(), 64u);
    EXPECT_EQ(s.unexpectedBulkOut.size(), 1u);
}

TEST_F(ScannerModel, CartridgeMemoryIsReadAndMarked) {
    const auto raw = scanner.trackController().cartridge;
    EXPECT_EQ(command(TC, kvmgr::readSetup(op::kGetEndorserInfo, 16)).in, std::vector<uint8_t>(raw.begin(), raw.end()));
    // Names byte 13 and bit 4. Marking clears the bit, so the expected value is the old byte
    // without 1 << 4 = 0x10.
    kvmgr::WriteEndorserMemoryRequest mark{13, 4};
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kWriteEndorserMemory, 2), kvmgr::wire::bytesOf(mark)).response.result, 0);
    EXPECT_EQ(scanner.trackController().cartridge[13], raw[13] & ~0x10);
    // The cartridge memory has 16 bytes, 0 to 15, so 16 is the first address it does not have.
    mark.byteAddress = 16;
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kWriteEndorserMemory, 2), kvmgr::wire::bytesOf(mark)).response.result,
              device_result::kBadParameter);
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kNoseBlow, 0, 4)).response.result, 0);
    EXPECT_EQ(scanner.trackController().noseBlows, std::vector<uint16_t>{4});
}

// ---- Device trace, MTR ----------------------------------------------------------------

TEST_F(ScannerModel, DeviceTraceMemoryIsReadInChunksByBothFunctions) {
    for (ScannerFunction f : {TC, TEB}) {
        const std::vector<uint8_t> memory =
            f == TC ? scanner.trackController().traceMemory : scanner.endorserBoard().traceMemory;
        const Answer size = command(f, kvmgr::writeSetup(op::kTraceSize, 0));
        ASSERT_EQ(size.response.u32At<4>(), memory.size());
        std::vector<uint8_t> read;
        // Only the first request is marked as first; that starts the read at the beginning of the
        // memory, and the later ones go on from where the last ended. The final chunk asks for
        // just the bytes that remain.
        for (bool first = true; read.size() < memory.size(); first = false) {
            const auto n = static_cast<uint16_t>(std::min<std::size_t>(4096, memory.size() - read.size()));
            const Answer chunk = command(f, kvmgr::traceReadSetup(first, n));
            ASSERT_EQ(chunk.response.result, 0);
            read.insert(read.end(), chunk.in.begin(), chunk.in.end());
            // Only the track controller keeps a pending result after a block read, so the board is
            // not asked for one.
            if (f == TC) {
                EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kReadResult, 0)).response.result, 0);
            }
        }
        EXPECT_EQ(read, memory);
    }
}

TEST_F(ScannerModel, BandwidthRequestStreamsThePatternThenItsOwnResult) {
    kvmgr::MtrRequest request = kvmgr::makeBandwidthRequest(kvmgr::usb::bandwidthTransferSize(4096));
    // Three transfers are asked for, so the loop below reads exactly three before it turns to the
    // result record.
    request.count = 3;
    scanner.withTrackController([](TrackControllerState& s) { s.mtrResult[0] = 0x77; });
    EXPECT_EQ(command(TC, kvmgr::writeSetup(op::kMtrRequest, 128), kvmgr::wire::bytesOf(request)).response.result, 0);
    for (int i = 0; i < 3; ++i) {
        // The buffer holds more than two transfers of 4100 bytes, so two run together or one too
        // long would show in n instead of being cut off.
        std::vector<uint8_t> buffer(2 * 4100 + 1);
        uint32_t n = 0;
        ASSERT_EQ(scanner.transfer(TC, scanner.serialOf(TC), SimPipe::DocumentData, true, buffer.data(),
                                   static_cast<uint32_t>(buffer.size()), &n, nullptr, kTimeoutMs),
                  kit_status::kSuccess);
        ASSERT_EQ(n, 4100u);
        // The pattern counts from 1 to 255 and starts again at 1 without a 0. Byte i holds i % 255
        // + 1, which gives 255 at index 254 and 1 at index 255.
        EXPECT_EQ(buffer[0], 1);
        EXPECT_EQ(buffer[254], 255);
        EXPECT_EQ(buffer[255], 1);
    }
    Ep0Response own{};
    ASSERT_EQ(readResponse(TC, own), kit_status::kSuccess);
    EXPECT_EQ(own.opcode, op::kMtrResult);
    EXPECT_EQ(own.u8At<kvmgr::response::kMtrResultFirst>(), 0x77);
}

// Colour cameras light the planes of the host's levels (opcode 19): with
// the colour flag, each plane the colour mode byte leaves unmasked, without
// it none; before any levels the settings' planes. Without the colour module
// levels asking for colour light nothing. Opcode 46 answers the resolution
// that follows.
TEST_F(ScannerModel, ColourCamerasLightThePlanesOfTheHostsLevels) {
    struct Levels {
        bool colour;
        uint8_t colourMode;
    };
    struct Case {
        const char* name;
        std::array<uint8_t, 2> settings;
        // An empty value means that no levels are sent for that camera, which differs from sending
        // grey levels: without levels the planes from the settings stay lit.
        std::optional<Levels> front, rear;
        std::array<uint8_t, 2> lit;
        uint16_t dpi;
    };
    // A set bit in the colour mode masks its plane, so the lit planes are 7 & ~mode: mode 5 leaves
    // 2 (green), 4 leaves 3 (red and green), 6 leaves 1 (red). The settings do not limit this, as
    // the third case lights red at a rear camera set to green. One lit plane on either side is
    // enough for 300 dpi.
    const Case cases[] = {
        {"no levels yet", {7, 2}, {}, {}, {7, 2}, 300},
        {"every plane in front, green at the rear", {7, 2}, Levels{true, 0}, Levels{true, 5}, {7, 2}, 300},
        {"planes other than the settings'", {7, 2}, Levels{true, 4}, Levels{true, 6}, {3, 1}, 300},
        {"grey levels on colour cameras", {7, 2}, Levels{false, 0}, Levels{false, 0}, {0, 0}, 240},
        {"grey in front, no levels at the rear", {7, 2}, Levels{false, 0}, {}, {0, 2}, 300},
        {"colour levels without the colour module", {0, 0}, Levels{true, 0}, Levels{true, 0}, {0, 0}, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scanner.withTrackController([&](TrackControllerState& s) {
            fitColourCameras(s, c.settings);
            // The scanner is not reset between cases, so the levels of the case before have to be
            // removed or they would override the settings' planes.
            s.cameraLevels = {};
        });
        for (uint16_t camera = 1; camera <= 2; ++camera) {
            const std::optional<Levels>& levels = camera == 1 ? c.front : c.rear;
            if (!levels) continue;
            CameraLevels sent;
            sent.colour = levels->colour;
            sent.colourMode = levels->colourMode;
            const kvmgr::SetCameraLevelsRequest request = encodeCameraLevels(sent);
            ASSERT_EQ(command(TC, kvmgr::writeSetup(op::kSetCameraLevels, sizeof request, camera),
                              kvmgr::wire::bytesOf(request))
                          .response.result,
                      0);
        }
        // The mode is worked out inside the callback because the state may only be read under the
        // simulator's lock. The command that follows checks that the host is told the same
        // resolution.
        const auto mode = scanner.withTrackController([](TrackControllerState& s) { return cameraMode(s); });
        EXPECT_EQ(mode.colourPlanes, c.lit);
        const Answer resolution = command(TC, kvmgr::writeSetup(op::kGetImageResolution, 0));
        EXPECT_EQ(resolution.response.u16At<kvmgr::response::kResolutionX>(), c.dpi);
    }
}

}  // namespace
}  // namespace sim
