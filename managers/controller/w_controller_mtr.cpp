// The MTR four-letter command processor: each M_MTRCOMMANDBINARY block names
// one service operation by four letters; the processor runs it and answers
// with exactly one E_MTRRESPONSEBINARY whose data begins "OKOK" or "FAIL".
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "interface/link/link_records.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/controller/reader_services.h"
#include "managers/controller/usb/usb_transport.h"
#include "managers/controller/usb/wire.h"
#include "managers/controller/w_controller.h"
#include "managers/shell/rq_event.h"
#include "managers/shell/wc_trace.h"
#include "platform/paths.h"

namespace kvmgr {

namespace {

constexpr std::size_t kCommandOffset = 12;
constexpr std::size_t kParamsOffset = 16;
constexpr std::size_t kParamsBytes = 6140;
constexpr std::size_t kBlockBytes = kParamsOffset + kParamsBytes;
constexpr std::size_t kAnswerHeader = 16;
constexpr std::size_t kAnswerDataMax = 3 * 2592;
constexpr std::size_t kBootLoaderPathBytes = 256;
constexpr std::size_t kTestRecordBytes = 135;
constexpr std::size_t kTestReplyBytes = 48;
constexpr std::size_t kTestWords = 31;
constexpr std::size_t kCameraLevelRecordBytes = 31;
constexpr std::size_t kCaptureRecordBytes = 11;
constexpr std::size_t kCalLevels = 2048;
constexpr std::size_t kDeviceBlock = 4096;
constexpr std::size_t kRawChunkMax = 4096;
constexpr uint32_t kTestOpcode = 8;
constexpr uint32_t kFileWrFlashProm = 4;
constexpr int kTraceMtrCommand = 431;
constexpr int kTraceMtrAnswer = 432;
constexpr int kTraceMtrFile = 433;
constexpr int kTraceRawScanDelivered = 58;
constexpr std::string_view kOk = "OKOK";
constexpr std::string_view kFail = "FAIL";

// 255 lines of the widest camera: the most SLFC and SLRC can ask for.
constexpr std::size_t kRawScanBytes = 255 * 2592;
struct RawScanState {
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[kRawScanBytes]()};
    uint32_t total = 0;
    uint32_t offset = 0;
};
RawScanState& rawScan() {
    static RawScanState state;
    return state;
}

constexpr uint32_t commandValue(std::string_view letters) {
    return static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 8 | static_cast<uint8_t>(letters[3]);
}

// What an operation of the table gets: the parameters and the answer's data.
struct MtrCall {
    CWController& c;
    const uint8_t* p;              // parameter bytes, kParamsBytes of them
    std::span<uint8_t> data;       // the answer data, as large as the answer buffer
    std::size_t dataSize = 0;      // set by the operation when it is not the table's
    uint32_t u32(std::size_t at) const { return wire::loadLe32(p + at); }
    uint16_t u16(std::size_t at) const { return wire::loadLe16(p + at); }
    // The zero-terminated text at p[at] when it ends within its area.
    const char* text(std::size_t at, std::size_t area) const {
        const auto* s = reinterpret_cast<const char*>(p + at);
        return ::strnlen(s, area) < area ? s : nullptr;
    }
};

using MtrOperation = bool (*)(MtrCall& call);

struct MtrCommand {
    std::string_view letters;
    const char* help;
    MtrOperation run;
    std::size_t dataSize;
};

bool ok(uint8_t result) { return result != 2; }

std::size_t lineSize() { return CameraPixelMode().load() == 2 ? 2592 : 1296; }

bool runTest(MtrCall& call, uint8_t subCommand, uint16_t count, std::size_t wordsAt, bool allOnes = false) {
    std::array<uint8_t, kTestRecordBytes> record{};
    if (allOnes) record.fill(0xFF);
    wire::storeLe32(record.data(), kTestOpcode);
    record[4] = subCommand;
    wire::storeLe32(record.data() + 5, 0);
    wire::storeLe16(record.data() + 9, count);
    std::memcpy(record.data() + 11, call.p + wordsAt, kTestWords * 4);
    return ok(call.c.WRunMtrTest(record, call.data.first(kTestReplyBytes)));
}

// The calibration selector: side and colour flag; false above 3.
bool calibrationSelector(uint8_t selector, uint32_t& side, uint32_t& colour) {
    if (selector > 3) return false;
    side = (selector & 1) != 0 ? 2 : 1;
    colour = selector >= 2 ? 1 : 0;
    return true;
}

bool calResults(MtrCall& call, uint32_t side, uint8_t colour) {
    const char* file = call.text(0, kParamsBytes);
    return file != nullptr && ok(call.c.GetCalResults(side, colour, file));
}

bool cameraLevels(MtrCall& call, uint32_t side) {
    std::array<uint8_t, kCameraLevelRecordBytes> r{};
    wire::storeLe32(r.data() + 4, side);
    r[8] = call.p[0];
    wire::storeLe32(r.data() + 10, call.u32(2));
    wire::storeLe32(r.data() + 14, call.u32(6));
    wire::storeLe32(r.data() + 18, call.u32(10));
    std::memcpy(r.data() + 22, call.p + 14, 6);
    wire::storeLe16(r.data() + 28, static_cast<uint16_t>(lineSize()));
    return ok(call.c.SetWCameraLevels(r));
}

bool scanlineRetrieval(MtrCall& call, uint32_t side) {
    std::array<uint8_t, kCaptureRecordBytes> r{};
    wire::storeLe32(r.data() + 4, side);
    r[8] = call.p[0];
    r[9] = call.p[1];
    call.dataSize = (call.p[0] == 1 ? 3 : 1) * lineSize();
    return ok(call.c.RetrieveWScanline(r, call.data.first(call.dataSize), CameraPixelMode().load()));
}

bool scanlineCapture(MtrCall& call, uint32_t side) {
    rawScan().total = static_cast<uint32_t>(lineSize() * call.p[0]);
    return ok(call.c.SetupWRawScanline(side, call.p[0]));
}

const std::array<MtrCommand, 36> kMtrCommandTable{{
    {"BURN", "BURN=Manufacturing burn-in functions", [](MtrCall& c) { return runTest(c, 3, 1, 0); }, kTestReplyBytes},
    {"CALF", "CALF=calibrate front image camera", [](MtrCall& c) { return ok(c.c.SendCalibrate(1)); }, 0},
    {"CALR", "CALR=calibrate rear image camera", [](MtrCall& c) { return ok(c.c.SendCalibrate(2)); }, 0},
    {"CSFE", "CSFE=Compensate feeder at sensor exit",
     [](MtrCall& c) {
         const bool good = ok(c.c.CompensateSensors());
         c.data[0] = c.c.m_CompensationBytes[0];
         return good;
     },
     1},
    {"FACT", "FACT=Franker activate and deactivate", [](MtrCall& c) { return runTest(c, 7, 1, 0); }, kTestReplyBytes},
    {"GCAL", "GCAL=Get calibration levels",
     [](MtrCall& c) {
         uint32_t side, colour;
         return calibrationSelector(c.p[0], side, colour) &&
                ok(c.c.GetWCalLevels(side, c.p[1], colour, c.data.first(kCalLevels)));
     },
     kCalLevels},
    {"GCCF", "GCCF=Get color calibration data front", [](MtrCall& c) { return calResults(c, 1, 1); }, 0},
    {"GCCR", "GCCR=Get color calibration data rear", [](MtrCall& c) { return calResults(c, 2, 1); }, 0},
    {"GDVP", "GDVP=Get device parameters",
     [](MtrCall& c) { return ok(c.c.GetDeviceParameters(c.data.first(kDeviceBlock))); }, kDeviceBlock},
    {"GEMM", "GEMM=Get endorser memory",
     [](MtrCall& c) {
         c.c.m_bNoCartridge = 0;
         EndorserCartridgeInfo info{};
         const bool good = c.c.GetEndorserInfo(info);
         std::memcpy(c.data.data(), info.raw, sizeof info.raw);
         return good;
     },
     sizeof EndorserCartridgeInfo::raw},
    {"GGCF", "GGCF=Get grayscale calibration data front", [](MtrCall& c) { return calResults(c, 1, 0); }, 0},
    {"GGCR", "GGCR=Get grayscale calibration data rear", [](MtrCall& c) { return calResults(c, 2, 0); }, 0},
    {"GMST", "GMST=Get machine status",
     [](MtrCall& c) {
         MachineStatus status;
         const bool good = ok(c.c.GetMachineStatus(status));
         wire::storeLe32(c.data.data(), status.word);
         wire::storeLe16(c.data.data() + 4, status.half);
         std::memcpy(c.data.data() + 6, status.bytes.data(), status.bytes.size());
         return good;
     },
     11},
    {"GPCS", "GPCS=get PC statistics",
     [](MtrCall& c) {
         const char* file = c.text(0, kParamsBytes);
         if (file == nullptr) return false;
         if (c.c.GetTrackAppStats(c.data.first(kDeviceBlock)).result == 2) return false;
         c.c.traceMtrFile(file);
         auto block = std::make_unique<AppStatsBlock>();
         std::memcpy(block.get(), c.data.data(), sizeof *block);
         return c.c.m_Statistics.WriteReport(file, block.get());
     },
     kDeviceBlock},
    {"GTPS", "GTPS=get transport statistics",
     [](MtrCall& c) {
         const char* file = c.text(0, kParamsBytes);
         if (file == nullptr) return false;
         if (c.c.GetMachineStatistics(c.data.first(kDeviceBlock)).result == 2) return false;
         c.c.traceMtrFile(file);
         std::FILE* out = std::fopen(platform::resolvePath(file).c_str(), "w");
         if (out == nullptr) return false;
         WriteMachineStatistics(out, c.data.first(kDeviceBlock));
         return true;
     },
     kDeviceBlock},
    {"GVER", "GVER=Get version",
     [](MtrCall& c) {
         const bool good = ok(c.c.GetWRevision(c.p[0] != 0, c.p[1] != 0));
         std::memcpy(c.data.data(), c.c.m_TrackRevision.data(), c.c.m_TrackRevision.size());
         c.data[7] = 0;
         wire::storeLe16(c.data.data() + 8, c.c.m_TrackBuildWord);
         return good;
     },
     10},
    {"LEDC", "LEDC=LED control", [](MtrCall& c) { return ok(c.c.SetUserLEDs(c.p[0], c.p[1], true)); }, 0},
    {"MOTR", "MOTR=Motors on/off", [](MtrCall& c) { return ok(c.c.RunMotors(c.p[0], c.p[1])); }, 0},
    {"MTRX", "MTRX=MTR Execute", [](MtrCall& c) { return runTest(c, c.p[0], c.u16(2), 4, true); }, kTestReplyBytes},
    {"RMEM", "RMEM=read memory",
     [](MtrCall& c) {
         uint32_t value = 0;
         const bool good = ok(c.c.ReadWMemory(c.u32(0), value));
         wire::storeLe32(c.data.data(), value);
         return good;
     },
     4},
    {"SCAL", "SCAL=Store calibration levels",
     [](MtrCall& c) {
         uint32_t side, colour;
         return calibrationSelector(c.p[0], side, colour) &&
                ok(c.c.StoreWCalLevels(side, c.p[1], colour, std::span<const uint8_t>(c.p + 2, kCalLevels)));
     },
     0},
    {"SCLF", "SCLF=set camera levels front", [](MtrCall& c) { return cameraLevels(c, 1); }, 0},
    {"SCLR", "SCLR=set camera levels rear", [](MtrCall& c) { return cameraLevels(c, 2); }, 0},
    {"SCRF", "SCRF=scanline capture retrieval front", [](MtrCall& c) { return scanlineRetrieval(c, 1); }, 0},
    {"SCRR", "SCRR=scanline capture retrieval rear", [](MtrCall& c) { return scanlineRetrieval(c, 2); }, 0},
    {"SDVP", "SDVP=Store device parameters",
     [](MtrCall& c) { return ok(c.c.StoreDeviceParameters(std::span<const uint8_t>(c.p, kDeviceBlock))); }, 0},
    {"SLFC", "SLFC=scanline front capture", [](MtrCall& c) { return scanlineCapture(c, 1); }, 0},
    {"SLRC", "SLRC=scanline rear capture", [](MtrCall& c) { return scanlineCapture(c, 2); }, 0},
    {"SLTZ", "SLTZ=scanline transfer", [](MtrCall& c) { return c.c.RawScanTransfer(c.p[0], c.data[0]); }, 1},
    {"SPCS", "SPCS=store PC statistics record",
     [](MtrCall& c) { return c.c.SetTrackAppStats(std::span<const uint8_t>(c.p, kDeviceBlock)); }, 0},
    {"STPS", "STPS=store transport statistics",
     [](MtrCall& c) { return ok(c.c.SetMachineStatistics(std::span<const uint8_t>(c.p, kDeviceBlock))); }, 0},
    {"TMEM", "TMEM=Test memory", [](MtrCall& c) { return runTest(c, 2, 1, 0); }, kTestReplyBytes},
    {"USBB", "USBB=USB Bandwidth", [](MtrCall& c) { return usb::UsbBandwidthTest(c.u32(0)); }, 0},
    {"WBLD", "WBLD=Write Boot Loader",
     [](MtrCall& c) {
         const char* path = c.text(0, kBootLoaderPathBytes);
         return path != nullptr && ok(c.c.DownloadFile(kFileWrFlashProm, nullptr, path));
     },
     0},
    {"WMEM", "WMEM=write memory", [](MtrCall& c) { return ok(c.c.WriteWMemory(c.u32(0), c.u32(8))); }, 0},
    // Kept last: a command the table does not know.
    {"", "Unrecognized command", nullptr, 0},
}};

}  // namespace

void CWController::traceMtrFile(const char* file) const {
    if (context_.trace != nullptr) context_.trace->TraceText(file, kTraceMtrFile);
}

bool CWController::RawScanTransfer(uint8_t restart, uint8_t& complete) {
    RawScanState& scan = rawScan();
    if (restart != 0) scan.offset = 0;
    // A later, smaller capture leaves the offset past the total: nothing more
    // is due and the transfer counts as complete.
    const uint32_t chunk =
        scan.offset >= scan.total ? 0 : std::min<uint32_t>(scan.total - scan.offset, kRawChunkMax);
    bool good = true;
    if (chunk != 0) {
        good = ok(GetWRawScanline(restart, static_cast<uint16_t>(chunk),
                                  std::span<uint8_t>(scan.buffer.get() + scan.offset, chunk)));
        scan.offset += chunk;
    }
    complete = scan.offset >= scan.total ? 1 : 0;
    if (complete != 0) {
        traceEvent(kTraceRawScanDelivered, m_SorterId);
        RqEvent event;
        event.id = RQ_E_FRONTIMAGE;
        event.sorterId = m_SorterId;
        event.images.release = 0;
        event.images.grey[0] = scan.buffer.get();
        event.images.greyBytes[0] = scan.total;
        zqlink::EventDocImageComplete record{};
        record.id = zqlink::E_DOCIMAGECOMPLETE;
        record.sorterId = m_SorterId;
        record.docId = 0;
        peers().SendImageEvent(event, &record, sizeof record);
    }
    return good;
}

void CWController::MtrCommandProcessor(std::span<const uint8_t> block) {
    std::array<uint8_t, kBlockBytes> in{};
    std::memcpy(in.data(), block.data(), std::min(block.size(), in.size()));
    const uint32_t command = static_cast<uint32_t>(in[kCommandOffset]) << 24 |
                             static_cast<uint32_t>(in[kCommandOffset + 1]) << 16 |
                             static_cast<uint32_t>(in[kCommandOffset + 2]) << 8 | in[kCommandOffset + 3];
    if (context_.trace != nullptr)
        context_.trace->TraceBuffer(10, kTraceMtrCommand, in.data() + kCommandOffset, false, command,
                                    wire::loadLe32(in.data() + 8), 0);

    auto answer = std::make_unique<uint8_t[]>(kAnswerHeader + kAnswerDataMax);
    std::memset(answer.get(), 0, kAnswerHeader + kAnswerDataMax);
    const MtrCommand* entry = &kMtrCommandTable.back();
    for (const MtrCommand& c : kMtrCommandTable)
        if (c.run != nullptr && command == commandValue(c.letters)) {
            entry = &c;
            break;
        }
    bool good = false;
    std::size_t dataSize = entry->dataSize;
    if (entry->run != nullptr) {
        MtrCall call{*this, in.data() + kParamsOffset, std::span<uint8_t>(answer.get() + kAnswerHeader, kAnswerDataMax)};
        call.dataSize = entry->dataSize;
        good = entry->run(call);
        dataSize = call.dataSize;
    }
    const std::string_view status = good ? kOk : kFail;
    const auto length = static_cast<uint32_t>(status.size() + dataSize);
    wire::storeLe32(answer.get(), zqlink::E_MTRRESPONSEBINARY);
    wire::storeLe32(answer.get() + 8, length);
    std::memcpy(answer.get() + 12, status.data(), status.size());
    // The event record ends 6144 bytes after the length; a longer answer is
    // cut there while its length keeps the full size.
    sendEvent(answer.get(), sizeof(zqlink::EventMtrResponseBinary));

    const std::string text = std::string(entry->help) + ", status = " + std::string(status);
    if (context_.trace != nullptr)
        context_.trace->TraceBuffer(static_cast<int>(text.size()), kTraceMtrAnswer, text.data(), true, length, 0, 0);
}

}  // namespace kvmgr
