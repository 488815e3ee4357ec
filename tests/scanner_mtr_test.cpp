// The four-letter service commands of MTR mode end to end: an application
// enters MTR through ZQQHVMTRI, sends command blocks with SendBinary and reads
// each answer with GetResponseBinary, against the simulated scanner.
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "managers/controller/commands/device_opcodes.h"
#include "managers/controller/commands/device_payloads.h"
#include "platform/ini_file.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

using sim::ScannerFunction;
namespace op = kvmgr::opcode;

constexpr std::size_t kBlockBytes = 6144;  // command letters and parameters
constexpr uint32_t kLongLineBit = 0x800;
constexpr uint32_t kHardwareLevel = 0x14000000;

struct Answer {
    std::string status;
    int32_t length = 0;
    std::vector<uint8_t> data;
};

// The raw scan the application received as front image 1.
struct RawScanSeen {
    std::mutex lock;
    int32_t size = 0;
    std::vector<uint8_t> bytes;
};
RawScanSeen& rawScanSeen() {
    static RawScanSeen seen;
    return seen;
}

class ScannerMtr : public ScannerSession {
protected:
    void enterMtr() {
        ASSERT_NO_FATAL_FAILURE(open());
        // An imaging scanner: the application maps the image rings.
        const std::string device = (write_ / "bin" / "DEVICE.INI").string();
        platform::ini::writeString("Model", "ImageModuleType", "1", device.c_str());
        platform::ini::flush(device.c_str());
        ASSERT_NO_FATAL_FAILURE(powerUp());
        ZQCallbackTable table{};
        table.size = ZQ_CALLBACK_TABLE_SIZE;
        table.DocImageComplete = [](PrandekHandle* h) {
            RawScanSeen& seen = rawScanSeen();
            std::lock_guard guard(seen.lock);
            seen.size = getZQimg1FrontSize(h);
            const auto* p = static_cast<const uint8_t*>(getZQimg1FrontPtr(h));
            seen.bytes.assign(p, p + (p != nullptr ? seen.size : 0));
            EventRecorder::instance().note("DocImageComplete");
        };
        ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
        mtr_ = ZQQHVMTRI();
        EventRecorder::instance().clear();
        ASSERT_EQ(mtr_->Enter(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("MTREntered"));
    }

    Answer send(const char* letters, const std::vector<uint8_t>& params = {}) {
        std::vector<uint8_t> block(kBlockBytes, 0);
        std::memcpy(block.data(), letters, 4);
        std::copy(params.begin(), params.end(), block.begin() + 4);
        const std::size_t before = EventRecorder::instance().count("MTRResponseBinary");
        EXPECT_EQ(mtr_->SendBinary(handle_, block.data(), static_cast<uint32_t>(block.size())), 0);
        EXPECT_TRUE(EventRecorder::instance().waitFor("MTRResponseBinary", before + 1)) << letters;
        std::vector<uint8_t> out(kBlockBytes);
        Answer a;
        EXPECT_EQ(mtr_->GetResponseBinary(handle_, out.data(), static_cast<int32_t>(out.size()), &a.length), 0);
        a.status.assign(reinterpret_cast<const char*>(out.data()), 4);
        a.data.assign(out.begin() + 4, out.begin() + std::max<int32_t>(a.length, 4));
        return a;
    }

    static std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end() + 1); }

    const ZQMtrInterface* mtr_ = nullptr;
};

TEST_F(ScannerMtr, CommandsAnswerTheirStatusLengthAndData) {
    scanner().setMemoryWord(0x20001000, 0xCAFE1234);
    ASSERT_NO_FATAL_FAILURE(enterMtr());

    const Answer rmem = send("RMEM", {0x00, 0x10, 0x00, 0x20});
    EXPECT_EQ(rmem.status, "OKOK");
    EXPECT_EQ(rmem.length, 8);
    uint32_t word = 0;
    std::memcpy(&word, rmem.data.data(), 4);
    EXPECT_EQ(word, 0xCAFE1234u);

    // Letters are compared exactly: another case or order is no command.
    for (const char* unknown : {"burn", "NRUB"}) {
        const Answer a = send(unknown);
        EXPECT_EQ(a.status, "FAIL") << unknown;
        EXPECT_EQ(a.length, 4) << unknown;
    }

    // A failing device keeps the command's full length.
    scanner().failCommand(ScannerFunction::TrackController, op::kGetDeviceParameters, 5);
    const Answer gdvp = send("GDVP");
    EXPECT_EQ(gdvp.status, "FAIL");
    EXPECT_EQ(gdvp.length, 4100);

    // Statistics to a file that cannot be created: read, then refused.
    const Answer gtps = send("GTPS", text((write_ / "no-such-folder" / "stats.txt").string()));
    EXPECT_EQ(gtps.status, "FAIL");
    EXPECT_EQ(gtps.length, 4100);
    // ... and to one that can: the machine statistics text.
    const auto statsFile = write_ / "transport-stats.txt";
    const Answer good = send("GTPS", text(statsFile.string()));
    EXPECT_EQ(good.status, "OKOK");
    EXPECT_TRUE(std::filesystem::exists(statsFile));

    // A file name that does not end within its area touches neither the
    // device nor a file.
    std::vector<uint8_t> unterminated(kBlockBytes - 4, 'a');
    scanner().clearTransfers();
    const Answer gpcs = send("GPCS", unterminated);
    EXPECT_EQ(gpcs.status, "FAIL");
    EXPECT_EQ(gpcs.length, 4100);
    EXPECT_EQ(commandsSent(op::kGetAppStats), 0u);

    const auto lines = dumpTrace();
    bool unrecognised = false;
    for (const std::string& line : lines)
        unrecognised |= line.find("MTR BIN: response size = 4, Command = Unrecognized command, status = FAIL") !=
                        std::string::npos;
    EXPECT_TRUE(unrecognised);
}

TEST_F(ScannerMtr, EachCommandAnswersItsDataSizeWhetherOrNotItSucceeds) {
    ASSERT_NO_FATAL_FAILURE(enterMtr());
    struct Case {
        const char* letters;
        std::vector<uint8_t> params;
        const char* status;
        int32_t length;
    };
    const std::vector<uint8_t> longPath(300, 'p');  // no terminator within WBLD's 256 bytes
    const std::vector<Case> cases = {
        {"GMST", {}, "OKOK", 4 + 11},
        {"GVER", {0, 0}, "OKOK", 4 + 10},
        {"CSFE", {}, "OKOK", 4 + 1},
        {"BURN", {1, 0, 0, 0}, "OKOK", 4 + 48},
        {"GCAL", {4}, "FAIL", 4 + 2048},  // a selector above 3 asks nothing
        {"SCAL", {7}, "FAIL", 4},
        {"SCRF", {2}, "OKOK", 4 + 1296},  // one line of a 1296-pixel camera
        {"LEDC", {1, 1}, "OKOK", 4},
        {"WBLD", longPath, "FAIL", 4},
    };
    for (const Case& c : cases) {
        scanner().clearTransfers();
        const Answer a = send(c.letters, c.params);
        EXPECT_EQ(a.status, c.status) << c.letters;
        EXPECT_EQ(a.length, c.length) << c.letters;
    }
}

TEST_F(ScannerMtr, ARawScanArrivesInChunksAndReachesTheApplicationAsFrontImage1) {
    // A camera line of 2592 pixels.
    scanner().setMemoryWord(kvmgr::kHardwareWordAddress, kHardwareLevel | kLongLineBit);
    std::vector<uint8_t> lines(3 * 2592);
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = static_cast<uint8_t>(i * 31 + i / 2592);
    scanner().withTrackController([&](sim::TrackControllerState& s) { s.rawScanLines[0] = lines; });
    ASSERT_NO_FATAL_FAILURE(enterMtr());
    scanner().clearTransfers();

    EXPECT_EQ(send("SLFC", {3}).status, "OKOK");
    const Answer first = send("SLTZ", {1});
    EXPECT_EQ(first.status, "OKOK");
    EXPECT_EQ(first.length, 5);
    EXPECT_EQ(first.data.at(0), 0);
    EXPECT_EQ(EventRecorder::instance().count("DocImageComplete"), 0u);

    const Answer second = send("SLTZ", {0});
    EXPECT_EQ(second.status, "OKOK");
    EXPECT_EQ(second.data.at(0), 1);
    ASSERT_TRUE(EventRecorder::instance().waitFor("DocImageComplete"));
    RawScanSeen& seen = rawScanSeen();
    std::lock_guard guard(seen.lock);
    EXPECT_EQ(seen.size, 7776);
    EXPECT_EQ(seen.bytes, lines);
    std::vector<uint16_t> chunks;
    for (const auto& packet : scanner().setupPackets(ScannerFunction::TrackController))
        if (packet.bRequest == op::kRawScanlineRead) chunks.push_back(static_cast<uint16_t>(packet.wLength));
    EXPECT_EQ(chunks, (std::vector<uint16_t>{4096, 3680}));
}

}  // namespace
}  // namespace e2e
