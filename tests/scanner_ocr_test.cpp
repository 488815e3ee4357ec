// Optical code lines through the ZQ interface: the simulated scanner images
// each document, the image pipeline hands the front's code-line band to the
// optical readers, and the application reads the line in the reader's
// property while it answers DocReadComplete.
#include <gtest/gtest.h>

#include <algorithm>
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
    std::vector<std::string> reader1, reader2, reader3;
    std::vector<std::string> reader2Raw;  // with the blanks right of the line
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
    char one[128] = {}, two[128] = {}, three[128] = {};
    getZQrRdr1CodeLine(h, one, sizeof one);
    getZQrRdr2CodeLine(h, two, sizeof two);
    getZQrRdr3CodeLine(h, three, sizeof three);
    {
        std::lock_guard<std::mutex> guard(Lines::instance().lock);
        Lines::instance().reader1.push_back(trimmed(one));
        Lines::instance().reader2.push_back(trimmed(two));
        Lines::instance().reader2Raw.push_back(two);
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
        Lines::instance().reader1.clear();
        Lines::instance().reader2.clear();
        Lines::instance().reader2Raw.clear();
        Lines::instance().reader3.clear();
    }
    // The reader file: the magnetic reader as given (off unless asked for),
    // the two optical readers as given; the read area the lowest half inch of
    // the document's right ten inches, in twentieths of an inch.
    void getReady(const std::string& readers, const std::string& reader1 = "[READER1]\nREADERID=10\n") {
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
        std::ofstream(path) << reader1 << readers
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

// The document model's letters for the E-13B symbols, as the readers code them.
std::string e13bCodes(const std::string& line) {
    std::string out;
    for (char c : line) {
        const auto at = std::string("ATUD").find(c);
        out += at == std::string::npos ? c : "\x96\x97\x98\x99"[at];
    }
    return out;
}

// A dark blot over one code-line character: the cameras see a black cell
// where the read head still reads what ink the character has.
void blot(docs::DocumentSpec& d, int index) {
    const docs::Box line = docs::codeLineBox(d);
    const int32_t pitch = docs::codeLinePitchMils(d.codeLineFont);
    const auto count = static_cast<int32_t>(d.codeLine.size());
    d.fields.push_back({docs::Side::Front, {line.x + line.width - (count - index) * pitch, line.y, pitch, line.height}, ""});
}

// E-13B read optically by the second reader, in the digits our templates
// tell apart on the document model's print.
TEST_F(ScannerOcr, E13bLinesReadByTheSecondReader) {
    ASSERT_NO_FATAL_FAILURE(getReady(optical(2, 4, "A2E13B.FON") + "[READER3]\nREADERID=10\n"));
    const std::vector<std::string> lines{"1234567 9123", "4567 21"};
    ASSERT_NO_FATAL_FAILURE(scan(documents(lines, docs::CodeLineFont::E13B, 530)));
    std::lock_guard<std::mutex> guard(Lines::instance().lock);
    EXPECT_EQ(Lines::instance().reader2, lines);
}

// The magnetic line read optically as well: READER1 reads it from the head,
// READER2 through "MICROCR.FON" from the cameras, and the application reads
// the merged line in READER1's property.
TEST_F(ScannerOcr, MagneticLineReadOpticallyMendsWhatTheHeadMissed) {
    ASSERT_NO_FATAL_FAILURE(getReady(optical(2, 4, "MICROCR.FON") + "[READER3]\nREADERID=10\n",
                                     "[READER1]\nREADERID=9\nFONTNAME=MICRFONT.FON\n"));
    struct Case {
        const char* what;
        std::string line;
        int voided;
        bool blotted;
        std::string read;
    } cases[] = {
        // The head's two best for the voided "3" are "3" and "2"; the cameras see a "3".
        {"void resolved optically", "T123456780T 1234567890U 23456", 14, false, "T123456780T 1234567890U 23456"},
        // Neither reader has the routing number's fourth digit: its check sum gives it.
        {"routing digit from the check sum", "T123456780T 1234567890U 23456", 3, true, "T123456780T 1234567890U 23456"},
        // Nothing reads the character right of the closing amount symbol.
        {"reject right of the amount", "T123456780T 12345U A0000012345A3", 31, true, "T123456780T 12345U A0000012345A"},
    };
    std::vector<sim::HopperDocument> hopper;
    uint32_t seed = 600;
    for (const Case& c : cases) {
        auto d = docs::makeDocument(docs::DocumentKind::PersonalCheque, seed++, c.line, docs::CodeLineFont::E13B);
        if (c.blotted) blot(d, c.voided);
        hopper.push_back({d, {}, {}});
        hopper.back().reader.voids = {c.voided};
    }
    ASSERT_NO_FATAL_FAILURE(scan(hopper));
    std::vector<std::string> traced, magnetic;
    for (const std::string& line : dumpTrace()) {
        if (const auto m = line.find("MICR for DocId "); m != std::string::npos) {
            const auto colon = line.find(": ", m);
            if (colon != std::string::npos) magnetic.push_back(line.substr(colon + 2));
        }
        // The first optical reader (type 4) traces the merged line.
        const auto at = line.find("MOCR 1> ");
        if (at == std::string::npos) continue;
        traced.push_back(trimmed(line.substr(at + 8).c_str()));
    }
    std::lock_guard<std::mutex> guard(Lines::instance().lock);
    ASSERT_EQ(Lines::instance().reader1.size(), std::size(cases));
    ASSERT_EQ(traced.size(), std::size(cases));
    ASSERT_EQ(magnetic.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(Lines::instance().reader1[i], e13bCodes(cases[i].read)) << cases[i].what;
        EXPECT_EQ(traced[i], e13bCodes(cases[i].read)) << cases[i].what;
        // The head alone could not read the voided character.
        ASSERT_GT(magnetic[i].size(), static_cast<std::size_t>(cases[i].voided)) << cases[i].what;
        EXPECT_EQ(magnetic[i][static_cast<std::size_t>(cases[i].voided)], '\x1A') << cases[i].what;
    }
}

// An E-13B code line with OCR-B digits printed left of it: the reader
// starts in the combined font's E-13B part and a switch position after the
// last E-13B character reads the rest in its OCR-B part. Positions count the
// blanks right of the line as well, which a first pass without the switch
// shows.
TEST_F(ScannerOcr, FontSwitchPositionReadsOcrBAfterE13b) {
    const std::string reader2 = optical(2, 4, "A4OBSE13.FON") + "INITIALFONT=1\nREPORTFONTSWITCHING=0\n";
    ASSERT_NO_FATAL_FAILURE(getReady(reader2 + "[READER3]\nREADERID=10\n"));
    auto d = docs::makeDocument(docs::DocumentKind::PersonalCheque, 570, "4567", docs::CodeLineFont::E13B);
    const docs::Box line = docs::codeLineBox(d);
    d.fields.push_back({docs::Side::Front, {line.x + line.width - 4 * 125 - 250 - 300, line.y, 300, line.height},
                        "123", docs::TextFont::OcrB});
    ASSERT_NO_FATAL_FAILURE(scan({{d, {}}}));
    std::size_t margin = 0;
    {
        std::lock_guard<std::mutex> guard(Lines::instance().lock);
        ASSERT_EQ(Lines::instance().reader2Raw.size(), 1u);
        const std::string& raw = Lines::instance().reader2Raw[0];
        while (margin < raw.size() && raw[raw.size() - 1 - margin] == ' ') ++margin;
        EXPECT_NE(Lines::instance().reader2[0], "123 4567") << "the OCR-B digits read in E-13B";
        Lines::instance().reader2.clear();
    }
    close();
    scanner().reset();
    scanner().attach(sim::ScannerFunction::TrackController);
    EventRecorder::instance().clear();
    ASSERT_NO_FATAL_FAILURE(getReady(reader2 + "SWITCHPOS1=" + std::to_string(margin + 4) +
                                     "\nSWITCHPOS1FONT=0\n[READER3]\nREADERID=10\n"));
    ASSERT_NO_FATAL_FAILURE(scan({{d, {}}}));
    std::lock_guard<std::mutex> guard(Lines::instance().lock);
    ASSERT_EQ(Lines::instance().reader2.size(), 1u);
    std::string text = Lines::instance().reader2[0];
    // The gap between the two prints is wider than one pitch of either.
    text.erase(std::unique(text.begin(), text.end(), [](char a, char b) { return a == ' ' && b == ' '; }), text.end());
    EXPECT_EQ(text, "123 4567");
}

// Barcodes in the middle of plain documents: turned round, the bars pass
// the camera in the other order and read the same; two barcodes on one
// document come out in reading order, parted by a blank.
TEST_F(ScannerOcr, UpcAAndCode39ReadFedEitherWay) {
    // From 1.1 inch above the bottom edge (the barcode band is 127 rows
    // high), 0.3 to 8.4 inches from the trailing edge.
    ASSERT_NO_FATAL_FAILURE(getReady("[READER2]\nREADERID=4\nFONTNAME=BARCODE.FON\nVERTICALUNITS=1\n"
                                     "BOTTOMPOSITION=22\nTOPPOSITION=40\nRIGHTPOSITION=3\nLEFTPOSITION=84\n"
                                     "[READER3]\nREADERID=10\n"));
    const auto plain = [](uint32_t seed, uint16_t length) {
        auto d = docs::makeDocument(docs::DocumentKind::PersonalCheque, seed);
        d.fields.clear();
        d.lengthTenths = length;
        d.widthTenths = 28;
        return d;
    };
    // A barcode 1.2 to 1.6 inch from the top edge, of the given length in mils.
    const auto barcode = [](docs::DocumentSpec& d, docs::BarcodeSymbology symbology, int32_t x, int32_t length,
                            std::string data) {
        d.barcodes.push_back({docs::Side::Front, {x, 1200, length, 400}, symbology, std::move(data)});
    };
    struct Case {
        docs::BarcodeSymbology symbology;
        const char* data;
        int32_t length;
        std::string text;
    } cases[] = {
        {docs::BarcodeSymbology::UpcA, "03600029145", 1400, "036000291452"},
        {docs::BarcodeSymbology::Code39, "CODE-39", 1800, "*CODE-39*"},
    };
    std::vector<sim::HopperDocument> hopper;
    std::vector<std::string> expected;
    uint32_t seed = 560;
    for (const Case& c : cases)
        for (const bool turned : {false, true}) {
            // Centred on a 6-inch cheque, so that turning it keeps the bars in the read area.
            auto d = plain(seed++, 60);
            barcode(d, c.symbology, (6000 - c.length) / 2, c.length, c.data);
            hopper.push_back({d, {}});
            hopper.back().faults.pose.turned = turned;
            expected.push_back(c.text);
        }
    // The reader parts two barcodes only past 5.2 inches: the right one ends there.
    auto two = plain(seed++, 85);
    barcode(two, docs::BarcodeSymbology::Code39, 3100, 1400, "AB12");
    barcode(two, docs::BarcodeSymbology::Code39, 700, 1400, "XY9");
    hopper.push_back({two, {}});
    expected.push_back("*XY9* *AB12*");
    hopper.push_back({plain(seed++, 60), {}});
    expected.push_back("\x1A");
    ASSERT_NO_FATAL_FAILURE(scan(hopper));
    std::lock_guard<std::mutex> guard(Lines::instance().lock);
    EXPECT_EQ(Lines::instance().reader2, expected);
}

}  // namespace optical
}  // namespace e2e
