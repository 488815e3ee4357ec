/*
 * Runs the real endorser set-up command and the rendering functions against a temporary folder of
 * fonts and logos. The fixture installs the renderer in a context of its own, each test places the
 * files it needs, and only then calls setup() or draws. Outcomes are read from the 72-byte reply,
 * the converted files, the packed output and the collected trace lines. The fonts lie in "BIN"
 * while the code asks for "\Bin\", so the tests also depend on a file lookup that accepts
 * backslashes and ignores case.
 */
#include "managers/readers/endorser_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "managers/controller/commands/track_commands.h"
#include "managers/controller/reader_services.h"
#include "managers/readers/endorser_bmp.h"
#include "managers/shell/application_settings.h"
#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"

namespace kvmgr {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, which the size checks of the callers then
// catch.
std::vector<uint8_t> loadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void storeFile(const fs::path& path, std::span<const uint8_t> bytes) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // code under test opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Little-endian. The top byte is cast first because shifting it as a signed int could reach the
// sign bit.
uint32_t load32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

std::vector<uint8_t> solidLogo(int32_t width, int32_t height) {
    std::vector<uint8_t> image = Make1BitBmp(width, height);  // all black
    return image;
}

class EndorserServices : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run in parallel out of each other's
        // folders.
        root_ = fs::temp_directory_path() /
                ("endorser_services_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "BIN");
        fs::create_directories(root_ / "Quindle" / "bin");
        ctx_.print = [this](std::string_view text) { printed_ += text; };
        ctx_.sleep = nullptr;
        ctx_.trace = &trace_;
        ctx_.setWriteRoot(root_.string());
        // Collects each trace line in traced_, where the tests search for the renderer's messages.
        trace_.setEchoHook([this](std::string_view line) { traced_ += std::string(line) + "\n"; });
        settings_ = std::make_unique<ApplicationSettings>();
        settings_->PRINTDENSITY = 1;
        InstallEndorserServices(ctx_, renderer_);
        // Keeps ini content cached by an earlier test from being used in this one.
        platform::ini::clearCache();
    }
    void TearDown() override { fs::remove_all(root_); }
    void shipFont(const char* name) {
        fs::copy_file(fs::path(ZQ_RESOURCE_DIR) / name, root_ / "BIN" / name, fs::copy_options::overwrite_existing);
    }
    // Goes through the set-up command, so the hooks are called as in production rather than
    // directly.
    TcResult setup(std::array<uint8_t, 72>& data) { return tcEndorserSetup(ctx_, *settings_, data); }

    fs::path root_;
    WCTrace trace_;
    TrackCommandContext ctx_;
    EndorserRenderer renderer_;
    std::unique_ptr<ApplicationSettings> settings_;
    std::string printed_, traced_;
};

TEST_F(EndorserServices, WithoutAFontTheBuiltInBitmapFontOfThePrintDensityLoads) {
    const std::pair<int, const char*> densities[] = {{1, "normal_weight.bmp"}, {2, "enhanced_weight.bmp"}, {0, "economy_weight.bmp"}};
    for (const auto& [density, name] : densities) {
        settings_->PRINTDENSITY = density;
        EXPECT_EQ(EndorserFontPath(*settings_, "C:\\root"), std::string("C:\\root\\Bin\\") + name);
    }
    std::strcpy(settings_->FONTFILE[0], "C:\\fonts\\arial.ttf");
    EXPECT_EQ(EndorserFontPath(*settings_, "C:\\root"), "C:\\fonts\\arial.ttf");
    // A zero first byte is enough to make the field count as empty, so the set-up below falls back
    // to the built-in font.
    settings_->FONTFILE[0][0] = '\0';

    settings_->PRINTDENSITY = 1;
    shipFont("normal_weight.bmp");
    std::array<uint8_t, 72> data{};
    EXPECT_TRUE(setup(data).isClean());
    EXPECT_TRUE(renderer_.proportional());
    EXPECT_EQ(renderer_.cellBytes(), 10);
    EXPECT_NE(traced_.find("ENDORSE: Loading bitmap font file."), std::string::npos) << traced_;
    EXPECT_NE(traced_.find("ENDORSE: Font loaded successfully."), std::string::npos);
    // The reply holds one 32-bit word per logo after its first 4 bytes. Word 16 starts at 4 + 64 =
    // 68 and so ends exactly at byte 72.
    for (int logo = 0; logo <= 16; ++logo) EXPECT_EQ(load32(data.data() + 4 + 4 * logo), 1u) << "none configured";
}

TEST_F(EndorserServices, AFontThatFailsToLoadIsABadRequest) {
    std::vector<uint8_t> font = loadFile(fs::path(ZQ_RESOURCE_DIR) / "normal_weight.bmp");
    // Byte 2 is the lowest byte of the file size in a BMP header. The header now claims one byte
    // more than the file has, which the loader must notice.
    font[2] = static_cast<uint8_t>(font[2] + 1);  // 205887
    storeFile(root_ / "BIN" / "normal_weight.bmp", font);
    std::array<uint8_t, 72> data{};
    const TcResult r = setup(data);
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.exceptionType, 18);
    EXPECT_EQ(r.secondary, 1);
    EXPECT_NE(traced_.find("ENDORSE: Error loading bitmap font file. File size is invalid: 205887"), std::string::npos)
        << traced_;

    // A font that is not there at all.
    traced_.clear();
    // A configured font wins over the one in "BIN", so this set-up takes the TrueType path and
    // fails there instead.
    std::strcpy(settings_->FONTFILE[0], (root_ / "absent_70s.ttf").c_str());
    EXPECT_EQ(setup(data).result, 2);
    EXPECT_NE(traced_.find("GlyphToBitmap_Initialize error: -3"), std::string::npos) << traced_;
}

TEST_F(EndorserServices, LogosAreConvertedIntoTheManagerFolder) {
    shipFont("normal_weight.bmp");
    storeFile(root_ / "logo.bmp", solidLogo(100, 320));
    // One row more than the 320 a logo must have, to test the limit from just above.
    storeFile(root_ / "tall.bmp", solidLogo(100, 321));
    std::strcpy(settings_->LOGO[0], (root_ / "logo.bmp").c_str());
    settings_->PRINTDENSITYLOGO[0] = 0;
    std::strcpy(settings_->LOGO[3], (root_ / "tall.bmp").c_str());
    std::strcpy(settings_->LOGO[4], (root_ / "absent.bmp").c_str());
    std::strcpy(settings_->PAGELOGO, (root_ / "logo.bmp").c_str());
    settings_->PAGEPRINTDENSITYLOGO = 3;
    std::array<uint8_t, 72> data{};
    EXPECT_TRUE(setup(data).isClean());
    // Word by word: 0 is a converted logo, 1 one that is not configured, 2 one that failed. The
    // tall and the absent logo both give 2, yet the page logo after them is still converted and
    // the set-up as a whole stays clean.
    EXPECT_EQ(load32(data.data() + 4), 0u);
    EXPECT_EQ(load32(data.data() + 4 + 4 * 1), 1u);
    EXPECT_EQ(load32(data.data() + 4 + 4 * 3), 2u);
    EXPECT_EQ(load32(data.data() + 4 + 4 * 4), 2u);
    EXPECT_EQ(load32(data.data() + 4 + 4 * 16), 0u);
    EXPECT_NE(traced_.find("ENDORSE: Logo - One or more of bpp (1) [=1|8], width (100) [<=5696], or height (321) [=320] is invalid."),
              std::string::npos)
        << traced_;

    // Where each document's endorsement looks for them.
    const std::vector<uint8_t> converted = loadFile(root_ / "Quindle" / "bin" / "logo0.bmp1bpp");
    // The header takes 14 + 40 bytes and two palette entries 8, which makes 62. A row of 100 dots
    // needs 13 bytes and is padded to 16, a multiple of 4.
    ASSERT_EQ(converted.size(), 62u + 16 * 320);
    EXPECT_EQ(load32(converted.data() + 10), 62u);
    // The palette has black as entry 0 and white as entry 1, so a cleared bit is a black dot.
    EXPECT_EQ(std::vector<uint8_t>(converted.begin() + 54, converted.begin() + 62),
              (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
    EXPECT_TRUE(fs::exists(root_ / "Quindle" / "bin" / "pagelogo0.bmp1bpp"));
    EXPECT_FALSE(fs::exists(root_ / "bin" / "logo0.bmp1bpp"));
}

TEST_F(EndorserServices, ADocumentsEndorsementIsPackedForThePrinthead) {
    shipFont("normal_weight.bmp");
    std::array<uint8_t, 72> data{};
    ASSERT_TRUE(setup(data).isClean());
    storeFile(root_ / "logo.bmp", solidLogo(64, 320));
    EndorserImage image;
    // The filler value shows below whether anything was written past the end of the transfer.
    std::vector<uint8_t> out(200000, 0xEE);
    ASSERT_TRUE(RenderEndorsement(renderer_, {"HELLO", "", "", ""}, (root_ / "logo.bmp").string(), 3000, 1, image, out));
    const int text = renderer_.glyph('H').advance + renderer_.glyph('E').advance + 2 * renderer_.glyph('L').advance +
                     renderer_.glyph('O').advance;
    // The start cell passed above is not part of the width: only the logo's 64 columns and the
    // glyph advances count.
    EXPECT_EQ(image.width, 64 + text);
    EXPECT_EQ(image.height, 320);
    // Every dot of the solid logo is ink, 64 * 320 = 20480, and the glyphs add their own.
    EXPECT_EQ(image.dots, 64u * 320 + static_cast<uint32_t>(renderer_.glyph('H').inkDots + renderer_.glyph('E').inkDots +
                                                         2 * renderer_.glyph('L').inkDots + renderer_.glyph('O').inkDots));
    const std::vector<uint8_t> packed = PackPrintheadImage(renderer_.bitmap(), static_cast<uint32_t>(image.width));
    // Columns are rounded up to blocks of 32. A width of 64 would give (2 * 80 + 60) * 16 = 3520
    // bytes.
    const std::size_t size = (static_cast<std::size_t>(image.width + 31) / 32 * 80 + 60) * 16;
    ASSERT_EQ(packed.size(), size);
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), out.begin()));
    EXPECT_EQ(out[size], 0xEE);

    // 960 is 60 * 16, the size the formula above gives for width 0, so a single column already
    // exceeds it.
    std::vector<uint8_t> small(960);  // room for no text at all
    EXPECT_FALSE(RenderEndorsement(renderer_, {"HELLO", "", "", ""}, "", 3000, 1, image, small));
}

TEST_F(EndorserServices, PrimeLinesComeFromTheCartridgesSettings) {
    EndorserPrimeSettings s;
    s.maximum = {95, 95, 95, 0};
    // The 30000 ms passed below are 30 s, past the limit of 10 but not that of 60, so the second
    // count, 40, applies.
    s.secondsSinceLastPrime = {10, 60, 0};
    s.primeCharacters = {20, 40, 60};
    const PrimeParameters table = PrimeParametersFrom(s, 5, 30000, 2);
    EXPECT_EQ(table.mode, kPrimeTableMode);
    EXPECT_EQ(table.tableIndex, 2);
    EXPECT_EQ(PrimeParametersFrom(s, 0, 30000, 2).mode, 0);

    // Loaded directly, without the set-up command; the traces still arrive because SetUp installed
    // the hooks.
    ASSERT_TRUE(renderer_.LoadEndorserFont(std::string(ZQ_DEJAVU_DIR) + "/DejaVuSans.ttf", "70s", 1));
    EndorserBitmapInfo info;
    RenderPrimeLines(renderer_, table, info);
    // Each priming character adds 640 dots of ink. The fourth line has a maximum of 0 and stays
    // blank.
    EXPECT_EQ(info.lineInkDots, (std::array<uint32_t, 4>{40u * 640, 40u * 640, 40u * 640, 0}));
    EXPECT_NE(traced_.find("ENDORSE: Endorser Line = 1 primed with 40 jet priming characters"), std::string::npos) << traced_;
}

}  // namespace
}  // namespace kvmgr
