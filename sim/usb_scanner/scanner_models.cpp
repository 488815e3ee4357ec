/*
 * Plays the two USB functions of the scanner, the track controller and the endorser board. A
 * control request passes a setup check and a bootloader gate, then a switch changes or reads the
 * public state and fills one response, which is queued whether or not the command succeeded; only
 * a failed setup check stalls the pipe. Feeding and disposal also queue bulk data. Some exchanges
 * depend on order: a first record before the next ones, a scan set-up before its read, an
 * endorsement header before its image. Other functions build default states or derive camera
 * settings from what the host has sent.
 */
#include "sim/usb_scanner/scanner_models.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "managers/controller/usb/doc_data.h"
#include "sim/documents/pixel_loops.h"

namespace sim {

namespace {

using kvmgr::usb::Ep0Response;
using kvmgr::usb::Ep0SetupPacket;
namespace op = kvmgr::opcode;
namespace wire = kvmgr::wire;

constexpr std::size_t kStatisticsCrcOffset = 4092;
constexpr uint8_t kStatisticsVersion = 1;
constexpr uint8_t kStatisticsType = 1;
constexpr std::size_t kBootImageSize = 0xF000;
constexpr std::size_t kMaxProgramSize = 8u << 20;
// Limits one bandwidth transfer, since the whole pattern is built in memory before it is queued.
constexpr std::size_t kMaxBandwidthTransfer = 1u << 20;
constexpr std::size_t kDefaultTraceBytes = 6000;
constexpr std::size_t kDefaultTebTraceBytes = 5000;
// The top byte is zero here because the hardware level is ORed into bits 24 to 31.
constexpr uint32_t kHardwareWordLowBits = 0x00A50201;  // 0x200: a double-document sensor
constexpr uint8_t kLogicVersionOffset = 11;  // bytes 11 and 12 of the revision, free otherwise
constexpr uint8_t kMaxCartridgeBit = 7;

// Table 9 of camera 1 keeps the double-document calibration in bytes 0-2.
constexpr uint16_t kCalibrationTable = 9;
constexpr std::size_t kCalibrationFillFrom = 1032;
constexpr std::size_t kCalibrationFillTo = 2044;
constexpr uint16_t kFirstErasedTable = 12;

// Offsets in this and the next helpers count from the start of the whole response, so the data
// offset is taken off before indexing. Callers must pass an offset inside the data area with room
// for the full value.
void put8(Ep0Response& r, std::size_t offset, uint8_t v) { r.data[offset - kvmgr::usb::kEp0ResponseDataOffset] = v; }
void put16(Ep0Response& r, std::size_t offset, uint16_t v) {
    wire::storeLe16(&r.data[offset - kvmgr::usb::kEp0ResponseDataOffset], v);
}
void put32(Ep0Response& r, std::size_t offset, uint32_t v) {
    wire::storeLe32(&r.data[offset - kvmgr::usb::kEp0ResponseDataOffset], v);
}
template <std::size_t N>
void putBytes(Ep0Response& r, std::size_t offset, const std::array<uint8_t, N>& bytes) {
    std::memcpy(&r.data[offset - kvmgr::usb::kEp0ResponseDataOffset], bytes.data(), N);
}

// Copies the payload rather than casting it, so alignment does not matter. A short payload leaves
// the rest of the record zero and extra bytes are ignored: 4 bytes for an 8-byte record give a
// zero second half. Record must be trivially copyable.
template <typename Record>
Record payloadAs(std::span<const uint8_t> out) {
    Record record{};
    std::memcpy(&record, out.data(), std::min(out.size(), sizeof record));
    return record;
}

uint8_t resultOfImageError(firmware::ImageError error) {
    using firmware::ImageError;
    switch (error) {
    case ImageError::None: return device_result::kOk;
    case ImageError::BadChecksum: return device_result::kImageChecksum;
    case ImageError::BadLength: return device_result::kImageLength;
    case ImageError::TooLarge: return device_result::kImageTooLarge;
    case ImageError::Empty:
    case ImageError::BadFormat: return device_result::kImageFormat;
    }
    // Reached only by a value that is none of the enumerators.
    return device_result::kImageFormat;
}

// S-record text opens with an S0 header record. An image that starts otherwise, even with S1, is
// taken for a different format.
bool looksLikeSrecText(std::span<const uint8_t> image) {
    return image.size() >= 2 && image[0] == 'S' && image[1] == '0';
}

// A multi-record transfer: wValue 3 starts it, 4 continues it.
uint8_t takeRecord(RecordTransfer& t, const Ep0SetupPacket& setup, std::span<const uint8_t> out,
                   std::size_t limit) {
    // A first record drops whatever an earlier transfer had gathered, so the host can start again
    // at any point without an explicit cancel.
    if (setup.wValue == kvmgr::usb::kTransferFirstRecord) {
        t = RecordTransfer{};
        t.started = true;
    } else if (setup.wValue != kvmgr::usb::kTransferNextRecord || !t.started) {
        // The data gathered so far stays, so the right next record can still follow.
        return device_result::kOutOfSequence;
    }
    if (t.data.size() + out.size() > limit) {
        // Clearing the transfer also clears started, so further next records are refused as out of
        // sequence until a new first record comes.
        t = RecordTransfer{};
        return device_result::kImageTooLarge;
    }
    t.data.insert(t.data.end(), out.begin(), out.end());
    return device_result::kOk;
}

// Fills bytes 4 to 10, the part of the revision answer that both functions share. The track
// controller adds its own fields after these.
void putRevision(Ep0Response& r, const firmware::ProgramVersion& v, uint8_t initResult) {
    put8(r, 4, v.major);
    put8(r, 5, v.minor);
    put8(r, 6, v.build);
    put8(r, 7, v.date[0]);
    put8(r, 8, v.date[1]);
    put8(r, 9, v.date[2]);
    put8(r, 10, initResult);
}

void readChunkFrom(std::span<const uint8_t> source, uint16_t length, bool pad, std::size_t& offset,
                   std::vector<uint8_t>& in) {
    // Serves the next piece and moves offset by the source bytes really given, not by the padding.
    // A 6000-byte source read 4096 bytes at a time gives 4096, then 1904, then nothing; with pad
    // set, the last two become full blocks ending in zeros.
    const std::size_t start = std::min(offset, source.size());
    const std::size_t n = std::min<std::size_t>(length, source.size() - start);
    in.assign(source.begin() + static_cast<std::ptrdiff_t>(start),
              source.begin() + static_cast<std::ptrdiff_t>(start + n));
    if (pad) in.resize(length, 0);
    offset = start + n;
}

// Records whose next request continues where the previous one ended.
bool chunkOffset(uint16_t wValue, std::size_t& offset) {
    // A first record rewinds and a next record keeps the offset left by the previous read. With
    // any other value the offset is left alone and the caller has to refuse the request.
    if (wValue == kvmgr::usb::kTransferFirstRecord) {
        offset = 0;
        return true;
    }
    return wValue == kvmgr::usb::kTransferNextRecord;
}

// Every level of a capture moved by `by`, kept within 0..255.
SIM_PIXEL_LOOP void swingLevels(uint8_t* levels, std::size_t n, double by) {
    for (std::size_t i = 0; i < n; ++i) {
        const long v = roundedLevel(levels[i] + by);
        levels[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

}  // namespace

// The CRC covers bytes 0 to 4091 and is stored little-endian right behind them. Code that changes
// a block must call this afterwards if the checksum is to match again.
void sealStatisticsBlock(std::array<uint8_t, kvmgr::kDeviceBlockSize>& block) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, block.data(), kStatisticsCrcOffset));
    wire::storeLe32(&block[kStatisticsCrcOffset], crc);
}

// Nothing but the document number varies, so a caller can predict the report. The timer rows run
// from 1 with 792000 to 7 with 744000, falling by 8000 a row.
BoardDisposalReport madeUpBoardReport(uint32_t documentId) {
    BoardDisposalReport report{};
    report.documentNumber = documentId;
    for (uint32_t i = 0; i < 7; ++i) {
        report.timers[i][0] = i + 1;
        report.timers[i][1] = 800000 - 8000 * (i + 1);
    }
    report.counters[0] = 1;
    report.counters[1] = 1;
    return report;
}

// Packs four characters into a word, the first in the lowest byte: "ABCD" becomes 0x44434241.
// Every word is written, so a short serial is filled up with zeros and leaves no tail of a longer
// one; characters beyond the last word are dropped.
void setSerialNumber(TrackControllerState& s, std::string_view serial) {
    for (uint32_t i = 0; i < kvmgr::kSerialNumberWords; ++i) {
        uint32_t word = 0;
        for (uint32_t b = 0; b < 4; ++b) {
            const std::size_t at = 4 * i + b;
            // The inner cast to uint8_t keeps a character above 127 from sign-extending over the
            // other bytes of the word.
            if (at < serial.size()) word |= static_cast<uint32_t>(static_cast<uint8_t>(serial[at])) << (8 * b);
        }
        s.memory[kvmgr::kSerialNumberAddress + 4 * i] = word;
    }
}

TrackControllerState defaultTrackControllerState() {
    TrackControllerState s;
    setSerialNumber(s, kDefaultSerialNumber);
    s.memory[kvmgr::kHardwareWordAddress] =
        (static_cast<uint32_t>(s.hardwareLevel) << 24) | kHardwareWordLowBits;
    for (uint16_t copy = 1; copy <= nvm::kCopies; ++copy) {
        // A backup copy uses the number of the camera it backs up, so both copies start from the
        // same pattern bytes.
        const uint16_t camera = copy > nvm::kCameras ? copy - nvm::kBackupCameraOffset : copy;
        for (uint16_t type = 0; type < nvm::kTableTypes; ++type) {
            nvm::Table& table = s.nvm[copy - 1][type];
            if (type >= kFirstErasedTable) {
                // Erased tables hold 0xFF throughout and are left unsealed.
                table.fill(0xFF);
                continue;
            }
            const auto bytes = firmware::patternBytes(nvm::kTableSize, 0x4E560000u + camera * 64u + type);
            std::copy(bytes.begin(), bytes.end(), table.begin());
            if (type == kCalibrationTable) {
                table[0] = 0;  // calibration valid
                table[1] = 0x40;
                table[2] = 0x50;
                std::fill(table.begin() + kCalibrationFillFrom, table.begin() + kCalibrationFillTo, 0xFF);
            }
            // The seal comes after the calibration bytes are in place, because it must match the
            // final contents.
            nvm::seal(table, type);
        }
    }
    for (auto* block : {&s.machineStatistics, &s.appStatistics}) {
        (*block)[0] = kStatisticsVersion;
        (*block)[1] = kStatisticsType;
        // The header bytes go in before the block is sealed, as the CRC covers them too.
        wire::storeLe16(&(*block)[2], kvmgr::kDeviceBlockSize);
        sealStatisticsBlock(*block);
    }
    const auto features = firmware::patternBytes(s.features.size(), 0x46454154);
    std::copy(features.begin(), features.end(), s.features.begin());
    // No ultraviolet camera: the UV bytes of the front and rear, and the summary byte.
    s.features[feature_byte::kUvFront] = 0;
    s.features[feature_byte::kUvRear] = 0;
    s.features[feature_byte::kUvCamera] = 0;
    // A cartridge of standard ink (type 0), id 2, serial 0x12345678, full gauge.
    s.cartridge = {0x5A, 0x02, 0x00, 0x11, 0x22, 0x33, 0x78, 0x56,
                   0x34, 0x12, 0x00, 0x00, 0x00, 0xF0, 0xFF, 0x00};
    s.compensation = {1, 2, 3};
    s.traceMemory = firmware::patternBytes(kDefaultTraceBytes, 0x57545243);
    // The scanner leaves the factory calibrated: the image set-up restores
    // what tables 0 to 8 hold at every ready.
    storeModelCalibration(s);
    return s;
}

// The level is kept twice: the revision answer reads the field, while a memory read returns the
// word. The low 24 bits are preserved, so level 3 turns 0x02A50201 into 0x03A50201.
void setHardwareLevel(TrackControllerState& s, uint8_t level) {
    s.hardwareLevel = level;
    uint32_t& word = s.memory[kvmgr::kHardwareWordAddress];
    word = (static_cast<uint32_t>(level) << 24) | (word & 0x00FFFFFFu);
}

void storeModelCalibration(TrackControllerState& s) {
    constexpr uint16_t kMinDelay = 79;
    constexpr uint8_t kGain = 116, kOffset = 127;
    // Pulse widths that give each colour a span near 105 at the middle of the
    // line: shared among the three LEDs in gray, one LED per line in colour.
    constexpr std::array<uint16_t, 3> kGrayHighs{78, 86, 97};
    constexpr std::array<uint16_t, 3> kColourHighs{233, 259, 292};
    TrackTarget reference;
    reference.present = true;
    for (uint16_t camera = 1; camera <= nvm::kCameras; ++camera) {
        // Works on a copy, so switching the noise off for clean reference lines leaves the state's
        // own camera noisy.
        CameraModel model = s.cameras[camera - 1];
        model.settings().noiseSigma = 0;
        const auto reflectance = targetReflectance(reference, kCameraLinePixels);
        const Reflectance view{reflectance[0], reflectance[1], reflectance[2]};
        std::array<nvm::Table, 9> tables{};
        for (nvm::Table& t : tables) t.fill(0);
        // Lays out one levels record: three 16-bit pulse widths from byte 0, the gains from byte
        // 6, the offsets from byte 9 and the minimum delay at byte 12.
        const auto levelsRecord = [&](nvm::Table& t, const std::array<uint16_t, 3>& highs) {
            for (int c = 0; c < 3; ++c) wire::storeLe16(&t[2 * c], highs[c]);
            for (uint32_t k = 0; k < kCameraSections; ++k) {
                t[6 + k] = kGain;
                t[9 + k] = kOffset;
            }
            wire::storeLe16(&t[12], kMinDelay);
        };
        const auto line = [&](nvm::Table& t, const std::array<uint16_t, 3>& highs, int led) {
            CameraLevels l;
            l.high = highs;
            l.gain = {kGain, kGain, kGain};
            l.offset = {kOffset, kOffset, kOffset};
            model.renderLine(l, led, view, {}, std::span<uint8_t>(t.data(), kCameraLinePixels));
        };
        levelsRecord(tables[0], kGrayHighs);
        // Pulse widths of zero give the dark line. Table 1 is dark and table 2 lit for gray; table
        // 5 is dark and tables 6 to 8 are lit, one LED each, for colour.
        line(tables[1], {0, 0, 0}, kAllLeds);
        line(tables[2], kGrayHighs, kAllLeds);
        tables[3].fill(0xFF);  // no INI text
        levelsRecord(tables[4], kColourHighs);
        line(tables[5], {0, 0, 0}, kAllLeds);
        for (int c = 0; c < 3; ++c) line(tables[6 + c], kColourHighs, c);
        for (uint16_t type = 0; type < tables.size(); ++type) {
            nvm::seal(tables[type], type);
            // Table numbers are sealed once and then written to the camera's main and backup
            // copies. copyValue counts from 1 and the array from 0, hence the subtraction.
            for (bool backup : {false, true}) s.nvm[nvm::copyValue(camera, backup) - 1][type] = tables[type];
        }
    }
}

EndorserBoardState defaultEndorserBoardState() {
    EndorserBoardState s;
    s.compensation = {4, 5, 6};
    s.traceMemory = firmware::patternBytes(kDefaultTebTraceBytes, 0x54454254);
    return s;
}

// ---- Track controller -------------------------------------------------------------

bool TrackControllerModel::control(const Ep0SetupPacket& setup, std::span<const uint8_t> out,
                                   std::vector<uint8_t>& in, ScannerPipes& pipes) {
    if (kvmgr::checkSetupPacket(setup, kvmgr::usb::UsbDeviceKind::TrackController) != kvmgr::SetupCheck::Ok)
        return false;
    Ep0Response r{};
    r.opcode = setup.bRequest;
    static constexpr std::array<uint8_t, 7> kBootloaderOpcodes{
        op::kTraceSize, op::kTraceRead, op::kGetRevision, op::kReadResult,
        op::kEnterBootloader, op::kProgramData, op::kProgramEnd};
    // In the bootloader only the listed opcodes are carried out. Once a program has been accepted,
    // finishProgram clears the flag and the full set is served again.
    const bool served = !state.inBootloader || std::find(kBootloaderOpcodes.begin(), kBootloaderOpcodes.end(),
                                                         setup.bRequest) != kBootloaderOpcodes.end();
    if (served) {
        answer(setup, out, in, r, pipes);
    } else {
        r.result = device_result::kNoProgram;
        // A refused read still returns wLength zero bytes, so its data stage keeps the length the
        // host asked for.
        if (setup.bmRequestType == kvmgr::usb::kRequestTypeVendorIn) in.assign(setup.wLength, 0);
    }
    pipes.queueResponse(r);
    if (setup.bRequest == op::kMtrRequest) {
        // The device's own result record follows every MTR request.
        Ep0Response result{};
        result.opcode = op::kMtrResult;
        std::memcpy(&result.data[kvmgr::response::kMtrResultFirst - kvmgr::usb::kEp0ResponseDataOffset],
                    state.mtrResult.data(), state.mtrResult.size());
        // Goes after r, so the host reads the command's own answer first and this record second.
        // It is sent even when the bootloader gate refused the request.
        pipes.queueResponse(result);
    }
    return true;
}

// Gives at most the block's own size, even if the host asks for more. It also marks a result as
// pending, which the next kReadResult answers with kOk and clears; another one straight after that
// finds none.
void TrackControllerModel::readBlock(std::span<const uint8_t> block, uint16_t length, std::vector<uint8_t>& in) {
    in.assign(block.begin(), block.begin() + std::min<std::size_t>(length, block.size()));
    resultPending_ = true;
}

// Fills r, and in for reads, but leaves queueing r to control, which has already passed the
// request through its checks.
void TrackControllerModel::answer(const Ep0SetupPacket& setup, std::span<const uint8_t> out,
                                  std::vector<uint8_t>& in, Ep0Response& r, ScannerPipes& pipes) {
    TrackControllerState& s = state;
    switch (setup.bRequest) {
    case op::kGoIdle:
        put8(r, kvmgr::response::kGoIdleLogicLoaded, s.logicLoaded ? 1 : 0);
        // An endorsement or prime pattern whose data has not arrived is forgotten, so a later bulk
        // OUT transfer counts as unexpected.
        expect_ = Expect::Nothing;
        break;
    case op::kTraceSize:
        put32(r, kvmgr::response::kWord, static_cast<uint32_t>(s.traceMemory.size()));
        // Asking for the size rewinds the read, so even a next-record read straight after it
        // starts at byte 0.
        traceOffset_ = 0;
        break;
    case op::kTraceRead:
        if (!chunkOffset(setup.wValue, traceOffset_)) {
            r.result = device_result::kOutOfSequence;
            break;
        }
        readChunkFrom(s.traceMemory, setup.wLength, false, traceOffset_, in);
        resultPending_ = true;
        break;
    case op::kBootProgramData: {
        if (setup.wValue == kvmgr::usb::kTransferFirstRecord && setup.wIndex != 0) {
            r.result = device_result::kOutOfSequence;
            break;
        }
        // wIndex numbers the records, and each accepted one raises nextChunk. A repeated or
        // skipped record is refused here, before takeRecord, so the data gathered so far is kept.
        if (setup.wValue == kvmgr::usb::kTransferNextRecord && setup.wIndex != boot_.nextChunk) {
            r.result = device_result::kOutOfSequence;
            break;
        }
        const bool first = setup.wValue == kvmgr::usb::kTransferFirstRecord;
        r.result = takeRecord(boot_, setup, out, kBootImageSize);
        // One log entry stands for the whole boot transfer; it is opened at the first record and
        // brought up to date below.
        if (first) s.loads.push_back({LoadKind::BootProgram, 0, r.result});
        if (r.result == device_result::kOk) {
            ++boot_.nextChunk;
            // Copied after each accepted record, so bootImage holds what has arrived so far and
            // not just finished images.
            s.bootImage = boot_.data;
        }
        // Follows the running size and result only while the boot entry is still the latest load,
        // so another kind of load logged in between is not overwritten. After a record over the
        // limit bytes becomes 0, because takeRecord has emptied the transfer.
        if (!s.loads.empty() && s.loads.back().kind == LoadKind::BootProgram) {
            s.loads.back().bytes = boot_.data.size();
            s.loads.back().result = r.result;
        }
        break;
    }
    case op::kReadMemory: {
        const uint32_t address = payloadAs<kvmgr::MemoryReadRequest>(out).address;  // not bound: packed
        // Looks the address up with find, so reading an address that was never written gives 0
        // without adding it to the map.
        const auto it = s.memory.find(address);
        put32(r, kvmgr::response::kWord, it == s.memory.end() ? 0 : it->second);
        break;
    }
    case op::kWriteMemory: {
        const auto request = payloadAs<kvmgr::MemoryWriteRequest>(out);
        const uint32_t address = request.address;  // not bound: packed
        s.memory[address] = request.value;
        s.memoryWrites.push_back(request);
        break;
    }
    case op::kRawScanlineSetup: {
        if (setup.wValue != 1 && setup.wValue != 2) {
            r.result = device_result::kBadParameter;
            break;
        }
        s.scanSetup = payloadAs<kvmgr::RawScanlineSetupRequest>(out);
        s.scanSide = setup.wValue;
        // The lines are captured during this request, so the read that follows only hands out
        // stored bytes, starting again at 0.
        scanOffset_ = 0;
        const std::size_t side = setup.wValue - 1u;
        const uint16_t lines = s.scanSetup->planes;  // copy: the record is packed
        std::optional<CameraLevels> levels;
        if (s.cameraLevels[side]) levels = decodeCameraLevels(*s.cameraLevels[side]);
        // The lamp factor grows with the captures made since the levels were set: a drift of 0.01
        // per capture and five earlier captures give 1.05.
        const double drift = 1.0 + s.cameras[side].settings().lampDriftPerCapture * s.capturesSinceLevels[side];
        s.capturedLines[side] = captureScanLines(s.cameras[side], levels ? &*levels : nullptr, s.trackTarget, lines,
                                                 s.hardwareLevel, side == 0, drift);
        // One pulse width above zero makes the capture lit; without any levels from the host it
        // counts as dark.
        const bool lit = levels && (levels->high[0] != 0 || levels->high[1] != 0 || levels->high[2] != 0);
        uint32_t& dark = s.darkCapturesSinceLit[side];
        if (lit) {
            dark = 0;
        } else if (dark < 3) {
            // The counter stops at 3, enough to tell the first two dark captures from later ones.
            // Its step from 0 to 1 marks a new change from lit to dark.
            if (dark++ == 0) ++s.litToDarkSwitches[side];
        }
        // The first two dark captures after a lit one swing the same way.
        if (const double swing = s.cameras[side].settings().darkAfterLitSwing; swing != 0 && !lit && dark <= 2) {
            // The direction comes from one bit of a mix of the change count and the camera's seed.
            // Both dark captures after a lit one see the same count and so swing alike, and a
            // rerun with the same seed repeats it.
            const uint32_t mixed = (s.litToDarkSwitches[side] + s.cameras[side].settings().seed) * 2654435761u;
            const double by = (mixed >> 16) & 1 ? swing : -swing;
            swingLevels(s.capturedLines[side].data(), s.capturedLines[side].size(), by);
        }
        // Raised after the capture, so the first one after new levels has a drift factor of
        // exactly 1.
        ++s.capturesSinceLevels[side];
        ++s.captures[side];
        break;
    }
    case op::kRawScanlineRead:
        // A side of 0 means that no set-up has chosen one yet, so there are no lines to read.
        if (s.scanSide == 0 || !chunkOffset(setup.wValue, scanOffset_)) {
            in.assign(setup.wLength, 0);
            r.result = device_result::kOutOfSequence;
            break;
        }
        // A side with no lines set shows a dark, empty track.
        readChunkFrom(s.rawScanLines[s.scanSide - 1].empty() ? s.capturedLines[s.scanSide - 1]
                                                             : s.rawScanLines[s.scanSide - 1],
                      setup.wLength, true, scanOffset_, in);
        resultPending_ = true;
        break;
    case op::kNvmTableWrite:
    case op::kNvmTableRead: {
        // wValue names the copy, counted from 1 and with the backups after the cameras; wIndex
        // names the table type, counted from 0. A refused read gives 0xFF, the same bytes as an
        // erased table.
        if (setup.wValue < 1 || setup.wValue > nvm::kCopies || setup.wIndex >= nvm::kTableTypes) {
            r.result = device_result::kBadParameter;
            if (setup.bRequest == op::kNvmTableRead) in.assign(setup.wLength, 0xFF);
            break;
        }
        nvm::Table& table = s.nvm[setup.wValue - 1][setup.wIndex];
        if (setup.bRequest == op::kNvmTableWrite) {
            // A payload shorter than the table leaves the table's remaining bytes as they were.
            // The other stores that copy into a fixed block behave the same way.
            std::copy(out.begin(), out.end(), table.begin());
            s.nvmWrites.push_back({setup.wValue, setup.wIndex});
        } else {
            readBlock(table, setup.wLength, in);
        }
        break;
    }
    case op::kFpgaData:
        r.result = takeLogicPacket(setup, out, r);
        break;
    case op::kMtrRequest: {
        const auto request = payloadAs<kvmgr::MtrRequest>(out);
        s.mtrRequests.push_back(request);
        if (request.subCommand == kvmgr::usb::kBandwidthSubCommand) {
            // Asks for count transfers of size bytes. The size must lie between 1 and 1 MiB; a
            // refused request stays in the log but queues no data.
            const uint32_t size = wire::loadLe32(request.parameters);
            if (size == 0 || size > kMaxBandwidthTransfer) {
                r.result = device_result::kBadParameter;
                break;
            }
            std::vector<uint8_t> pattern(size);
            for (uint32_t j = 0; j < size; ++j) pattern[j] = kvmgr::usb::bandwidthPatternByte(j);
            // Each transfer carries the same bytes, so the pattern starts afresh at index 0 in
            // every one.
            for (uint16_t i = 0; i < request.count; ++i) pipes.queueBulkIn({pattern});
        }
        break;
    }
    case op::kGetRevision:
        putRevision(r, s.version, s.initResult);
        put8(r, kLogicVersionOffset, s.logicVersion.major);
        put8(r, kLogicVersionOffset + 1, s.logicVersion.minor);
        put8(r, kvmgr::response::kRevisionHardwareLevel, s.hardwareLevel);
        // A first-generation controller reports 0 whatever revBuild holds.
        put16(r, kvmgr::response::kRevisionRevBuild, s.firstGeneration ? 0 : s.revBuild);
        break;
    case op::kGetCameraTypes:
        putBytes(r, kvmgr::response::kCameraFrontType, s.cameraTypes);
        break;
    case op::kSetCameraLevels:
        if (setup.wValue != kvmgr::kNvmCameraFront && setup.wValue != kvmgr::kNvmCameraRear) {
            r.result = device_result::kBadParameter;
            break;
        }
        // Kept as the raw record and decoded again wherever it is used: for captures, for the
        // camera mode and for feeding. The drift count below restarts because the new levels begin
        // a new calibration.
        s.cameraLevels[setup.wValue - 1] = payloadAs<kvmgr::SetCameraLevelsRequest>(out);
        s.capturesSinceLevels[setup.wValue - 1] = 0;
        break;
    case op::kGetMachineStatistics: readBlock(s.machineStatistics, setup.wLength, in); break;
    case op::kGetMachineStatus:
        putBytes(r, kvmgr::response::kMachineStatusEventBytes, machineStatusBytes(s.paper));
        // The hopper count is limited to 0xFFFF so that a larger one does not wrap round in the
        // 16-bit field.
        put16(r, kvmgr::response::kMachineStatusHopperCount,
              static_cast<uint16_t>(std::min<std::size_t>(s.paper.hopper.size(), 0xFFFF)));
        break;
    case op::kGetDocumentLength: answerDocumentLength(r); break;
    case op::kSetUserLeds: s.leds = payloadAs<kvmgr::UserLedsRequest>(out); break;
    case op::kLoadTable: {
        // The index and value pair picks the target: value 0 for the two motor ramp tables, the
        // camera number for a norm table. Any other pair leaves target null and is refused.
        std::vector<uint8_t>* target = nullptr;
        LoadKind kind = LoadKind::MotorRampTable;
        if (setup.wIndex == kvmgr::kMotorRampTableFeeder * kvmgr::kMotorRampTableIndexStep && setup.wValue == 0) {
            target = &s.motorRampTables[0];
        } else if (setup.wIndex == kvmgr::kMotorRampTableTrack * kvmgr::kMotorRampTableIndexStep &&
                   setup.wValue == 0) {
            target = &s.motorRampTables[1];
        } else if (setup.wIndex == kvmgr::kNormTableIndex &&
                   (setup.wValue == kvmgr::kNvmCameraFront || setup.wValue == kvmgr::kNvmCameraRear)) {
            target = &s.normTables[setup.wValue - 1];
            kind = LoadKind::NormTable;
        }
        if (target == nullptr) {
            r.result = device_result::kBadParameter;
            break;
        }
        // The payload replaces the whole table, so its size may differ from the previous one.
        target->assign(out.begin(), out.end());
        s.loads.push_back({kind, out.size(), device_result::kOk});
        break;
    }
    case op::kConfigureMachine: s.configuration = payloadAs<kvmgr::ConfigureMachineRequest>(out); break;
    case op::kCompensateSensors: putBytes(r, kvmgr::response::kCompensationFirst, s.compensation); break;
    case op::kGoReadyToProcess:
        s.readyBlock = payloadAs<std::array<uint8_t, 64>>(out);
        putBytes(r, kvmgr::response::kReadyFirst, s.readyAnswer);
        // Written after readyAnswer, so these two bytes tell the present state of the paper
        // whatever that answer holds there.
        put8(r, kvmgr::response::kReadyDocsInHopper, s.paper.hopper.empty() ? 0 : 1);
        put8(r, kvmgr::response::kReadyIdCardPresent, s.paper.idCards.empty() ? 0 : 1);
        break;
    case op::kSendDocumentParams: {
        const auto request = payloadAs<kvmgr::DocumentParamsRequest>(out);
        s.documentParams.push_back(request);
        feedDocument(request, pipes);
        break;
    }
    case op::kRunMotors: s.motorRuns.push_back(payloadAs<kvmgr::RunMotorsRequest>(out)); break;
    case op::kSendEndorsement: {
        const auto header = payloadAs<kvmgr::EndorsementHeader>(out);
        // The entry is added before its image arrives, because bulkOut attaches the data to the
        // last entry in this list.
        s.endorsements.push_back({header, {}});
        // Header byte 8 set: the host sends the header only.
        if (header.byte8 == 0 && header.imageSize != 0) {
            expect_ = Expect::Endorsement;
            expectBytes_ = header.imageSize;
        }
        break;
    }
    case op::kDisposeDocument: {
        const auto request = payloadAs<kvmgr::DisposeDocumentRequest>(out);
        s.disposals.push_back(request);
        disposeDocument(request, pipes);
        break;
    }
    case op::kGetEndorserInfo: in.assign(s.cartridge.begin(), s.cartridge.end()); break;
    case op::kWriteEndorserMemory: {
        const auto request = payloadAs<kvmgr::WriteEndorserMemoryRequest>(out);
        if (request.byteAddress >= s.cartridge.size() || request.bit > kMaxCartridgeBit) {
            r.result = device_result::kBadParameter;
            break;
        }
        // A gauge mark burns the bit: the lowest bit still set is the gauge position.
        s.cartridge[request.byteAddress] &= static_cast<uint8_t>(~(1u << request.bit));
        s.cartridgeWrites.push_back(request);
        break;
    }
    case op::kSetMachineStatistics: std::copy(out.begin(), out.end(), s.machineStatistics.begin()); break;
    case op::kSetAppStats: std::copy(out.begin(), out.end(), s.appStatistics.begin()); break;
    case op::kGetAppStats: readBlock(s.appStatistics, setup.wLength, in); break;
    case op::kNoseBlow:
        s.noseBlows.push_back(setup.wValue);
        putBytes(r, 4, s.noseBlowAnswer);
        break;
    case op::kPrimePattern: {
        const auto request = payloadAs<kvmgr::PrimePatternRequest>(out);
        if (request.bufferSize != 0) {
            expect_ = Expect::PrimePattern;
            expectBytes_ = request.bufferSize;
        }
        break;
    }
    case op::kProgramLoaded: ++s.programLoadedNotices; break;
    case op::kReadResult:
        r.result = resultPending_ ? device_result::kOk : device_result::kNoResultPending;
        resultPending_ = false;
        break;
    case op::kGetMachineFeatures: readBlock(s.features, setup.wLength, in); break;
    case op::kGetImageResolution: {
        // What the cameras deliver in the mode the host set.
        const CameraMode mode = cameraMode(s);
        put16(r, kvmgr::response::kResolutionX, static_cast<uint16_t>(mode.dpi));
        put16(r, kvmgr::response::kResolutionY, static_cast<uint16_t>(mode.dpi));
        break;
    }
    case op::kGetDeviceParameters: readBlock(s.deviceParameters, setup.wLength, in); break;
    case op::kStoreDeviceParameters: std::copy(out.begin(), out.end(), s.deviceParameters.begin()); break;
    case op::kEnterBootloader:
        // With bootloaderBusyEntries at 2, two attempts are answered as busy and the third goes
        // in. Entering also drops a half-sent program.
        if (s.bootloaderBusyEntries > 0) {
            --s.bootloaderBusyEntries;
            put8(r, kvmgr::response::kBootloaderBusy, 1);
            break;
        }
        s.inBootloader = true;
        program_ = RecordTransfer{};
        put8(r, kvmgr::response::kBootloaderBusy, 0);
        put8(r, kvmgr::response::kBootloaderHardwareLevel, s.hardwareLevel);
        break;
    case op::kProgramData:
        r.result = takeRecord(program_, setup, out, kMaxProgramSize);
        break;
    case op::kProgramEnd:
        r.result = finishProgram();
        put16(r, kvmgr::response::kFlashTime, s.flashTimeUnits);
        break;
    default:
        // The opcode table and this switch are kept in step by the model's
        // test; an opcode that reaches here is answered without effect.
        break;
    }
}

void fitColourCameras(TrackControllerState& state, std::array<uint8_t, 2> planes) {
    // Only the low three bits count, one for each colour plane. The module bit in the hardware
    // word is then set or cleared to agree, so the host and cameraMode see the same fitting.
    for (uint8_t& p : planes) p &= 7;
    state.colourPlanes = planes;
    uint32_t& word = state.memory[kvmgr::kHardwareWordAddress];
    if (planes[0] != 0 || planes[1] != 0)
        word |= kvmgr::kHardwareWordColourModuleBit;
    else
        word &= ~kvmgr::kHardwareWordColourModuleBit;
}

CameraMode cameraMode(const TrackControllerState& state) {
    constexpr std::size_t kGrey300Byte = 3;  // command byte 24
    constexpr uint8_t kAllPlanes = 7;
    // With the colour module, a camera the host has sent levels lights the
    // planes they ask for: each plane its colour mode byte leaves unmasked
    // when they ask for colour, none (grey) when they do not. Without levels
    // it lights what the settings give it; without the module, none.
    const bool module = state.colourPlanes[0] != 0 || state.colourPlanes[1] != 0;
    std::array<uint8_t, 2> planes{};
    for (std::size_t side = 0; module && side < planes.size(); ++side) {
        if (!state.cameraLevels[side]) {
            planes[side] = state.colourPlanes[side];
            continue;
        }
        const CameraLevels levels = decodeCameraLevels(*state.cameraLevels[side]);
        // The mode byte masks planes out, so a value of 1 gives ~1 & 7 = 6, which leaves two
        // planes lit.
        planes[side] = levels.colour ? static_cast<uint8_t>(~levels.colourMode & kAllPlanes) : 0;
    }
    const bool colour = planes[0] != 0 || planes[1] != 0;
    // Colour on either side brings the 300 mode for both cameras; otherwise the configuration byte
    // decides, and without a configuration the 240 mode applies.
    CameraMode mode = colour || (state.configuration && state.configuration->tail[kGrey300Byte] != 0) ? kGrey300 : kGrey240;
    mode.colourPlanes = planes;
    mode.tint = state.paperTint;
    return mode;
}

CamerasInUse camerasInUse(const TrackControllerState& state) {
    constexpr std::size_t kFrontCameraByte = 0, kRearCameraByte = 1;  // command bytes 4 and 5
    if (!state.configuration) return {};
    return {state.configuration->head[kFrontCameraByte] != 0, state.configuration->head[kRearCameraByte] != 0};
}

LinePacing linePacing(const TrackControllerState& state, const CameraMode& mode) {
    constexpr std::size_t kFastByte = 12;  // command byte 16
    if (!state.paceCameraLines) return {};
    const bool fast = state.configuration && state.configuration->head[kFastByte] != 0;
    // The rate in lines per second is the track speed times the resolution: 10 inches a second at
    // 300 dpi would give 3000. The clock starts when this is called, which for a fed document is
    // the moment of feeding.
    return {std::chrono::steady_clock::now(), (fast ? kFastTrackInchesPerSecond : kTrackInchesPerSecond) * mode.dpi};
}

void reportMachineStatus(PaperPath& paper, ScannerPipes& pipes, bool buttonPressed) {
    std::array<uint8_t, 4> bytes = machineStatusBytes(paper);
    // An unchanged status is not sent again, so callers may call this after any step that could
    // have changed the paper. A button press is sent regardless.
    if (bytes == paper.reportedStatus && !buttonPressed) return;
    // Stored before the button byte is set, so the press does not look like a change at the next
    // call.
    paper.reportedStatus = bytes;
    // The button byte marks the press in this one event only.
    if (buttonPressed) bytes[kvmgr::usb::kMachineStatusButton] = kButtonPressed;
    pipes.queueBulkIn({machineStatusEvent(bytes)});
}

// The next sheet of the entry goes into the track under the host's id (two
// sheets for a double feed); an empty entry feeds nothing and sends nothing.
void TrackControllerModel::feedDocument(const kvmgr::DocumentParamsRequest& request, ScannerPipes& pipes) {
    PaperPath& paper = state.paper;
    const Entry entry = request.flag == kvmgr::kFeedFromIdCard ? Entry::IdCard : Entry::Hopper;
    auto& source = entry == Entry::IdCard ? paper.idCards : paper.hopper;
    if (source.empty()) return;
    TrackDocument document;
    document.docId = request.value;
    document.entry = entry;
    document.sheets.push_back(std::move(source.front()));
    source.pop_front();
    // The second sheet goes along only if one is waiting, so a double feed of the last sheet is an
    // ordinary feed. The faults of the first sheet govern the whole document.
    if (document.sheets.front().faults.doubleFeed && !source.empty()) {
        document.sheets.push_back(std::move(source.front()));
        source.pop_front();
    }
    const DocumentFaults& faults = document.sheets.front().faults;
    document.jammed = faults.jam.has_value();
    // The host may use an id again. The older document and its pending length are removed, so a
    // search by id finds the new one.
    std::erase_if(paper.track, [&](const TrackDocument& d) { return d.docId == document.docId; });
    std::erase(paper.lengthsDue, document.docId);
    if (!faults.feedNotConfirmed) paper.lengthsDue.push_back(document.docId);

    // Reports the emptier entry before the document's data is queued; the second call below comes
    // after the data, once the document is on the track.
    reportMachineStatus(paper, pipes);
    BulkChunk data;
    const CameraMode mode = cameraMode(state);
    FedCameras imaging;
    for (std::size_t side = 0; side < imaging.size(); ++side) {
        // A camera that was never sent levels gets no entry in imaging.
        if (!state.cameraLevels[side]) continue;
        DocumentCamera camera{decodeCameraLevels(*state.cameraLevels[side]), state.cameras[side].settings(),
                              state.normTables[side]};
        // Each document its own noise, the same each time it is fed.
        camera.settings.seed = camera.settings.seed * 2654435761u + document.sheets.front().spec.seed;
        imaging[side] = std::move(camera);
    }
    // Captures copies because drawn runs later and outside the simulator's lock, when the host may
    // have sent other levels or disposed of the document.
    data.drawn = [sheet = document, mode, cameras = camerasInUse(state), pacing = linePacing(state, mode),
                  imaging = std::move(imaging)] { return documentStream(sheet, mode, cameras, pacing, imaging); };
    pipes.queueBulkIn(std::move(data));
    // Moved only now, after the capture above has taken its own copy.
    paper.track.push_back(std::move(document));
    // A jam that leaves the feeder exit covered shows in the machine status too.
    reportMachineStatus(paper, pipes);
}

void TrackControllerModel::answerDocumentLength(Ep0Response& r) {
    // Prepared answers come first and leave the queue of due lengths untouched.
    if (!state.documentLengthAnswers.empty()) {
        putBytes(r, kvmgr::response::kDocumentLengthFirst, state.documentLengthAnswers.front());
        state.documentLengthAnswers.pop_front();
        return;
    }
    PaperPath& paper = state.paper;
    if (paper.lengthsDue.empty()) return;
    const uint32_t docId = paper.lengthsDue.front();
    // Taken off before the search, so a document that has left the track cannot hold up the
    // lengths behind it. In that case r keeps its empty fields.
    paper.lengthsDue.pop_front();
    const auto it = std::find_if(paper.track.begin(), paper.track.end(),
                                 [docId](const TrackDocument& d) { return d.docId == docId; });
    if (it == paper.track.end()) return;
    const DocumentFaults& faults = it->sheets.front().faults;
    // Two faults can falsify the answer: one replaces the length in tenths before conversion, the
    // other replaces the device units themselves and so overrides the first.
    const uint16_t tenths = faults.measuredLengthTenths ? *faults.measuredLengthTenths : trackDocumentLengthTenths(*it);
    put32(r, kvmgr::response::kDocumentLengthDocId, docId);
    put16(r, kvmgr::response::kDocumentLengthUnits,
          faults.measuredLengthUnits ? *faults.measuredLengthUnits : deviceLengthFor(tenths));
}

// Every sheet of the document goes into the pocket the host named; a
// document that is not in the track, or jammed in it, stays where it is.
void TrackControllerModel::disposeDocument(const kvmgr::DisposeDocumentRequest& request, ScannerPipes& pipes) {
    PaperPath& paper = state.paper;
    const uint32_t docId = request.documentId;
    const auto it = std::find_if(paper.track.begin(), paper.track.end(),
                                 [docId](const TrackDocument& d) { return d.docId == docId; });
    if (it == paper.track.end() || it->jammed) return;
    std::optional<Endorsement> endorsement;
    // Runs to the end of the list, so the latest endorsement with this id wins. Each sheet of a
    // double feed gets a copy of it.
    for (const Endorsement& e : state.endorsements)
        if (e.header.documentId == docId) endorsement = e;
    for (const HopperDocument& sheet : it->sheets)
        paper.pockets.push_back({docId, sheet.spec, request.boardPocket, request.byte8, request.byte9, endorsement});
    // Both faults are read before the erase below, which destroys the document that the iterator
    // points to.
    const bool report = !it->sheets.front().faults.pocketNotReported;
    const bool detachAfter = it->sheets.front().faults.detachAfterDisposal;
    paper.track.erase(it);
    // A length not yet asked for is dropped with the document.
    std::erase(paper.lengthsDue, docId);
    if (report) pipes.queueBulkIn({documentStatusEvent(docId, 0, 1, kFeederExitClear), detachAfter});
}

uint8_t TrackControllerModel::finishProgram() {
    if (!program_.started) return device_result::kOutOfSequence;
    const std::vector<uint8_t> image = std::move(program_.data);
    // The transfer is cleared before the check, so a second end command without new data is out of
    // sequence, whether or not this image is good.
    program_ = RecordTransfer{};
    firmware::ProgramInfo info;
    firmware::ImageError error;
    if (looksLikeSrecText(image)) {
        error = firmware::checkSrecProgram(image, info);
    } else if (state.firstGeneration) {
        error = firmware::ImageError::BadFormat;  // the first generation runs S-record programs only
    } else {
        error = firmware::checkRevBuildProgram(image, info);
    }
    const uint8_t result = resultOfImageError(error);
    // Logged for good and bad images alike. On an error the function returns next, so the
    // controller stays in the bootloader with its old version and the host can send another
    // program.
    state.loads.push_back({LoadKind::Program, image.size(), result});
    if (result != device_result::kOk) return result;
    // The new program starts; it has not loaded the logic yet.
    state.version = info.version;
    state.revBuild = info.revBuild;
    state.inBootloader = false;
    state.logicLoaded = false;
    state.logicVersion = {};
    return result;
}

uint8_t TrackControllerModel::takeLogicPacket(const Ep0SetupPacket& setup, std::span<const uint8_t> out,
                                              Ep0Response& r) {
    const bool last = setup.wIndex == kvmgr::kFpgaLastPacketIndex;
    // Ordinary packets carry index 0 and the final one a reserved index; both still go through the
    // first and next check of takeRecord. Any other index fails and, further down, ends the
    // transfer.
    uint8_t result = setup.wIndex == 0 || last ? takeRecord(logic_, setup, out, firmware::kLogicMaxSize)
                                               : device_result::kBadParameter;
    if (result == device_result::kOk && last) {
        firmware::LogicVersion version;
        // Only the complete image is checked. If that fails, logicLoaded and logicVersion keep
        // their values, so logic loaded earlier still counts.
        result = resultOfImageError(firmware::checkLogicImage(logic_.data, version));
        state.loads.push_back({LoadKind::Logic, logic_.data.size(), result});
        logic_ = RecordTransfer{};
        if (result == device_result::kOk) {
            state.logicLoaded = true;
            state.logicVersion = version;
            put8(r, 4, logic_status::kLoaded);
            return result;
        }
    } else if (result != device_result::kOk) {
        // A packet that fails ends the transfer. The size logged is what was gathered before it,
        // or 0 after an overflow, because takeRecord has emptied the data by then.
        state.loads.push_back({LoadKind::Logic, logic_.data.size(), result});
        logic_ = RecordTransfer{};
    }
    if (result != device_result::kOk) {
        // Byte 4 tells how far the load has come; byte 5 repeats the result code on failure only.
        put8(r, 4, logic_status::kFailed);
        put8(r, 5, result);
    } else {
        put8(r, 4, logic_status::kAccepted);
    }
    return result;
}

void TrackControllerModel::bulkOut(std::span<const uint8_t> data, ScannerPipes&) {
    const Expect expected = expect_;
    const uint32_t bytes = expectBytes_;
    // Whatever arrives uses up the expectation, so the data must come in one transfer of the
    // announced size. If 4096 bytes are due and 4000 come, they are filed as unexpected, and so is
    // a full transfer sent after them.
    expect_ = Expect::Nothing;
    expectBytes_ = 0;
    if (expected == Expect::Endorsement && data.size() == bytes && !state.endorsements.empty()) {
        state.endorsements.back().image.assign(data.begin(), data.end());
        // The raw image is kept as well, since a size that fits no image width decodes to an empty
        // picture.
        state.endorsements.back().printed = DecodePrintheadTransfer(data);
    } else if (expected == Expect::PrimePattern && data.size() == bytes) {
        state.primePatterns.emplace_back(data.begin(), data.end());
    } else {
        state.unexpectedBulkOut.emplace_back(data.begin(), data.end());
    }
}

// ---- Endorser board ---------------------------------------------------------------

bool EndorserBoardModel::control(const Ep0SetupPacket& setup, std::span<const uint8_t> out,
                                 std::vector<uint8_t>& in, ScannerPipes& pipes) {
    if (kvmgr::checkSetupPacket(setup, kvmgr::usb::UsbDeviceKind::TebBoard) != kvmgr::SetupCheck::Ok)
        return false;
    EndorserBoardState& s = state;
    Ep0Response r{};
    r.opcode = setup.bRequest;
    static constexpr std::array<uint8_t, 6> kBootloaderOpcodes{
        op::kTraceSize, op::kTraceRead, op::kGetRevision, op::kEnterBootloader, op::kProgramData, op::kProgramEnd};
    // The same gate as on the track controller, but kReadResult is not among the opcodes served
    // here.
    if (s.inBootloader &&
        std::find(kBootloaderOpcodes.begin(), kBootloaderOpcodes.end(), setup.bRequest) == kBootloaderOpcodes.end()) {
        r.result = device_result::kNoProgram;
        if (setup.bmRequestType == kvmgr::usb::kRequestTypeVendorIn) in.assign(setup.wLength, 0);
        pipes.queueResponse(r);
        return true;
    }
    switch (setup.bRequest) {
    case op::kGoIdle: ++s.goIdles; break;
    case op::kTraceSize:
        put32(r, kvmgr::response::kWord, static_cast<uint32_t>(s.traceMemory.size()));
        traceOffset_ = 0;
        break;
    case op::kTraceRead:
        if (!chunkOffset(setup.wValue, traceOffset_)) {
            r.result = device_result::kOutOfSequence;
            break;
        }
        readChunkFrom(s.traceMemory, setup.wLength, false, traceOffset_, in);
        break;
    case op::kGetRevision: putRevision(r, s.version, s.initResult); break;
    case op::kSetUserLeds: s.leds = payloadAs<kvmgr::UserLedsRequest>(out); break;
    case op::kCompensateSensors: putBytes(r, kvmgr::response::kCompensationFirst, s.compensation); break;
    case op::kGoReadyToProcess:
        s.readyBlock = payloadAs<std::array<uint8_t, 64>>(out);
        putBytes(r, kvmgr::response::kReadyFirst, s.readyAnswer);
        break;
    case op::kDisposeDocument: {
        const auto request = payloadAs<kvmgr::DisposeDocumentRequest>(out);
        s.disposals.push_back(request);
        // A prepared report serves one disposal; after that the made-up one returns. It is used up
        // even while reportTimings is off, when the report bytes of the answer are left unfilled.
        const BoardDisposalReport report = s.nextReport ? *s.nextReport : madeUpBoardReport(request.documentId);
        s.nextReport.reset();
        if (s.reportTimings)
            std::memcpy(&r.data[kBoardReportOffset - kvmgr::usb::kEp0ResponseDataOffset], &report, sizeof report);
        break;
    }
    case op::kEnterBootloader:
        if (s.bootloaderBusyEntries > 0) {
            --s.bootloaderBusyEntries;
            put8(r, kvmgr::response::kBootloaderBusy, 1);
            break;
        }
        s.inBootloader = true;
        program_ = RecordTransfer{};
        break;
    case op::kProgramData: r.result = takeRecord(program_, setup, out, kMaxProgramSize); break;
    case op::kProgramEnd: {
        if (!program_.started) {
            r.result = device_result::kOutOfSequence;
            break;
        }
        const std::vector<uint8_t> image = std::move(program_.data);
        program_ = RecordTransfer{};
        firmware::ProgramInfo info;
        // This board takes S-record programs only, so an image of another kind fails as a bad
        // format.
        const auto error = looksLikeSrecText(image) ? firmware::checkSrecProgram(image, info)
                                                    : firmware::ImageError::BadFormat;
        r.result = resultOfImageError(error);
        s.loads.push_back({LoadKind::Program, image.size(), r.result});
        // Only a good image ends bootloader mode; after a failure the board waits there for
        // another transfer.
        if (r.result == device_result::kOk) {
            s.version = info.version;
            s.inBootloader = false;
        }
        break;
    }
    default: break;
    }
    pipes.queueResponse(r);
    return true;
}

// Bulk data sent to this function is dropped without a trace in the state.
void EndorserBoardModel::bulkOut(std::span<const uint8_t>, ScannerPipes&) {}

}  // namespace sim
