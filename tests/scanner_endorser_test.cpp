// The endorser end to end through ZQ: the application's four lines, a
// TrueType font and a logo reach the simulated board as the image it prints,
// and the jets are primed at the start of a flow after they stood idle.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/ini_file.h"
#include "sim/documents/document_render.h"
#include "sim/usb_scanner/printhead_image.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

// The renderer's golden endorsement of these lines in DejaVu Sans at 70
// points at print density 0 with the 64-dot frame logo at logo density 0:
// 112 bytes a row, its ink and its hash.
constexpr std::size_t kEndorserGoldenRowBytes = 112;
constexpr uint32_t kEndorserGoldenInk = 5267;
constexpr uint32_t kEndorserGoldenHash = 3528803518u;
const char* const kEndorserLines[4] = {"PAY TO", "THE \x7fuORDER\x7fu OF", "BANK 123", "1234567890"};
constexpr int16_t kEndorserPosition = 10;
constexpr std::size_t kEndorserRowsPerLine = 80;
// The flows prime again once the jets stood this long (the manager's interval
// and a margin).
constexpr auto kEndorserJetIdle = 5500ms;

uint32_t endorserInk(const uint8_t* rows, std::size_t bytes) {
    uint32_t ink = 0;
    for (std::size_t i = 0; i < bytes; ++i) ink += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(~rows[i])));
    return ink;
}

// A 1-bit BMP, palette black then white, of a frame two dots wide.
std::vector<uint8_t> endorserFrameLogo(int width, int height) {
    const int stride = (width + 31) / 32 * 4;
    const uint32_t offset = 62;
    const uint32_t size = offset + static_cast<uint32_t>(stride * height);
    std::vector<uint8_t> bmp(size, 0);
    const auto put16 = [&](std::size_t at, uint16_t v) { bmp[at] = v & 0xFF; bmp[at + 1] = static_cast<uint8_t>(v >> 8); };
    const auto put32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, size);
    put32(10, offset);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    put16(26, 1);
    put16(28, 1);
    put32(34, static_cast<uint32_t>(stride * height));
    put32(46, 2);
    // Entry 0 black, entry 1 white.
    bmp[58] = bmp[59] = bmp[60] = 0xFF;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (x > 1 && x < width - 2 && y > 1 && y < height - 2)
                bmp[offset + static_cast<std::size_t>(y * stride + x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return bmp;
}

// The application: every document gets the four lines and logo 1.
void endorserOnRead(PrandekHandle* h) {
    ZQDocAccept(h);
    setZQpStkPocket(h, 1);
    setZQpEndRearOptions(h, 1);
    setZQpEndRearPosition(h, kEndorserPosition);
    setZQpEndRearLogoNumber(h, 1);
    setZQpEndRearLine1(h, kEndorserLines[0]);
    setZQpEndRearLine2(h, kEndorserLines[1]);
    setZQpEndRearLine3(h, kEndorserLines[2]);
    setZQpEndRearLine4(h, kEndorserLines[3]);
    ZQDocProcess(h);
    EventRecorder::instance().note("DocReadComplete");
}

#define ENDORSER_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }

ZQCallbackTable endorserCallbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.Connected = ENDORSER_NOTE("Connected");
    t.DocComplete = ENDORSER_NOTE("DocComplete");
    t.DocReadComplete = endorserOnRead;
    t.ExceptionComplete = ENDORSER_NOTE("ExceptionComplete");
    t.ExceptionInProgress = ENDORSER_NOTE("ExceptionInProgress");
    t.FlowStopped = ENDORSER_NOTE("FlowStopped");
    t.HopperEmpty = ENDORSER_NOTE("HopperEmpty");
    t.PoweredUp = ENDORSER_NOTE("PoweredUp");
    t.ReadyToProcess = ENDORSER_NOTE("ReadyToProcess");
    return t;
}

#undef ENDORSER_NOTE

class EndorserEndToEnd : public ScannerSession {
protected:
    using Keys = std::map<std::string, std::string>;

    // The endorser fitted with a cartridge the manager endorses with, the
    // endorser INI naming a copy of DejaVu Sans with the options "70s" and a
    // logo, and all four lines enabled; then ready to process.
    void ready(const Keys& mjerear) {
        ASSERT_NO_FATAL_FAILURE(open());
        const ZQCallbackTable table = endorserCallbacks();
        ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
        scanner().withTrackController([](sim::TrackControllerState& s) { s.cartridge[1] = 0x04; });
        const std::string device = (write_ / "bin" / "DEVICE.INI").string();
        const Keys track{{"NoImageTimeout", "5000"}, {"NoPocketTimeout", "3000"}, {"NoFeedTimeout", "5000"},
                         {"NoReadTimeout", "5000"}, {"ExceptionDefaultBaseSettle", "300"},
                         {"OutstandingDocsBaseSettle", "300"}, {"StoppedDocBaseSettle", "300"}};
        for (const auto& [key, value] : track)
            platform::ini::writeString("Track", key.c_str(), value.c_str(), device.c_str());
        platform::ini::writeString("Model", "ImageModuleType", "1", device.c_str());
        platform::ini::writeString("Model", "EndorserFitted", "1", device.c_str());
        platform::ini::flush(device.c_str());
        const std::string reader = (write_ / "reader.ini").string();
        const std::string image = (write_ / "image.ini").string();
        const std::string endorser = (write_ / "endorser.ini").string();
        {
            std::ofstream out(reader);
            out << "[READER2]\nREADERID=10\n[READER3]\nREADERID=10\n[PAPERHANDLING]\n"
                   "ENABLEHOPPEREMPTYEVENT=1\nDISABLESTARTBUTTON=1\n";
        }
        {
            std::ofstream out(image);
            out << "[GENERAL]\n200DPI=1\n[OIMFRONTIMG1]\nCOMPRESSIONTYPE=2\n[OIMREARIMG1]\nCOMPRESSIONTYPE=2\n";
        }
        const std::filesystem::path font = write_ / "DejaVuSans_70s.ttf";
        std::filesystem::copy_file(std::filesystem::path(ZQ_DEJAVU_DIR) / "DejaVuSans.ttf", font);
        {
            std::ofstream out(endorser);
            out << "[MJEREAR]\nFONTFILE9=" << font.string() << "\n";
            for (const auto& [key, value] : mjerear) out << key << "=" << value << "\n";
        }
        setZQiRdrFontLoadPath(handle_, reader.c_str());
        setZQiImgCarSetupFilePath(handle_, image.c_str());
        setZQiEndFontSetup(handle_, endorser.c_str());
        setZQiEndorserLines(handle_, 15);
        ASSERT_NO_FATAL_FAILURE(powerUp());
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"))
            << ::testing::PrintToString(EventRecorder::instance().events());
        EventRecorder::instance().clear();
    }

    std::string writeLogo(const std::string& name, int width, int height) {
        const std::vector<uint8_t> bmp = endorserFrameLogo(width, height);
        const std::filesystem::path file = write_ / name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
        return file.string();
    }

    // The trace lines holding `text`.
    std::vector<std::string> traced(const std::vector<std::string>& lines, const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
};

std::vector<sim::HopperDocument> endorserCheques(std::size_t n) {
    std::vector<sim::HopperDocument> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto document = sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque, static_cast<uint32_t>(i + 1));
        document.lengthTenths = 60;
        out.push_back({document, {}});
    }
    return out;
}

TEST_F(EndorserEndToEnd, TheBoardPrintsTheFourLinesAndTheLogoAsTheGoldenImage) {
    scanner().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(ready({{"LOGO1", writeLogo("frame.bmp", 64, 320)}, {"PRINTDENSITYLOGO1", "0"}, {"PRINTDENSITY", "0"}}));
    // The converted logo lies in the manager folder's "bin" as a 1-bit BMP.
    {
        std::ifstream in(write_ / "Quindle" / "bin" / "logo0.bmp1bpp", std::ios::binary);
        ASSERT_TRUE(in) << "no converted logo";
        std::vector<uint8_t> head(62);
        in.read(reinterpret_cast<char*>(head.data()), 62);
        EXPECT_EQ(head[0], 'B');
        EXPECT_EQ(head[10], 62) << "data offset";
        EXPECT_EQ(head[28], 1) << "bits per pixel";
        EXPECT_EQ((std::vector<uint8_t>(head.begin() + 54, head.begin() + 62)),
                  (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}));
    }
    scanner().loadHopper(endorserCheques(1));
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty"))
        << ::testing::PrintToString(EventRecorder::instance().events());
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);

    const auto state = scanner().trackController();
    ASSERT_EQ(state.endorsements.size(), 1u);
    const sim::PrintedImage& printed = state.endorsements[0].printed;
    ASSERT_EQ(printed.rowBytes, kEndorserGoldenRowBytes);
    ASSERT_EQ(printed.rows.size(), printed.rowBytes * sim::kPrintheadNozzleRows);
    // The logo first: the frame's left edge in the middle row.
    EXPECT_EQ(printed.rows[160 * printed.rowBytes], 0x3F);
    EXPECT_EQ(printed.rows[160 * printed.rowBytes + 1], 0xFF);
    const uint32_t ink = endorserInk(printed.rows.data(), printed.rows.size());
    uint32_t hash = 2166136261u;
    for (uint8_t b : printed.rows) hash = (hash ^ b) * 16777619u;
    EXPECT_EQ(ink, kEndorserGoldenInk);
    EXPECT_EQ(hash, kEndorserGoldenHash) << std::hex << "0x" << hash;

    const auto lines = dumpTrace();
    EXPECT_EQ(traced(lines, "ENDORSE: Endorser BMP Generation Complete, " + std::to_string(ink) + " drops").size(), 1u)
        << ::testing::PrintToString(traced(lines, "ENDORSE"));
}

// A logo one row too high is left out of the endorsement: the text alone
// prints, with the golden text's ink.
TEST_F(EndorserEndToEnd, ALogoOfThreeHundredTwentyOneRowsIsLeftOutWhileTheTextPrints) {
    scanner().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(ready({{"LOGO1", writeLogo("tall.bmp", 64, 321)}, {"PRINTDENSITYLOGO1", "0"},
                                   {"PRINTDENSITY", "0"}}));
    scanner().loadHopper(endorserCheques(1));
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty"))
        << ::testing::PrintToString(EventRecorder::instance().events());
    const auto state = scanner().trackController();
    ASSERT_EQ(state.endorsements.size(), 1u);
    const sim::PrintedImage& printed = state.endorsements[0].printed;
    ASSERT_EQ(printed.rows.size(), printed.rowBytes * sim::kPrintheadNozzleRows);
    constexpr uint32_t kFrameInk = 2u * 64 * 2 + 2u * 316 * 2;
    EXPECT_EQ(endorserInk(printed.rows.data(), printed.rows.size()), kEndorserGoldenInk - kFrameInk);
    const auto lines = dumpTrace();
    EXPECT_EQ(traced(lines, "ENDORSE: Logo - One or more of bpp (1) [=1|8], width (64) [<=5696], or height (321) "
                            "[=320] is invalid.").size(),
              1u)
        << ::testing::PrintToString(traced(lines, "ENDORSE"));
}

// Logos at set-up: presets 0 to 5 convert a grey ramp at darkness 0, 5, 4,
// 3, 2 and 1 into 1-bit files under the manager folder's "bin", each the
// renderer's golden output of its level.
TEST_F(EndorserEndToEnd, LogoPresetsConvertAtTheirDarknessIntoGoldenOneBitFiles) {
    // The renderer's golden levels 0 to 5 of a 320 x 320 ramp of 256 greys.
    const uint32_t golden[6] = {0x8afd9569, 0x5a2c4149, 0xd43e4f3d, 0x4db56df2, 0x61b959cf, 0x32a8351c};
    const int level[6] = {0, 5, 4, 3, 2, 1};
    constexpr int kWidth = 320, kHeight = 320;
    std::vector<uint8_t> ramp(54 + 1024 + kWidth * kHeight, 0);
    const auto put32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) ramp[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    ramp[0] = 'B';
    ramp[1] = 'M';
    put32(2, static_cast<uint32_t>(ramp.size()));
    put32(10, 54 + 1024);
    put32(14, 40);
    put32(18, kWidth);
    put32(22, kHeight);
    ramp[26] = 1;
    ramp[28] = 8;
    for (std::size_t i = 0; i < 256; ++i) std::memset(&ramp[54 + 4 * i], static_cast<int>(i), 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            ramp[54 + 1024 + static_cast<std::size_t>(y * kWidth + x)] = static_cast<uint8_t>((x * 255 / 319 + y) & 0xFF);
    const std::filesystem::path input = write_ / "ramp.bmp";
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(ramp.data()), static_cast<std::streamsize>(ramp.size()));
    Keys keys;
    for (int preset = 0; preset <= 5; ++preset) {
        keys["LOGO" + std::to_string(preset + 1)] = input.string();
        keys["PRINTDENSITYLOGO" + std::to_string(preset + 1)] = std::to_string(preset);
    }
    scanner().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(ready(keys));
    for (int preset = 0; preset <= 5; ++preset) {
        SCOPED_TRACE(preset);
        std::ifstream in(write_ / "Quindle" / "bin" / ("logo" + std::to_string(preset) + ".bmp1bpp"), std::ios::binary);
        ASSERT_TRUE(in) << "no converted logo";
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(file.size(), 62u);
        EXPECT_EQ(file[10], 62) << "data offset";
        EXPECT_EQ(file[28], 1) << "bits per pixel";
        EXPECT_EQ((std::vector<uint8_t>(file.begin() + 54, file.begin() + 62)),
                  (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}));
        uint32_t hash = 2166136261u;
        for (uint8_t b : file) hash = (hash ^ b) * 16777619u;
        EXPECT_EQ(hash, golden[level[preset]]) << "darkness " << level[preset] << std::hex << " hash 0x" << hash;
    }
}

// The first flow finds the jets never primed; the next one, after they stood
// idle, primes each line again. Every line's priming is traced and printed.
TEST_F(EndorserEndToEnd, EachFlowAfterTheJetsStoodIdlePrimesEveryLineWithItsTracedCells) {
    scanner().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(ready({}));
    std::size_t passes = 0;
    for (int flow = 0; flow < 2; ++flow) {
        SCOPED_TRACE(flow);
        if (flow == 1) std::this_thread::sleep_for(kEndorserJetIdle);
        EventRecorder::instance().clear();
        scanner().loadHopper(endorserCheques(1));
        ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty"))
            << ::testing::PrintToString(EventRecorder::instance().events());
        const auto patterns = scanner().trackController().primePatterns;
        std::vector<std::pair<int, int>> primed;  // line, characters
        for (const std::string& line : traced(dumpTrace(), "ENDORSE: Endorser Line = ")) {
            const std::size_t at = line.find("ENDORSE: Endorser Line = ");
            int number = 0, characters = 0;
            if (std::sscanf(line.c_str() + at, "ENDORSE: Endorser Line = %d primed with %d jet priming characters",
                            &number, &characters) == 2 &&
                characters > 0)
                primed.emplace_back(number, characters);
        }
        // The dump holds every flow's passes; each pass traces its own line
        // with its count and the others with none.
        ASSERT_EQ(primed.size(), patterns.size());
        ASSERT_GT(patterns.size(), passes) << "this flow primed nothing";
        std::vector<int> linesPrimed;
        for (std::size_t i = passes; i < patterns.size(); ++i) {
            const auto [line, characters] = primed[i];
            SCOPED_TRACE(line);
            linesPrimed.push_back(line);
            ASSERT_GT(characters, 0);
            const sim::PrintedImage printed = sim::DecodePrintheadTransfer(patterns[i]);
            ASSERT_EQ(printed.rows.size(), printed.rowBytes * sim::kPrintheadNozzleRows);
            // Line n takes the n-th band of 80 rows from the top; each cell
            // puts 8 ink dots on every row of it.
            const std::size_t first = sim::kPrintheadNozzleRows - kEndorserRowsPerLine * static_cast<std::size_t>(line);
            for (std::size_t r = 0; r < sim::kPrintheadNozzleRows; ++r) {
                const uint32_t rowInk = endorserInk(&printed.rows[r * printed.rowBytes], printed.rowBytes);
                const bool band = r >= first && r < first + kEndorserRowsPerLine;
                ASSERT_EQ(rowInk, band ? static_cast<uint32_t>(characters) * 8 : 0u) << "row " << r;
                if (band) {
                    ASSERT_EQ(printed.rows[r * printed.rowBytes], 0x00) << "row " << r;
                }
            }
        }
        std::sort(linesPrimed.begin(), linesPrimed.end());
        EXPECT_EQ(linesPrimed, (std::vector<int>{1, 2, 3, 4}));
        // Never primed takes the overnight count; seconds of idling, fewer.
        for (std::size_t i = passes; i < patterns.size(); ++i) {
            if (flow == 0) {
                EXPECT_EQ(primed[i].second, 60);
            } else {
                EXPECT_LT(primed[i].second, 60);
            }
        }
        passes = patterns.size();
    }
}

}  // namespace
}  // namespace e2e
