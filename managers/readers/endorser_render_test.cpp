/*
 * Drives the endorsement renderer from font file to finished print bitmap and checks the results
 * by measured widths, ink counts and trace ids. The fixture gives each test a scratch folder and a
 * fresh renderer whose trace hook and print callback fill traces_ and printed_. Most cases follow
 * one path: write a font or logo into the folder, load a font, generate a bitmap, then compare the
 * EndorserBitmapInfo with the glyph cache or with the bitmap itself. The font must be loaded
 * before anything is generated, and both records grow until they are cleared, so tests clear them
 * between steps whose output they tell apart.
 */
#include "managers/readers/endorser_render.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "managers/readers/endorser_bmp.h"

namespace kvmgr {
namespace {

namespace fs = std::filesystem;
namespace tr = endorser_trace;
using Trace = std::tuple<int, uint32_t, uint32_t, uint32_t>;

// Yields an empty vector when the file cannot be opened, so callers that index into the result
// check its size or parse it first.
std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// The stream is a temporary, closed at the end of the statement; the bytes are therefore on file
// before the renderer opens the same path.
void writeBytes(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Stores x least significant byte first, as BMP headers do: 205887 is 0x3243F and becomes 3F 24 03
// 00. The four bytes from at must already exist in v.
void setLe32(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

// A 1-bit logo; ink(x, y) with y = 0 the bottom row.
std::vector<uint8_t> oneBitLogo(int32_t width, int32_t height, auto ink) {
    // ParseBmp leaves info.bits pointing into image, so image must not be resized or reassigned
    // while the pixels are being set.
    std::vector<uint8_t> image = Make1BitBmp(width, height);
    BmpInfo info;
    ParseBmp(image, info);
    // A set bit is white. The fill covers the padding at the end of each row as well, so only dots
    // chosen by ink can count as ink.
    std::fill(info.bits, info.bits + info.pixelDataSize, 0xFF);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            if (ink(x, y)) SetBitmapPixel(info.bits, width, height, info.stride, x, y, false);
    return image;
}

// Holds what a test shares with its renderer: the scratch folder, the recorded traces and the
// printed text. GoogleTest builds a new instance per test, so a font loaded in one test does not
// carry over to the next.
class EndorserRender : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's folder;
        // remove_all then clears what an earlier run with the same id may have left.
        dir_ = fs::path(testing::TempDir()) / ("endorser_render_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Only the event hook is set, so text and buffer traces are dropped and traced() cannot
        // find their ids.
        renderer_.hooks.event = [this](int id, uint32_t a, uint32_t b, uint32_t c) { traces_.emplace_back(id, a, b, c); };
        renderer_.print = [this](std::string_view text) { printed_ += text; };
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string file(const std::string& name, std::span<const uint8_t> bytes) const {
        writeBytes(dir_ / name, bytes);
        return path(name);
    }
    // Copies the one TrueType font under a name of the test's choosing, because the loader reads
    // options from the file name. Overwriting is needed since some tests ask for the same name
    // repeatedly.
    std::string trueType(const std::string& name) const {
        fs::copy_file(fs::path(ZQ_DEJAVU_DIR) / "DejaVuSans.ttf", dir_ / name, fs::copy_options::overwrite_existing);
        return path(name);
    }
    bool traced(int id) const {
        return std::any_of(traces_.begin(), traces_.end(), [id](const Trace& t) { return std::get<0>(t) == id; });
    }
    // Searches from the newest trace back. Without a match it returns a tuple of zeros, which
    // differs from any expected trace because no renderer id is 0.
    Trace lastTrace(int id) const {
        for (auto it = traces_.rbegin(); it != traces_.rend(); ++it)
            if (std::get<0>(*it) == id) return *it;
        return {};
    }
    // Ink dots of bitmap rows [first, last].
    uint32_t inkOfRows(const EndorserBitmapInfo& info, int first, int last) const {
        // Ink is a 0 bit, so each byte is inverted before its set bits are counted: 0xC0 becomes
        // 0x3F, six ink dots. The inversion promotes to int, hence the cast back to uint8_t for
        // std::popcount, which takes unsigned types only. Padding bits are counted too, so the
        // sums also prove that padding stays white.
        uint32_t ink = 0;
        const auto bitmap = renderer_.bitmap();
        for (int r = first; r <= last; ++r)
            for (int32_t i = 0; i < info.bytesPerRow; ++i)
                ink += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(~bitmap[static_cast<std::size_t>(r * info.bytesPerRow + i)])));
        return ink;
    }
    // Loads the proportional bitmap font with neutral options. ASSERT_TRUE needs a function
    // returning void, and on failure it leaves this helper only, not the calling test.
    void loadShippedFont() {
        ASSERT_TRUE(renderer_.LoadEndorserFont(std::string(ZQ_RESOURCE_DIR) + "/normal_weight.bmp", "", 1));
    }

    fs::path dir_;
    EndorserRenderer renderer_;
    std::vector<Trace> traces_;
    std::string printed_;
};

// Lengths are checked before the signature: ten bytes miss the 14-byte file header, and thirty
// pass that but miss the 54 bytes of both headers, although neither file starts with BM. Each
// message must match to the letter, including its newline.
TEST_F(EndorserRender, BmpFileChecksReportShortFilesAndBadSignatures) {
    EndorserBmpHeader header;
    const std::string tenBytes = file("ten.bmp", std::vector<uint8_t>(10, 'B'));
    EXPECT_FALSE(EndorserBMPFile(header, tenBytes, renderer_.print));
    EXPECT_EQ(printed_, "EndorserBMPFile: " + tenBytes + " is not a valid BMP file. Expected at least 14 bytes, but read 10\n");
    printed_.clear();
    const std::string thirty = file("thirty.bmp", std::vector<uint8_t>(30, 'B'));
    EXPECT_FALSE(EndorserBMPFile(header, thirty, renderer_.print));
    EXPECT_EQ(printed_, "EndorserBMPFile: " + thirty + " is not a valid BMP file. Expected at least 54 bytes, but read 30\n");
    printed_.clear();
    std::vector<uint8_t> wrong = Make1BitBmp(8, 8);
    // X is 0x58 and Y is 0x59; read as a little-endian word they give the 5958 of the message.
    wrong[0] = 'X';
    wrong[1] = 'Y';
    const std::string signature = file("signature.bmp", wrong);
    EXPECT_FALSE(EndorserBMPFile(header, signature, renderer_.print));
    EXPECT_EQ(printed_, "EndorserBMPFile: " + signature + " is not a valid BMP file. Expected 0x424D, but read 5958\n");
    EXPECT_FALSE(header.file);

    const std::string good = file("good.bmp", Make1BitBmp(40, 320));
    ASSERT_TRUE(EndorserBMPFile(header, good, renderer_.print));
    EXPECT_EQ(header.width, 40);
    EXPECT_EQ(header.height, 320);
    ASSERT_TRUE(header.file && header.file->IsOpen());
    // The header still holds the open file from the good case, which shows that an empty path
    // releases it as well as returning false.
    EXPECT_FALSE(EndorserBMPFile(header, "", renderer_.print));
    EXPECT_FALSE(header.file) << "no path drops the file";
    EXPECT_FALSE(EndorserBMPFile(header, path("missing.bmp"), renderer_.print));
}

// Without a file, Read and Write report zero bytes and Close reports false, but Seek returns 0,
// its success value. Callers must therefore rely on IsOpen or on the byte count, not on Seek.
TEST_F(EndorserRender, FileObjectWithoutAFileDoesNothing) {
    EndorserFileObject none("");
    EXPECT_FALSE(none.IsOpen());
    uint8_t byte = 0;
    EXPECT_EQ(none.Read(&byte, 1), 0u);
    EXPECT_EQ(none.Write(&byte, 1), 0u);
    EXPECT_EQ(none.Seek(5), 0);
    EXPECT_FALSE(none.Close());
}

TEST_F(EndorserRender, TrueTypeOptionsComeFromTheNameSuffixOrTheOptionText) {
    struct Case {
        std::string file;
        std::string options;
        int weight;
        int points;
        int darkness;
        int pattern;
        int glyphWeight;
    };
    // The first row has both sources, and the suffix's 70 beats the option text's 60. With r,
    // weights 0, 1 and 2 give darkness 4, 3 and 2 while the pattern stays 2; without r the
    // darkness is 0 and the same weights give patterns 4, 2 and 1. The digit before w is one above
    // the stored glyph weight for 1w, while 2w stores 2 and the unusable 7w falls back to 1.
    const Case cases[] = {
        {"DejaVuSans_70s.ttf", "60s", 1, 70, 0, 2, 1},
        {"DejaVuSans_90s.ttf", "", 1, 70, 0, 2, 1},       // out of range: the default
        {"DejaVuSans.ttf", "60s", 1, 60, 0, 2, 1},        // no suffix: the option text
        {"DejaVuSans.ttf", "55sr", 1, 55, 3, 2, 1},       // no hairline
        {"DejaVuSans.ttf", "r", 0, 70, 4, 2, 1},
        {"DejaVuSans.ttf", "r", 2, 70, 2, 2, 1},
        {"DejaVuSans.ttf", "", 0, 70, 0, 4, 1},
        {"DejaVuSans.ttf", "", 2, 70, 0, 1, 1},
        {"DejaVuSans.ttf", "1w", 1, 70, 0, 2, 0},
        {"DejaVuSans.ttf", "2w", 1, 70, 0, 2, 2},
        {"DejaVuSans.ttf", "7w", 1, 70, 0, 2, 1},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the two trace checks below speak of this load and not of an
        // earlier one.
        traces_.clear();
        ASSERT_TRUE(renderer_.LoadEndorserFont(trueType(c.file), c.options, c.weight)) << c.file << " " << c.options;
        const EndorserGlyph& g = renderer_.glyph('A');
        EXPECT_EQ(g.pointSize, c.points) << c.file << " " << c.options;
        EXPECT_EQ(g.darkness, c.darkness) << c.options << " weight " << c.weight;
        EXPECT_EQ(g.pattern, c.pattern) << c.options << " weight " << c.weight;
        EXPECT_EQ(g.weight, c.glyphWeight) << c.options;
        EXPECT_TRUE(renderer_.proportional());
        EXPECT_EQ(renderer_.cellBytes(), 11);
        EXPECT_TRUE(traced(tr::kTrueType));
        EXPECT_TRUE(traced(tr::kFontLoaded));
    }
    // Narrow characters; 127 is the priming cell with its weighted advance.
    ASSERT_TRUE(renderer_.LoadEndorserFont(trueType("DejaVuSans.ttf"), "r", 1));
    // Taken as a plain number before the next load, because glyph() returns a reference into the
    // cache that the load refills.
    const int wide = renderer_.glyph('M').advance;
    EXPECT_EQ(renderer_.glyph(127).advance, 18);
    // The priming cell is a solid block 8 dots wide over the 80 rows of a line, 640 dots; the rest
    // of its advance is white.
    EXPECT_EQ(renderer_.glyph(127).inkDots, 8 * 80);
    ASSERT_TRUE(renderer_.LoadEndorserFont(trueType("DejaVuSans.ttf"), "rn1w", 1));
    EXPECT_LT(renderer_.glyph('M').advance, wide);
    EXPECT_EQ(renderer_.glyph(127).advance, 16);

    traces_.clear();
    // A font that cannot be opened leaves two traces: the engine's error code under
    // kInitializeError, then the general kFontNotLoaded.
    EXPECT_FALSE(renderer_.LoadEndorserFont(path("absent_70s.ttf"), "", 1));
    EXPECT_EQ(lastTrace(tr::kInitializeError), (Trace{tr::kInitializeError, static_cast<uint32_t>(kGlyphFontCannotOpen), 0, 0}));
    EXPECT_TRUE(traced(tr::kFontNotLoaded));
    EXPECT_FALSE(renderer_.LoadEndorserFont("a.ttf", "", 1)) << "five characters or fewer";
}

TEST_F(EndorserRender, BitmapFontsLoadByTheirFileSize) {
    loadShippedFont();
    EXPECT_TRUE(renderer_.proportional());
    EXPECT_EQ(renderer_.cellBytes(), 10);
    const std::vector<uint8_t> shipped = readBytes(fs::path(ZQ_RESOURCE_DIR) / "normal_weight.bmp");
    ASSERT_EQ(shipped.size(), kProportionalFontFileSize);
    // The font file holds four bytes per code from byte 62, the last being the advance. W is code
    // 87, so its entry starts at 62 + 4 * 55 = 282 and the advance is byte 285.
    EXPECT_EQ(renderer_.glyph('W').advance, shipped[62 + 4 * ('W' - 32) + 3]);
    EXPECT_EQ(renderer_.glyph('W').pointSize, -1);
    EXPECT_GT(renderer_.glyph('W').inkDots, 0);
    EXPECT_EQ(renderer_.glyph(' ').inkDots, 0);

    std::vector<uint8_t> bad = shipped;
    // Only the size field in the header changes; the file keeps its real length. The traced 205887
    // shows that the header's figure is the one tested.
    setLe32(bad, 2, kProportionalFontFileSize + 1);
    traces_.clear();
    EXPECT_FALSE(renderer_.LoadEndorserFont(file("bad_size.bmp", bad), "", 1));
    EXPECT_EQ(lastTrace(tr::kBitmapFontSize), (Trace{tr::kBitmapFontSize, 205887, 0, 0}));

    bad = shipped;
    // Byte 34 is the header's image size. The real value is 320 * 640 = 204800, which with the
    // data offset of 1086 makes up the 205886 bytes of the file; 639 bytes per row must be
    // refused.
    setLe32(bad, 34, 320 * 639);
    traces_.clear();
    EXPECT_FALSE(renderer_.LoadEndorserFont(file("bad_rows.bmp", bad), "", 1));
    EXPECT_TRUE(traced(tr::kBitmapFontRow));
    // A refused font must not touch the cache: the checks come before any glyph is replaced, so
    // printing can go on with the font loaded earlier.
    EXPECT_EQ(renderer_.glyph('W').advance, shipped[62 + 4 * ('W' - 32) + 3]) << "the previous font stays";
}

TEST_F(EndorserRender, FixedBitmapFontsTakeSevenBytesOfEachSixtyDotCell) {
    // Each character's cell row r byte j holds (code + r + j); odd cells are
    // stored shifted by half a byte.
    std::vector<uint8_t> font = Make1BitBmp(2400, 640);
    // 2400 dots are 300 bytes per row, already a multiple of four; 640 rows plus 62 header bytes
    // give 192062, the size by which the loader recognises a fixed font.
    ASSERT_EQ(font.size(), kFixedFontFileSize);
    // Depends on code, row and byte, so a glyph taken from the wrong place shows up. The result
    // wraps at 256: code 65, row 41, byte 2 gives 455 + 123 + 2 = 580, stored as 68.
    const auto value = [](int code, int r, int j) { return static_cast<uint8_t>(code * 7 + r * 3 + j); };
    for (int k = 0; k < kEndorserCharCount; ++k) {
        const int code = 32 + k;
        // Characters stand 32 to a band of 80 rows. File rows run bottom-up, so codes 32 to 63 lie
        // in the top band, from row 560, and codes 224 to 255 from row 80; rows 0 to 79 stay
        // unused.
        const int fileRowBase = (7 - k / 32) * 80;
        const int cell = k % 32;
        for (int r = 0; r < 80; ++r) {
            // Two 60-dot cells share 15 bytes, so cells are addressed in pairs. Code 200 is k =
            // 168: band 5, row base 160, cell 8, hence the pair 60 bytes into the row.
            uint8_t* pair = font.data() + 62 + static_cast<std::size_t>(fileRowBase + r) * 300 + static_cast<std::size_t>(cell / 2) * 15;
            for (int j = 0; j < 7; ++j) {
                const uint8_t v = value(code, r, j);
                if (cell % 2 == 0) {
                    pair[j] = v;
                } else {
                    // An odd cell starts at dot 60, the middle of byte 7, so each value is split
                    // over two bytes: 0xAB puts A in the low half of one and B in the high half of
                    // the next. The masks keep the other halves, which hold the previous value's
                    // low half or the end of the even cell.
                    pair[7 + j] = static_cast<uint8_t>((pair[7 + j] & 0xF0) | (v >> 4));
                    pair[8 + j] = static_cast<uint8_t>((pair[8 + j] & 0x0F) | (v << 4));
                }
            }
        }
    }
    ASSERT_TRUE(renderer_.LoadEndorserFont(file("fixed.bmp", font), "", 1));
    EXPECT_FALSE(renderer_.proportional());
    EXPECT_EQ(renderer_.cellBytes(), 7);
    // The sample takes in even and odd cells, the first and last code, and both ends of a band.
    for (int code : {32, 33, 65, 66, 127, 200, 255}) {
        const EndorserGlyph& g = renderer_.glyph(code);
        EXPECT_EQ(g.advance, 60);
        // Glyph rows are 11 bytes apart in the cache whatever the font, although a fixed font
        // fills only seven of them.
        for (int r : {0, 41, 79})
            for (int j = 0; j < 7; ++j) ASSERT_EQ(g.bits[static_cast<std::size_t>(r * 11 + j)], value(code, r, j)) << code << " " << r << " " << j;
    }

    // Fixed mode: 95 characters measure 5700 dots, 0x7F is an ordinary character.
    EndorserBitmapInfo info;
    // Fixed lines are not held to kEndorserMaxDots: 95 * 60 = 5700 exceeds 5696. Rows are padded
    // to whole 32-dot words, so 5700 becomes 5728 dots or 716 bytes.
    renderer_.GenerateEndorserBMP({std::string(95, 'A'), "\x7fu", "", ""}, 0, 6000, false, "", info);
    EXPECT_EQ(info.fittedWidth, 5700);
    EXPECT_EQ(info.bytesPerRow, 5728 / 8);
    // In a proportional font these two characters would be a toggle without width; here they take
    // two 60-dot cells.
    renderer_.GenerateEndorserBMP({"\x7fu", "", "", ""}, 0, 6000, false, "", info);
    EXPECT_EQ(info.fittedWidth, 120);
}

TEST_F(EndorserRender, ProportionalLinesStopAtTheWidestPrintAndTogglesTakeNoRoom) {
    loadShippedFont();
    const int w = renderer_.glyph('W').advance;
    EndorserBitmapInfo info;
    // The print length of 8000 is beyond the dot limit, so only that limit can cut the line. W
    // must be at least 60 dots wide for this to work, as 95 characters of 59 dots would be 5605
    // and fit whole.
    renderer_.GenerateEndorserBMP({std::string(95, 'W'), "", "", ""}, 0, 8000, false, "", info);
    EXPECT_LE(info.fittedWidth, kEndorserMaxDots);
    EXPECT_GT(info.fittedWidth + w, kEndorserMaxDots);
    EXPECT_EQ(info.fittedWidth % w, 0);

    EndorserBitmapInfo plain, toggled;
    renderer_.GenerateEndorserBMP({"AB", "", "", ""}, 0, 8000, false, "", plain);
    renderer_.GenerateEndorserBMP({"A\x7fuB\x7fu", "", "", "\x01"}, 0, 8000, false, "", toggled);
    EXPECT_EQ(toggled.fittedWidth, plain.fittedWidth);
    EXPECT_EQ(toggled.inkDots, plain.inkDots) << "a bitmap font draws no underline";
}

TEST_F(EndorserRender, UnderliningDrawsASolidRowUnderTrueTypeCharacters) {
    ASSERT_TRUE(renderer_.LoadEndorserFont(trueType("DejaVuSans_70s.ttf"), "", 1));
    EndorserBitmapInfo plain, toggled;
    renderer_.GenerateEndorserBMP({"AB", "", "", ""}, 0, 8000, false, "", plain);
    EXPECT_EQ(inkOfRows(plain, 245, 245), 0u) << "below the baseline of A and B";
    // bitmap() is a view of the renderer's own buffer, which the next GenerateEndorserBMP
    // rewrites, so the plain picture has to be copied to be compared later.
    const std::vector<uint8_t> plainBitmap(renderer_.bitmap().begin(), renderer_.bitmap().end());
    // The toggle comes after A, so the underline starts at B and runs to the end of the line
    // without a closing toggle.
    renderer_.GenerateEndorserBMP({"A\x7fuB", "", "", ""}, 0, 8000, false, "", toggled);
    EXPECT_EQ(toggled.fittedWidth, plain.fittedWidth);
    // Row 80 - 70 / 17 - 70 - 1 = 5 of line 1: bitmap row 245, solid under "B".
    const int b = renderer_.glyph('B').advance;
    EXPECT_EQ(inkOfRows(toggled, 245, 245), static_cast<uint32_t>(b));
    // The totals differ by exactly B's advance only because row 245 was blank before; underlining
    // dots that were already ink would not raise the count.
    EXPECT_EQ(toggled.inkDots, plain.inkDots + static_cast<uint32_t>(b));
    EXPECT_EQ(toggled.lineInkDots[0], toggled.inkDots);
    EXPECT_NE(std::vector<uint8_t>(renderer_.bitmap().begin(), renderer_.bitmap().end()), plainBitmap);
}

TEST_F(EndorserRender, LogosTakeWholeWordsOfEveryRowAndCountWithTheirPass) {
    loadShippedFont();
    // A 100-dot logo inked in its bottom 80 rows only.
    const std::string logo = file("logo100.bmp", oneBitLogo(100, 320, [](int, int y) { return y < 80; }));
    EndorserBitmapInfo info;
    renderer_.GenerateEndorserBMP({"", "", "", "A"}, 0, 8000, false, logo, info);
    const int a = renderer_.glyph('A').advance;
    // The logo's 100 dots are padded to 128, 16 bytes per row, and the text is rounded up to whole
    // 32-dot words separately. The fitted width counts the padded logo but the exact text.
    EXPECT_EQ(info.bytesPerRow, 128 / 8 + (a + 31) / 32 * 4);
    EXPECT_EQ(info.fittedWidth, 128 + a);
    // The byte holding dots 96-103 reaches past the logo's 100 dots: left white.
    EXPECT_EQ(info.lineInkDots[0], 96u * 80);
    EXPECT_EQ(info.lineInkDots[1], 0u);
    EXPECT_EQ(info.lineInkDots[2], 0u);
    EXPECT_EQ(info.lineInkDots[3], static_cast<uint32_t>(renderer_.glyph('A').inkDots));
    EXPECT_EQ(info.inkDots, info.lineInkDots[0] + info.lineInkDots[3]);
    EXPECT_EQ(inkOfRows(info, 0, 79), 96u * 80 + info.lineInkDots[3]) << "line 4 and the logo's bottom share rows 0-79";
    EXPECT_EQ(std::get<1>(lastTrace(tr::kLogoCopy)), 16u * 320);
    EXPECT_EQ(lastTrace(tr::kGenerateComplete), (Trace{tr::kGenerateComplete, info.inkDots, 0, 0}));

    // Too little room: the text goes and the logo is cut 32 dots at a time.
    const std::string wide = file("logo1024.bmp", oneBitLogo(1024, 320, [](int x, int) { return x % 2 == 0; }));
    renderer_.GenerateEndorserBMP({"AAA", "B", "C", "D"}, 0, 1000, false, wide, info);
    // 1024 dots exceed the print length of 1000, and one 32-dot step brings the logo to 992, or
    // 124 bytes. Half of those dots are ink, 496 per row, while totalWidth still reports the uncut
    // logo and text.
    EXPECT_EQ(info.fittedWidth, 992);
    EXPECT_EQ(info.bytesPerRow, 124);
    EXPECT_EQ(info.inkDots, 496u * 320);
    EXPECT_EQ(info.totalWidth, 1024 + 3 * a);
    // Kept: nothing fitted away.
    renderer_.GenerateEndorserBMP({"AAA", "", "", ""}, 0, 1000, true, wide, info);
    // With keep set, the result may be wider than the print length passed in; fitting it is then
    // left to the caller.
    EXPECT_EQ(info.fittedWidth, 1024 + 3 * a);
}

TEST_F(EndorserRender, UnusableLogosAreLeftOutAndTheTextStillPrints) {
    loadShippedFont();
    EndorserBitmapInfo textOnly;
    // The same text without a logo is the yardstick: each rejected logo must leave exactly this
    // width and this ink.
    renderer_.GenerateEndorserBMP({"HELLO", "", "", ""}, 0, 8000, false, "", textOnly);

    struct Case {
        std::string name;
        std::vector<uint8_t> image;
        Trace trace;
    };
    std::vector<uint8_t> shortFile = oneBitLogo(64, 320, [](int, int) { return true; });
    // A 64-dot row is 8 bytes, so 800 of the promised 2560 bytes remain. The header passes its
    // checks and the shortage appears only when the rows are copied; the part that was read must
    // not reach the print.
    shortFile.resize(62 + 8 * 100);  // the header still says 320 rows
    const Case cases[] = {
        {"tall.bmp", oneBitLogo(64, 321, [](int, int) { return true; }), {tr::kLogoHeight, 321, 320, 0}},
        {"wide.bmp", oneBitLogo(5697, 320, [](int, int) { return true; }), {tr::kLogoWidth, 5697, 5696, 0}},
        {"short.bmp", shortFile, {tr::kLogoCopy, 8 * 100, 8 * 320, 0}},
    };
    for (const Case& c : cases) {
        traces_.clear();
        EndorserBitmapInfo info;
        renderer_.GenerateEndorserBMP({"HELLO", "", "", ""}, 0, 8000, false, file(c.name, c.image), info);
        const Trace t = lastTrace(std::get<0>(c.trace));
        EXPECT_EQ(std::get<1>(t), std::get<1>(c.trace)) << c.name;
        EXPECT_EQ(std::get<2>(t), std::get<2>(c.trace)) << c.name;
        EXPECT_EQ(info.fittedWidth, textOnly.fittedWidth) << c.name;
        EXPECT_EQ(info.inkDots, textOnly.inkDots) << c.name;
    }
}

TEST_F(EndorserRender, LinesAreShortenedFromTheEndUntilTheyFit) {
    ASSERT_TRUE(renderer_.LoadEndorserFont(std::string(ZQ_RESOURCE_DIR) + "/normal_weight.bmp", "", 1));
    const int w = renderer_.glyph('W').advance;
    EndorserBitmapInfo info;
    // Start cells beyond the print length become the print length's cells.
    renderer_.GenerateEndorserBMP({"WWWW\x7fu", "WW", "", ""}, 2, 2 * w + 120, false, "", info);
    EXPECT_EQ(info.fittedWidth, 2 * w);
    EXPECT_EQ(info.totalWidth, 4 * w);
    // After the start cells are limited, the remainder of 2 * w + 60 divided by 60 is less than
    // one cell, too narrow for a W, so nothing is left of either line.
    renderer_.GenerateEndorserBMP({"WWWW", "WW", "", ""}, 100, 2 * w + 60, false, "", info);
    EXPECT_EQ(info.fittedWidth, 0) << "start cells " << (2 * w + 60) / 60;
}

TEST_F(EndorserRender, ConvertedLogosAreOneBitFilesAtThePresetsDarkness) {
    // An 8-bit grey ramp logo.
    std::vector<uint8_t> grey(54 + 1024 + 200 * 320, 0);
    grey[0] = 'B';
    grey[1] = 'M';
    setLe32(grey, 2, static_cast<uint32_t>(grey.size()));
    setLe32(grey, 10, 54 + 1024);
    setLe32(grey, 14, 40);
    setLe32(grey, 18, 200);
    setLe32(grey, 22, 320);
    grey[26] = 1;
    grey[28] = 8;
    for (int i = 0; i < 256; ++i) std::memset(&grey[54 + 4 * static_cast<std::size_t>(i)], i, 3);
    // A ramp across the row, shifted by up to 49 from row to row. The largest value is 199 + 49 =
    // 248, so no pixel wraps round to black.
    for (std::size_t i = 0; i < 200 * 320; ++i) grey[54 + 1024 + i] = static_cast<uint8_t>((i % 200) + (i / 200) % 50);
    const std::string input = file("logo.bmp", grey);

    // Indexed by preset: 0 keeps level 0, 1 to 5 run against the levels from 5 down to 1, and 6
    // shares level 3 with preset 3.
    const int presetLevel[] = {0, 5, 4, 3, 2, 1, 3};
    for (int preset = 0; preset <= 6; ++preset) {
        traces_.clear();
        const std::string output = path("logo" + std::to_string(preset) + ".bmp1bpp");
        ASSERT_TRUE(renderer_.ConvertEndorserLogo(preset, input, output)) << preset;
        EXPECT_TRUE(traced(tr::kLogoLoaded));
        std::vector<uint8_t> written = readBytes(output);
        BmpInfo info;
        ASSERT_TRUE(ParseBmp(written, info));
        EXPECT_EQ(info.dataOffset, 62u);
        EXPECT_EQ(info.bitsPerPixel, 1);
        // Palette entry 0 is black and entry 1 white, which makes a 0 bit ink, as the renderer
        // expects. These eight bytes are also why the pixels start at 62.
        EXPECT_EQ(std::vector<uint8_t>(written.begin() + 54, written.begin() + 62),
                  (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
        // A fresh copy per preset, so one conversion cannot feed the next. The expected bytes come
        // from ApplyDarknessLevel itself: the test fixes the choice of level and the written file,
        // not the dithering.
        std::vector<uint8_t> expected = grey, storage;
        std::span<const uint8_t> out;
        ASSERT_EQ(ApplyDarknessLevel(expected, presetLevel[preset], storage, out), 0);
        EXPECT_EQ(written, std::vector<uint8_t>(out.begin(), out.end())) << "preset " << preset;
    }

    // The converted logo prints.
    loadShippedFont();
    EndorserBitmapInfo info;
    renderer_.GenerateEndorserBMP({"", "", "", ""}, 0, 8000, false, path("logo0.bmp1bpp"), info);
    // The logo's 200 dots are padded to seven 32-dot words, 224.
    EXPECT_EQ(info.fittedWidth, 224);
    EXPECT_GT(info.inkDots, 0u);
}

TEST_F(EndorserRender, LogoConversionRefusesWhatItCannotUse) {
    const std::string tall = file("tall.bmp", oneBitLogo(200, 321, [](int, int) { return true; }));
    EXPECT_FALSE(renderer_.ConvertEndorserLogo(0, tall, path("out.bmp1bpp")));
    EXPECT_EQ(lastTrace(tr::kLogoInvalid), (Trace{tr::kLogoInvalid, 1, 200, 321}));
    // A refused logo must leave no output file that could later be taken for a converted one.
    EXPECT_FALSE(fs::exists(path("out.bmp1bpp")));

    std::vector<uint8_t> lying = oneBitLogo(200, 320, [](int, int) { return true; });
    // The header claims 1000 bytes more than the file holds, so reading the whole image comes up
    // short.
    setLe32(lying, 2, static_cast<uint32_t>(lying.size() + 1000));
    traces_.clear();
    EXPECT_FALSE(renderer_.ConvertEndorserLogo(0, file("lying.bmp", lying), path("out.bmp1bpp")));
    EXPECT_TRUE(traced(tr::kLogoReadFailed));

    traces_.clear();
    EXPECT_FALSE(renderer_.ConvertEndorserLogo(0, path("missing.bmp"), path("out.bmp1bpp")));
    EXPECT_TRUE(traced(tr::kLogoCannotOpen));
    const std::string good = file("good.bmp", oneBitLogo(200, 320, [](int, int) { return true; }));
    traces_.clear();
    EXPECT_FALSE(renderer_.ConvertEndorserLogo(0, good, path("no/such/folder/out.bmp1bpp")));
    EXPECT_TRUE(traced(tr::kLogoOutputCannotOpen));
    EXPECT_FALSE(renderer_.ConvertEndorserLogo(0, "", path("out.bmp1bpp")));
    EXPECT_FALSE(renderer_.ConvertEndorserLogo(0, good, ""));
    EXPECT_TRUE(renderer_.CheckEndorserLogo(good));
}

TEST_F(EndorserRender, PrimeLinesFollowTheTableOrTheLogarithmicRule) {
    PrimeParameters table;
    table.mode = kPrimeTableMode;
    table.maxPrimeChars = {95, 95, 0, 95};
    // The first limit not yet passed selects the count, and a limit of 0 ends the table and takes
    // what remains: 5 s gives 20, 30 s gives 40, 100 s gives 60.
    table.timeLimitsSeconds = {10, 60, 0};
    table.counts = {20, 40, 60};
    struct Case {
        PrimeParameters p;
        uint32_t elapsedMs;
        std::array<std::size_t, 4> counts;
    };
    PrimeParameters log;
    log.globalMaximum = 60;
    log.maxPrimeChars = {19, 19, 19, 25};
    log.minPrimeChars = {6, 6, 6, 6};
    log.mult = {1.5, 1.5, 1.5, 3.2};
    log.adjustments[3][4] = 2;
    log.tableIndex = 4;
    PrimeParameters noAdjustment = log;
    noAdjustment.tableIndex = 13;
    // An elapsed time of 0 asks for the fullest priming: each line's maximum in table mode, the
    // global maximum otherwise. Twelve hours do the same in the logarithmic rule, and the 60 there
    // overrides the lines' own maxima of 19 and 25.
    const Case cases[] = {
        {table, 30000, {40, 40, 0, 40}},
        {table, 0, {95, 95, 0, 95}},
        {table, 5000, {20, 20, 0, 20}},
        {table, 100000, {60, 60, 0, 60}},  // the first limit of 0
        // 6 + trunc(1.5 ln 600) = 6 + 9; line 4: 6 + trunc(3.2 ln 600) + 2 = 6 + 20 + 2, at most 25.
        {log, 600000, {15, 15, 15, 25}},
        {noAdjustment, 2000, {7, 7, 7, 8}},
        {log, kPrimeOvernightMs, {60, 60, 60, 60}},
        {log, 0, {60, 60, 60, 60}},
    };
    for (const Case& c : cases) {
        PrimeParameters p = c.p;
        p.elapsedMs = c.elapsedMs;
        traces_.clear();
        const auto lines = renderer_.BuildPrimeLines(p);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(lines[i].size(), c.counts[i]) << "line " << i + 1 << " after " << c.elapsedMs << " ms";
            EXPECT_EQ(lines[i].find_first_not_of('\x7f'), std::string::npos);
            // One trace per line is expected, in line order and counted from 1, even for a line
            // left empty.
            EXPECT_EQ(traces_.at(i), (Trace{tr::kPrimed, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(c.counts[i]), 0}));
        }
    }
    PrimeParameters none = log;
    none.globalMaximum = 0;
    none.elapsedMs = 0;
    EXPECT_EQ(renderer_.BuildPrimeLines(none)[0], "");
}

TEST_F(EndorserRender, PrimeLinesPrintAsPrimingCellsWithATrueTypeFont) {
    ASSERT_TRUE(renderer_.LoadEndorserFont(trueType("DejaVuSans_70s.ttf"), "", 1));
    EndorserBitmapInfo info;
    // Here 0x7F is not followed by u, so each one prints a priming cell instead of toggling the
    // underline. The width is that of the longest line, 95 cells of 18 dots, or 1710.
    renderer_.GenerateEndorserBMP({std::string(20, '\x7f'), std::string(95, '\x7f'), "", std::string(3, '\x7f')}, 0, 5700,
                                  true, "", info);
    EXPECT_EQ(info.lineInkDots[0], 20u * 8 * 80);
    EXPECT_EQ(info.lineInkDots[1], 95u * 8 * 80);
    EXPECT_EQ(info.lineInkDots[2], 0u);
    EXPECT_EQ(info.lineInkDots[3], 3u * 8 * 80);
    EXPECT_EQ(info.fittedWidth, 95 * 18);
    // Every row of line 1 starts with 8 ink dots, then white up to the next cell.
    const auto bitmap = renderer_.bitmap();
    EXPECT_EQ(bitmap[static_cast<std::size_t>(300 * info.bytesPerRow)], 0x00);
    EXPECT_EQ(bitmap[static_cast<std::size_t>(300 * info.bytesPerRow + 1)], 0xFF);
    // Byte 2 covers dots 16 to 23: two white dots end the first cell and six ink dots open the
    // second, giving binary 11000000.
    EXPECT_EQ(bitmap[static_cast<std::size_t>(300 * info.bytesPerRow + 2)], 0xC0) << "the second cell starts at dot 18";
}

}  // namespace
}  // namespace kvmgr
