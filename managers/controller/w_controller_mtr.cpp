// The controller's binary MTR commands: each block gets one answer record
// (E_MTRRESPONSEBINARY) with "OKOK" or "FAIL" and the command's data.
#include <algorithm>
#include <cstring>
#include <string>

#include "interface/link/link_records.h"
#include "managers/controller/reader_services.h"
#include "managers/controller/usb/wire.h"
#include "managers/controller/w_controller.h"

namespace kvmgr {
namespace {

constexpr std::size_t kCommandAt = 12;
constexpr std::size_t kParametersAt = 16;
constexpr std::size_t kParameterBytes = 6140;
constexpr std::size_t kAnswerDataLimit = 6144 - 4;
constexpr uint32_t kLineBytes = 1296, kWideLineBytes = 2592;
constexpr std::size_t kCaptureRecordBytes = 11;

constexpr uint32_t commandValue(const char (&letters)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 8) | static_cast<uint8_t>(letters[3]);
}

}  // namespace

void CWController::MtrCommandProcessor(std::span<const uint8_t> block) {
    std::vector<uint8_t> padded(kParametersAt + kParameterBytes, 0);
    std::copy_n(block.begin(), std::min(block.size(), padded.size()), padded.begin());
    const uint8_t* p = padded.data() + kParametersAt;
    const uint32_t command = (uint32_t{padded[kCommandAt]} << 24) | (uint32_t{padded[kCommandAt + 1]} << 16) |
                             (uint32_t{padded[kCommandAt + 2]} << 8) | padded[kCommandAt + 3];
    const uint32_t lineBytes = SensorKind().load() == 2 ? kWideLineBytes : kLineBytes;
    std::vector<uint8_t> data;
    bool ok = false;
    std::string help = "Unrecognized command";
    const auto fileName = [&] {
        const auto* text = reinterpret_cast<const char*>(p);
        return std::string(text, ::strnlen(text, kParameterBytes));
    };
    const auto calibrationData = [&](const char* name, uint32_t side, uint8_t colour) {
        help = name;
        const std::string file = fileName();
        ok = GetCalResults(side, colour, file.c_str()) != 2;
    };
    const auto scanLines = [&](const char* name, uint32_t side) {
        help = name;
        std::array<uint8_t, kCaptureRecordBytes> record{};
        wire::storeLe32(record.data() + 4, side);
        record[8] = p[0];
        record[9] = p[1];
        std::vector<uint8_t> lines(3 * kWideLineBytes, 0);
        ok = RetrieveWScanline(record, lines, 2) != 2;
        data.assign(lines.begin(), lines.begin() + (p[0] == 1 ? 3 : 1) * lineBytes);
    };
    switch (command) {
    case commandValue("CALF"):
        help = "CALF=calibrate front image camera";
        ok = SendCalibrate(1) != 2;
        break;
    case commandValue("CALR"):
        help = "CALR=calibrate rear image camera";
        ok = SendCalibrate(2) != 2;
        break;
    case commandValue("GGCF"): calibrationData("GGCF=Get grayscale calibration data front", 1, 0); break;
    case commandValue("GGCR"): calibrationData("GGCR=Get grayscale calibration data rear", 2, 0); break;
    case commandValue("GCCF"): calibrationData("GCCF=Get color calibration data front", 1, 1); break;
    case commandValue("GCCR"): calibrationData("GCCR=Get color calibration data rear", 2, 1); break;
    case commandValue("SCRF"): scanLines("SCRF=scanline capture retrieval front", 1); break;
    case commandValue("SCRR"): scanLines("SCRR=scanline capture retrieval rear", 2); break;
    default: break;
    }
    zqlink::EventMtrResponseBinary answer{};
    answer.id = zqlink::E_MTRRESPONSEBINARY;
    answer.sorterId = m_SorterId;
    answer.length = static_cast<uint32_t>(4 + data.size());
    std::memcpy(answer.data, ok ? "OKOK" : "FAIL", 4);
    std::copy_n(data.begin(), std::min(data.size(), kAnswerDataLimit), answer.data + 4);
    sendEvent(&answer, sizeof answer);
    traceText("MTR BIN: response size = %u, Command = %s, status = %s", answer.length, help.c_str(),
              ok ? "OKOK" : "FAIL");
}

}  // namespace kvmgr
