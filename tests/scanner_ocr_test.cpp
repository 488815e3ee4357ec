// Optical code lines through the ZQ interface: the simulated scanner images
// each document, the image pipeline hands the front's code-line band to the
// optical readers, and the application reads the line in the reader's
// property while it answers DocReadComplete.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini_file.h"
#include "sim/documents/document.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace optical {

namespace docs = sim::documents;

constexpr uint32_t kInfraredSensorBit = 0x200;

struct Lines {
    std::mutex lock;
    std::vector<std::string> reader2, reader3;
    static Lines& instance() {
        static Lines lines;
        return lines;
    }
};

std::string trimmed(const char* text) {
    std::string s = text;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void onReadComplete(PrandekHandle* h) {
    char two[128] = {}, three[128] = {};
    getZQrRdr2CodeLine(h, two, sizeof two);
    getZQrRdr3CodeLine(h, three, sizeof three);
    {
        std::lock_guard<std::mutex> guard(Lines::instance().lock);
        Lines::instance().reader2.push_back(trimmed(two));
        Lines::instance().reader3.push_back(trimmed(three));
    }
    ZQDocAccept(h);
    setZQpStkPocket(h, 1);
    ZQDocProcess(h);
    EventRecorder::instance().note("DocReadComplete");
}

#define OCR_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }
ZQCallbackTable opticalCallbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.PoweredUp = OCR_NOTE("PoweredUp");
    t.ReadyToProcess = OCR_NOTE("ReadyToProcess");
    t.HopperEmpty = OCR_NOTE("HopperEmpty");
    t.FlowStopped = OCR_NOTE("FlowStopped");
    t.DocComplete = OCR_NOTE("DocComplete");
    t.DocReadComplete = onReadComplete;
    t.ExceptionInProgress = OCR_NOTE("ExceptionInProgress");
    return t;
}
#undef OCR_NOTE

class ScannerOcr : public ScannerSession {
protected:
    void SetUp() override {
        ScannerSession::SetUp();
        std::lock_guard<std::mutex> guard(Lines::instance().lock);
        Lines::instance().reader2.clear();
        Lines::instance().reader3.clear();
    }
    // The reader file: the magnetic reader off, the two optical readers as
    // given; the read area the lowest half inch of the document's right ten
    // inches, in twentieths of an inch.
    void getReady(const std::string& readers) {
        scanner().loadHopper({});
        // Without the infrared sensor bit the optical readers read the grey
        // plane; the simulated cameras image in grey only.
        scanner().withTrackController(
            [](sim::TrackControllerState& s) { s.memory[kvmgr::kHardwareWordAddress] &= ~kInfraredSensorBit; });
        ASSERT_NO_FATAL_FAILURE(open());
        const ZQCallbackTable table = opticalCallbacks();
        ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
        // The cameras give the band the optical readers read.
        const std::string device = (write_ / "bin" / "DEVICE.INI").string();
        platform::ini::writeString("Model", "ImageModuleType", "1", device.c_str());
        // The optical result follows the image pipeline, which takes seconds
        // a document under the thread sanitizer.
        platform::ini::writeString("Track", "NoReadTimeout", "20000", device.c_str());
        platform::ini::flush(device.c_str());
        const auto path = write_ / "readers.ini";
        std::ofstream(path) << "[READER1]\nREADERID=10\n" << readers
                            << "[PAPERHANDLING]\nENABLEHOPPEREMPTYEVENT=1\nDISABLESTARTBUTTON=1\n";
        setZQiRdrFontLoadPath(handle_, path.c_str());
        ASSERT_NO_FATAL_FAILURE(powerUp());
        const auto image = write_ / "image.ini";
        std::ofstream(image) << "[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\n";
        ASSERT_EQ(setZQiImgCarSetupFilePath(handle_, image.c_str()), 0);
        EventRecorder::instance().clear();
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
    }
    static std::string optical(int index, int type, const char* font) {
        return "[READER" + std::to_string(index) + "]\nREADERID=" + std::to_string(type) + "\nFONTNAME=" + font +
               "\nVERTICALUNITS=1\nBOTTOMPOSITION=1\nTOPPOSITION=9\nRIGHTPOSITION=1\nLEFTPOSITION=100\n";
    }
    void scan(const std::vector<sim::HopperDocument>& hopper) {
        EventRecorder::instance().clear();
        scanner().loadHopper(hopper);
        ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
        const auto limit = std::chrono::milliseconds(20000 * static_cast<int64_t>(hopper.size()));
        if (!EventRecorder::instance().waitFor("DocReadComplete", hopper.size(), limit)) {
            std::string tail;
            const auto trace = dumpTrace();
            for (std::size_t i = trace.size() > 150 ? trace.size() - 150 : 0; i < trace.size(); ++i)
                tail += trace[i] + "\n";
            FAIL() << ::testing::PrintToString(EventRecorder::instance().events()) << "\n" << tail;
        }
        ASSERT_TRUE(EventRecorder::instance().waitFor("DocComplete", hopper.size(), limit));
    }
    static std::vector<sim::HopperDocument> documents(const std::vector<std::string>& lines, docs::CodeLineFont font,
                                                      uint32_t seed) {
        std::vector<sim::HopperDocument> out;
        for (std::size_t i = 0; i < lines.size(); ++i)
            out.push_back({docs::makeDocument(docs::DocumentKind::PersonalCheque, seed + static_cast<uint32_t>(i),
                                              lines[i], font),
                           {}});
        return out;
    }
};

TEST_F(ScannerOcr, OcrALinesReadByTheSecondReader) {
    ASSERT_NO_FATAL_FAILURE(getReady(optical(2, 4, "A2OCRANS.FON") + "[READER3]\nREADERID=10\n"));
    const std::vector<std::string> lines{"0123456789", "4711 0815 2024", "31415926"};
    ASSERT_NO_FATAL_FAILURE(scan(documents(lines, docs::CodeLineFont::OcrA, 500)));
    std::lock_guard<std::mutex> guard(Lines::instance().lock);
    EXPECT_EQ(Lines::instance().reader2, lines);
    for (const auto& l : Lines::instance().reader3) EXPECT_EQ(l, "");
}

TEST_F(ScannerOcr, OcrBLinesReadByTheThirdReader) {
    ASSERT_NO_FATAL_FAILURE(getReady("[READER2]\nREADERID=10\n" + optical(3, 6, "A2OCRBNS.FON")));
    const std::vector<std::string> lines{"9876543210", "2718 2818 28"};
    ASSERT_NO_FATAL_FAILURE(scan(documents(lines, docs::CodeLineFont::OcrB, 520)));
    std::lock_guard<std::mutex> guard(Lines::instance().lock);
    EXPECT_EQ(Lines::instance().reader3, lines);
}

// A barcode read area over the place the document keeps for its barcode:
// the Interleaved 2 of 5 digits; a document without
// bars in the area gives one reject.
TEST_F(ScannerOcr, BarcodesReadByTheSecondReader) {
    // The barcode stands 0.975 to 1.375 inch above the bottom edge, 0.25 to
    // 2.25 inches from the leading edge of a 6-inch cheque.
    ASSERT_NO_FATAL_FAILURE(getReady("[READER2]\nREADERID=4\nFONTNAME=BARCODE.FON\nVERTICALUNITS=1\n"
                                     "BOTTOMPOSITION=18\nTOPPOSITION=29\nRIGHTPOSITION=35\nLEFTPOSITION=60\n"
                                     "[READER3]\nREADERID=10\n"));
    const std::vector<std::string> data{"12345670", "90817263", "55501234"};
    std::vector<sim::HopperDocument> hopper;
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto cheque = docs::makeDocument(docs::DocumentKind::PersonalCheque, 540 + static_cast<uint32_t>(i));
        cheque.lengthTenths = 60;
        docs::addBarcode(cheque, docs::BarcodeSymbology::Interleaved2of5, data[i]);
        hopper.push_back({cheque, {}});
    }
    auto plain = docs::makeDocument(docs::DocumentKind::PersonalCheque, 550);
    plain.lengthTenths = 60;
    hopper.push_back({plain, {}});
    ASSERT_NO_FATAL_FAILURE(scan(hopper));
    std::lock_guard<std::mutex> guard(Lines::instance().lock);
    std::vector<std::string> expected = data;
    expected.push_back("\x1A");  // the readers' reject
    EXPECT_EQ(Lines::instance().reader2, expected);
}

}  // namespace optical
}  // namespace e2e
