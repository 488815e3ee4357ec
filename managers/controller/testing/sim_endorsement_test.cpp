// The endorser renderer behind the track controller: the set-up command
// loads its font and converts its logo, each document's endorsement reaches
// the simulated scanner as the image the endorser prints, and a priming pass
// prints its priming cells.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "interface/link/link_records.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/controller/reader_services.h"
#include "managers/controller/testing/simulated_scanner_fixture.h"
#include "managers/readers/endorser_bmp.h"
#include "managers/readers/endorser_services.h"
#include "sim/usb_scanner/printhead_image.h"

namespace kvmgr::testing {
namespace {

constexpr std::size_t kCapEndorserByte = 5;  // capability reply byte 12
constexpr std::size_t kGoldenRowBytes = 112;
// The logo's frame accounts for 1520 of these dots, which leaves 3747 for the four text lines.
constexpr uint32_t kGoldenInk = 5267;
constexpr uint32_t kGoldenHash = 3528803518u;

// A clear bit is an ink dot, so each byte is inverted before its bits are counted: 0x3F becomes
// 0xC0, which is two dots. The cast back to a byte is needed because ~ works on int and would also
// set the 24 bits above it.
uint32_t inkOf(std::span<const uint8_t> rows) {
    uint32_t ink = 0;
    for (uint8_t b : rows) ink += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(~b)));
    return ink;
}

// One renderer_ serves both sides: the services installed on ctx_ let commands load a font and
// logos into it, and the closure from useRenderer() lets the controller draw with what was loaded.
class EndorsementTest : public SimulatedScannerFixture {
protected:
    void SetUp() override {
        SimulatedScannerFixture::SetUp();
        std::filesystem::create_directories(root_ / "Quindle" / "bin");
        InstallEndorserServices(ctx_, renderer_);
        controller();  // and the settings it reads
    }
    // The services are removed while the base fixture still stands, the reverse of the order in
    // SetUp().
    void TearDown() override {
        RemoveEndorserServices(renderer_);
        SimulatedScannerFixture::TearDown();
    }
    // copy_file throws when the target already exists, so a name can be used once per test
    // directory.
    std::string font(const std::string& name) {
        std::filesystem::copy_file(std::filesystem::path(ZQ_DEJAVU_DIR) / "DejaVuSans.ttf", root_ / "BIN" / name);
        return (root_ / "BIN" / name).string();
    }
    void useRenderer() {
        CWController& c = controller();
        c.m_Capabilities[kCapEndorserByte] = 1;
        c.m_bNoCartridge = 0;
        c.m_CartridgeInfo.serialNumber = 77;
        c.m_CartridgeInfo.cartridgeId = 4;
        // The closure holds the fixture's address, so it may only be called while this test object
        // is alive.
        c.setEndorserRenderer([this](const std::array<std::string, 4>& lines, const std::string& logo, int32_t column,
                                     int32_t block, EndorserImage& image, std::span<uint8_t> out) {
            return RenderEndorsement(renderer_, lines, logo, column, block, image, out);
        });
    }
    bool traced(const std::string& text) {
        for (const std::string& line : newLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    EndorserRenderer renderer_;
};

TEST_F(EndorsementTest, TheBoardPrintsTheRenderedLinesAndConvertedLogo) {
    std::strcpy(settings_->FONTFILE[0], font("DejaVuSans_70s.ttf").c_str());
    // A 64-dot logo: a frame two dots wide.
    std::vector<uint8_t> logo = Make1BitBmp(64, 320);
    BmpInfo info;
    ASSERT_TRUE(ParseBmp(logo, info));
    // The value is true inside the frame and false on it, that is for x of 0, 1, 62 or 63 and y of
    // 0, 1, 318 or 319. info.bits points into logo, so the pixels set here are in the bytes
    // written to the file next.
    for (int y = 0; y < 320; ++y)
        for (int x = 0; x < 64; ++x)
            SetBitmapPixel(info.bits, 64, 320, info.stride, x, y, x > 1 && x < 62 && y > 1 && y < 318);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the set-up command reads it.
    std::ofstream(root_ / "logo.bmp", std::ios::binary).write(reinterpret_cast<const char*>(logo.data()), static_cast<std::streamsize>(logo.size()));
    std::strcpy(settings_->LOGO[0], (root_ / "logo.bmp").c_str());
    std::array<uint8_t, 72> data{};
    ASSERT_TRUE(tcEndorserSetup(ctx_, *settings_, data).isClean());
    EXPECT_EQ(data[4], 0) << "logo 1 loaded";

    useRenderer();
    controller().m_LogoStatus[0] = 0;
    zqlink::MethodProcessDoc p{};
    p.stkPocket = 1;
    p.rear.options = 1;
    p.rear.position = 10;
    p.rear.logoNumber = 1;
    const char* lines[4] = {"PAY TO", "THE \x7fuORDER\x7fu OF", "BANK 123", "1234567890"};
    for (int i = 0; i < 4; ++i) {
        // The length leaves out the terminator but counts the 0x7F bytes, so the second line is 16
        // bytes long.
        p.rear.lineLength[i] = static_cast<uint16_t>(std::strlen(lines[i]));
        std::memcpy(p.rear.line[i], lines[i], std::strlen(lines[i]));
    }
    bool stop = false, changed = false;
    newLines();
    controller().HandleDisposeDoc(p, stop, 1, CWController::endorseDevicePosition(p.rear.position), changed, false,
                                  {true, true, true, true});
    EXPECT_FALSE(stop);
    EXPECT_FALSE(changed) << "everything fitted";

    const auto state = scanner_.trackController();
    ASSERT_EQ(state.endorsements.size(), 1u);
    const sim::PrintedImage& printed = state.endorsements[0].printed;
    ASSERT_EQ(printed.rows.size(), printed.rowBytes * 320);
    // What the board prints is the renderer's bitmap: logo first, then the text.
    const auto bitmap = renderer_.bitmap();
    // The sizes must match before std::equal runs, because it takes no end for the printed rows.
    ASSERT_EQ(printed.rows.size(), bitmap.size());
    EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), printed.rows.begin()));
    EXPECT_EQ(printed.rows[static_cast<std::size_t>(160) * printed.rowBytes], 0x3F) << "the frame's left edge";
    EXPECT_EQ(printed.rows[static_cast<std::size_t>(160) * printed.rowBytes + 1], 0xFF);
    const uint32_t ink = inkOf(printed.rows);
    uint32_t frameInk = 0;
    for (std::size_t r = 0; r < 320; ++r) frameInk += inkOf({&printed.rows[r * printed.rowBytes], 8});
    // The top and bottom bars are 64 dots wide and 2 high, 256 dots in all. The sides add 2 x 316
    // x 2 = 1264, with 316 rows instead of 320 so that the corners are not counted twice. The sum
    // is 1520.
    EXPECT_EQ(frameInk, 2u * 64 * 2 + 2u * 316 * 2);
    EXPECT_GT(ink, frameInk);
    EXPECT_TRUE(traced("ENDORSE: Endorser BMP Generation Complete, " + std::to_string(ink) + " drops"));
    // The golden image: DejaVu Sans at 70 points through FreeType, hairline strokes.
    uint32_t hash = 2166136261u;
    // This is 32-bit FNV-1a, which relies on unsigned wrap-around. Unlike the ink count, it also
    // changes when a dot merely moves. A failure shows the hash in hex, while the constant is
    // written in decimal.
    for (uint8_t b : printed.rows) hash = (hash ^ b) * 16777619u;
    EXPECT_EQ(printed.rowBytes, kGoldenRowBytes);
    EXPECT_EQ(ink, kGoldenInk);
    EXPECT_EQ(hash, kGoldenHash) << std::hex << "0x" << hash;

    // A short document: what does not fit is left out and the endorsement
    // reported incomplete.
    const int32_t shortDocument = 100;  // device units: 574 image columns
    controller().HandleDisposeDoc(p, stop, 1, shortDocument, changed, false, {true, true, true, true});
    EXPECT_TRUE(changed);
    const auto shortState = scanner_.trackController();
    ASSERT_EQ(shortState.endorsements.size(), 2u);
    // Rows are padded to four bytes, which can add up to 31 columns, hence the allowance of 32:
    // 574 columns need 72 bytes, or 576 columns.
    EXPECT_LT(shortState.endorsements[1].printed.rowBytes * 8, 574u + 32);
}

TEST_F(EndorsementTest, APrimingPassPrintsEachLinesPrimingCells) {
    ASSERT_TRUE(renderer_.LoadEndorserFont(font("DejaVuSans_70s.ttf"), "", 1));
    newLines();
    // Standard ink, all lines: line 1 gets 6 + trunc(1.5 ln 600) after ten
    // minutes; the other lines have no maximum by default.
    ASSERT_TRUE(PrimeEndorserLines(ctx_, 0, kPrimeAllLinesMask, 600000, 0, renderer_).isClean());
    // ln 600 is about 6.397 and 1.5 times that is 9.595, cut to 9; with the 6 this makes 15.
    EXPECT_TRUE(traced("ENDORSE: Endorser Line = 1 primed with 15 jet priming characters"));
    const auto patterns = scanner_.trackController().primePatterns;
    ASSERT_EQ(patterns.size(), 1u);
    const sim::PrintedImage printed = sim::DecodePrintheadTransfer(patterns[0]);
    // Fifteen cells of 18 columns are 270 columns. Rounded up to whole 32-bit words that is 9
    // words, or 36 bytes a row.
    ASSERT_EQ(printed.rowBytes, (15 * 18 + 31) / 32 * 4u);
    for (std::size_t r = 240; r < 320; ++r) {
        EXPECT_EQ(inkOf({&printed.rows[r * printed.rowBytes], printed.rowBytes}), 15u * 8) << "row " << r;
        EXPECT_EQ(printed.rows[r * printed.rowBytes], 0x00);
    }
    EXPECT_EQ(inkOf({printed.rows.data(), 240 * printed.rowBytes}), 0u);
}

}  // namespace
}  // namespace kvmgr::testing
