/*
 * Exercises the INI readers end to end: a test writes set-up files into a private folder tree,
 * runs the readers on it and compares the settings record, the results kept in the context, the
 * trace text and sometimes the files written back. The fixture owns the tree, the trace and the
 * record, and its `put` and `readAll` are the usual two steps of a test, in that order. A second
 * `readAll` works on the same record and context, so it also shows that old values are replaced.
 * The INI library keeps a cache that outlives a fixture, so teardown clears it.
 */
#include "managers/shell/config_readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"

namespace kvmgr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A write root in a fresh temporary folder, with the set-up files of the
// application beside it; the manager addresses everything Windows-style.
class ConfigReadersTest : public ::testing::Test {
protected:
    // `mkdtemp` replaces the six X characters in place, hence the modifiable local string. WINDIR
    // is removed from the environment because the endorser's default font is looked up under it; a
    // value inherited from the machine would change `FONTFILE[0]` and `DefaultFontOptions`.
    ConfigReadersTest() {
        std::string pattern = (fs::temp_directory_path() / "zqcfgXXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        context_.writeRoot = root_;
        context_.trace = &trace_;
        trace_.setStopped(false);
        ::unsetenv("WINDIR");
    }
    // The `error_code` overload keeps a failed removal from throwing out of a destructor. Clearing
    // the cache after the files are gone keeps contents read in this test from reaching the next
    // one.
    ~ConfigReadersTest() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
        platform::ini::clearCache();
    }

    // Writes a file under the root; returns its Windows-style path.
    std::string put(const std::string& relative, const std::string& content) {
        // Folder and file names are created exactly as spelled. On a case-sensitive file system
        // "BIN/Device.ini" and "bin/OTHER.FON" therefore land in two different folders, and tests
        // that use both spellings need the readers to find each file in its own.
        fs::path path = fs::path(root_) / relative;
        fs::create_directories(path.parent_path());
        // Binary mode keeps the "\r\n" pairs and odd bytes as given, and truncation lets a test
        // write the same file again with new contents. The stream is a temporary, so it is closed
        // and flushed at the end of this statement, before a reader can open the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        // The loop below turns the root's own slashes too, so a root "/tmp/zqcfgAb12Cd" with
        // "app/image.ini" gives "\tmp\zqcfgAb12Cd\app\image.ini". Paths the readers build from
        // `writeRoot` keep its forward slashes instead, which is why expectations on those are
        // spelled `root_ + "\\bin\\..."`.
        std::string windows = root_ + "\\" + relative;
        for (char& c : windows)
            if (c == '/') c = '\\';
        return windows;
    }
    // Takes the exact spelling on disk, without the readers' case-blind lookup. Binary mode leaves
    // "\r\n" visible to the assertions on written files, and a file that cannot be opened gives an
    // empty string.
    std::string read(const std::string& relative) {
        std::ifstream in(fs::path(root_) / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The readers test these fonts for existence, so the content is arbitrary. A test that expects
    // default readers to stay on has to provide them, because a missing font turns its reader off.
    void putReaderFonts() {
        for (const char* font : kDefaultReaderFonts) put(std::string("bin/") + font, "font");
    }

    // An empty argument stands for a set-up file that the application did not name. The record and
    // the context carry over between calls within one test, while the returned results are fresh
    // each time.
    AppIniResults readAll(const std::string& reader = "", const std::string& endorser = "",
                          const std::string& image = "") {
        return ReadAppIniFiles(context_, settings_, reader.c_str(), endorser.c_str(), image.c_str());
    }
    std::string traceText() {
        StringTraceDumpSink sink;
        trace_.writeRecords(sink);
        return sink.text;
    }

    std::string root_;
    // Declared before `context_`, which borrows its address, so the trace is destroyed after its
    // borrower.
    WCTrace trace_;
    ConfigReaderContext context_;
    // Starts zeroed, so a field that the readers leave alone can be checked against 0, as is done
    // for the snippet table and `presetSequenceStart` when no file exists.
    ApplicationSettings settings_{};
};

TEST_F(ConfigReadersTest, NoFilesGiveEveryDefault) {
    settings_.readers[0].LEFTPOSITION = 99;  // a stale value must not survive
    AppIniResults results = readAll();
    const ApplicationSettings& s = settings_;

    // The 64-bit members take the record's flags and its narrow or signed fields alike without
    // losing a value, so one table can hold them all.
    struct Expect {
        const char* name;
        int64_t actual;
        int64_t expected;
    };
    // The actual values are copied when the table is built, so it must follow `readAll`. Numbered
    // keys start at 1 and their arrays at 0: logo 16 is element 15.
    const Expect table[] = {
        {"methodId", s.methodId, 3},
        {"sorterId", s.sorterId, 0},
        {"RETURNDOCLENGTH", s.RETURNDOCLENGTH, 1},
        {"TRUNCATIONLENGTH", s.TRUNCATIONLENGTH, 0},
        {"FlipRotateMinMicrCodelineLength", s.FlipRotateMinMicrCodelineLength, 11},
        {"OUTPUTTYPE (default -1 becomes 0)", s.OUTPUTTYPE, 0},
        {"imageResolution", s.imageResolution, 240},
        {"PageResolution", s.PageResolution, 240},
        {"PageImageOrientation", s.PageImageOrientation, 1},
        {"PageImageMinHeight", s.PageImageMinHeight, 95},
        {"PageImageMinWidth", s.PageImageMinWidth, 50},
        {"TreatImagerAsDownstreamImager", s.TreatImagerAsDownstreamImager, 1},
        {"front FramingAlgorithm", s.frontCamera.FramingAlgorithm, 1},
        {"front FramingThresholdDifference", s.frontCamera.FramingThresholdDifference, 75},
        {"rear EnableImageDeskew", s.rearCamera.EnableImageDeskew, 1},
        {"rear MinimumDeskewAngle", s.rearCamera.MinimumDeskewAngle, 10},
        {"PRINTDENSITY", s.PRINTDENSITY, 1},
        {"NOPROCESSDOCPOCKET", s.NOPROCESSDOCPOCKET, 1},
        {"ENDREARPOSITION", s.ENDREARPOSITION, 1},
        {"ENDREARFONTNUMBER", s.ENDREARFONTNUMBER, 5},
        {"PRINTDENSITYLOGO16", s.PRINTDENSITYLOGO[15], 3},
        {"PAGEENDREARPOSITION", s.PAGEENDREARPOSITION, 1},
        {"PAGEPRINTDENSITYLOGO", s.PAGEPRINTDENSITYLOGO, 3},
        {"PRESETENDORSEMENT", s.PRESETENDORSEMENT, 0},
        {"presetSequenceStart (not read without preset)", s.presetSequenceStart, 0},
        {"AlternateThreshold", s.AlternateThreshold, 0},
        {"JFIF", s.JFIF, 0},
        {"front image 1", s.images[kFrontImage1].compressionType, 0},
        {"front image 3 (no CAR set-up)", s.images[kFrontImage3].compressionType, 0},
        {"snippet table untouched", s.snippetTable[1].SNIP1X1, 0},
        {"IMAGECOMPLETE_JPEG_WITHOUT_TIFF", results.IMAGECOMPLETE_JPEG_WITHOUT_TIFF, 0},
        {"snippetsEarly", results.snippetsEarly, 0},
        {"carDocType", context_.carDocType, 1},
        {"WritePrivateTiffTags", context_.WritePrivateTiffTags, 1},
        {"reader 1 LEFTPOSITION", s.readers[0].LEFTPOSITION, 0},
    };
    for (const Expect& e : table) EXPECT_EQ(e.actual, e.expected) << e.name;

    EXPECT_STREQ(s.frontCamera.UVGainFactor, "0");
    EXPECT_STREQ(s.rearCamera.UVGainFactorIDCard, "0");
    EXPECT_EQ(s.soundsFolder, root_ + "\\Sounds\\");
    for (const auto& sound : s.sounds) EXPECT_STREQ(sound, "DEFAULT");
    EXPECT_STREQ(s.FONTFILE[0], "");
    EXPECT_STREQ(s.DefaultFontOptions, "");

    // Without their font files in the write root's "bin" folder all three
    // default readers are switched off, each with its trace line.
    const char* fonts[] = {"MICRFONT.FON", "MICROCR.FON", "A4E13B.FON"};
    const std::string trace = traceText();
    // The trace numbers readers from 0, so section [READER1] appears as "the reader 0". A reader
    // that is switched off still keeps its font name and its character count of 96.
    for (int i = 0; i < kReaderCount; ++i) {
        EXPECT_EQ(s.readers[i].type, kReaderOff) << i;
        EXPECT_STREQ(s.readers[i].FONTNAME, fonts[i]);
        EXPECT_EQ(s.readers[i].NUMBEROFCHARS, 96);
        EXPECT_THAT(trace, HasSubstr("RQINIFILE: The reader font file " + root_ + "\\bin\\" + fonts[i] +
                                     " doesn't exist, the reader " + std::to_string(i) + " disabled!!!"));
    }

    ManagerSwitches switches = ReadManagerSwitches(root_);
    EXPECT_EQ(switches.EnableHexwicks, 0);
    EXPECT_EQ(switches.EnableExceptionHandler, 0);
    EXPECT_EQ(switches.EnableRealtimeTrace, 0);
    EXPECT_EQ(ReadDisableImageOnReadyToProcessErrors(root_), 1);

    FittedDevices fitted = ReadFittedDevices(root_);
    EXPECT_EQ(fitted.stackerPockets, 0);
    // With no capabilities file the feeder, a reader and the image module count as fitted: 0x1,
    // 0x4000 and 0x20100 together give 0x24101. A file has to say 0 to take them away.
    EXPECT_EQ(fitted.devicesFitted, kFittedFeeder | kFittedOcrReader | kFittedImageModule);
}

TEST_F(ConfigReadersTest, DefaultReadersStayOnWhenTheirFontsExist) {
    // Spelled differently from the defaults: the "bin" folder and the fonts are found regardless of case.
    put("BIN/micrfont.fon", "f");
    put("BIN/MicrOcr.Fon", "f");
    put("BIN/a4e13b.fon", "f");
    readAll();
    EXPECT_EQ(settings_.readers[0].type, 9);
    EXPECT_EQ(settings_.readers[1].type, 4);
    EXPECT_EQ(settings_.readers[2].type, 6);
    // Only the OCR readers read their font-switching keys.
    EXPECT_EQ(settings_.readers[0].REPORTFONTSWITCHING, 0);
    // Reader 2 has type 4 and takes the key's default of 1 although no set-up file is named;
    // reader 1 has type 9, skips the key and stays at 0.
    EXPECT_EQ(settings_.readers[1].REPORTFONTSWITCHING, 1);
    // The prefix is shared by the reader font and endorser font messages, so this also shows that
    // having no endorser font at all is not reported.
    EXPECT_THAT(traceText(), Not(HasSubstr("RQINIFILE")));
}

TEST_F(ConfigReadersTest, DeviceIniValuesAreClampedPerSide) {
    // Out-of-range values follow two rules: contrast and brightness move to the nearest limit,
    // while a JPEG quality outside 0..100 becomes 0. `HighResJPEGQuality=100` sits on the limit.
    put("BIN/Device.ini",
        "[Front Image Parameters]\r\n"
        "Contrast=150\r\nBrightness=-5\r\nJPEGQuality=101\r\nColorJPEGQuality=-1\r\n"
        "HighResJPEGQuality=100\r\nAlternateThresholdLevel=-12345\r\nUVGainFactor=1234567890123\r\n"
        "EnableSpotVoid=0\r\n"
        "[Rear Image Parameters]\r\n"
        "ColorContrast=101\r\nColorJPEGQuality=70\r\nHighResContrast=-1\r\nEnableWhiteFill=1\r\n"
        "[Image Parameters]\r\nSuppressPrivateTiffTags=1\r\n");
    // The compression type decides which group of tuning keys a descriptor takes: 3 the plain grey
    // values, 8 the `Color` ones, 5 the `HighRes` ones and 2 the bitonal ones. The four sections
    // cover one of each.
    const std::string image = put("app/image.ini",
                                  "[OIMFRONTIMG1]\r\nCOMPRESSIONTYPE=3\r\n"
                                  "[OIMFRONTIMG2]\r\nCOMPRESSIONTYPE=2\r\nTHRESHOLD=12\r\n"
                                  "[OIMREARIMG1]\r\nCOMPRESSIONTYPE=8\r\nJPEGCOMPRESSION=30\r\n"
                                  "[OIMREARIMG2]\r\nCOMPRESSIONTYPE=5\r\n");
    readAll("", "", image);
    const ImageDescriptor* img = settings_.images;

    // Front grey: contrast 150 is used as 100, brightness -5 as 0, quality 101
    // as 0; the stretch defaults off because the side was tuned.
    EXPECT_EQ(img[kFrontImage1].grey.jpegCompression, 8);
    EXPECT_EQ(img[kFrontImage1].grey.jpegQuality, 0);
    EXPECT_EQ(img[kFrontImage1].grey.brightness, 0);
    EXPECT_EQ(img[kFrontImage1].grey.contrast, 100);
    EXPECT_EQ(img[kFrontImage1].grey.grayLevelStretch, 0);
    // Front bitonal: the level text is cut to three characters.
    EXPECT_EQ(img[kFrontImage2].bitonal.threshold, 12);
    EXPECT_EQ(img[kFrontImage2].bitonal.spotVoid, 0);
    // "-12345" is cut as text before it is converted, so "-12" remains and the sign uses up one of
    // the three characters. Clamping the number would give a different result.
    EXPECT_EQ(img[kFrontImage2].bitonal.altThresholdLevel, -12);
    // Rear type 8 takes the colour values; the rear stretch stays on (50/50).
    EXPECT_EQ(img[kRearImage1].grey.jpegCompression, 30);
    EXPECT_EQ(img[kRearImage1].grey.jpegQuality, 70);
    EXPECT_EQ(img[kRearImage1].grey.contrast, 100);
    EXPECT_EQ(img[kRearImage1].grey.brightness, 50);
    // The stretch default depends on the side's plain `Contrast` and `Brightness`, which the rear
    // section does not set. Its `ColorContrast=101`, used as 100 above, does not switch the
    // stretch off.
    EXPECT_EQ(img[kRearImage1].grey.grayLevelStretch, 1);
    // Rear type 5 takes the high-resolution values.
    EXPECT_EQ(img[kRearImage2].grey.jpegCompression, 8);
    EXPECT_EQ(img[kRearImage2].grey.contrast, 0);
    // `HighResBrightness` is absent and gives the neutral 50, independently of the contrast beside
    // it, which was clamped from -1 to 0.
    EXPECT_EQ(img[kRearImage2].grey.brightness, 50);
    EXPECT_EQ(settings_.TreatImagerAsDownstreamImager, 0);

    // The gain factor is kept as text and cut to nine characters, here from thirteen digits.
    EXPECT_STREQ(settings_.frontCamera.UVGainFactor, "123456789");
    // The key says suppress and the context field says write, so 1 in the file becomes false.
    EXPECT_FALSE(context_.WritePrivateTiffTags);
}

TEST_F(ConfigReadersTest, AlternateThresholdListLoadsOrSwitchesItselfOff) {
    put("BIN/Device.ini", "[Rear Image Parameters]\r\nAlternateThresholdEnabled=1\r\nAlternateThresholdLevel=-5\r\n");
    // The list is asked for while a bitonal image is set up: compression type 2 on the rear side
    // is what brings the rear section's alternate threshold keys into play.
    const std::string image = put("app/image.ini", "[OIMREARIMG1]\r\nCOMPRESSIONTYPE=2\r\n");
    std::string loadedFrom;
    int32_t defaultThreshold = 0;
    // The lambda writes to locals of this test by reference. It is replaced by one without
    // captures before the second read.
    context_.loadAltThresholdList = [&](const std::string& path, int32_t level) {
        loadedFrom = path;
        defaultThreshold = level;
        return std::unique_ptr<AltThresholdList>();  // the file gives no documents
    };
    readAll("", "", image);
    EXPECT_EQ(loadedFrom, root_ + "\\bin\\AltTDocs.txt");
    EXPECT_EQ(defaultThreshold, -5) << "the level of the side that asks";
    EXPECT_EQ(context_.altThresholdList, nullptr);
    // `Device.ini` still says enabled, but a null list overrides it, so the record does not
    // promise a list that does not exist.
    EXPECT_EQ(settings_.images[kRearImage1].bitonal.altThresholdEnabled, 0);

    // The base class is enough here, as its `Dump` and `Clear` have empty bodies. The file names
    // and keys are unchanged from the first read, so the loader's result alone makes the
    // difference.
    context_.loadAltThresholdList = [](const std::string&, int32_t) { return std::make_unique<AltThresholdList>(); };
    readAll("", "", image);
    ASSERT_NE(context_.altThresholdList, nullptr);
    EXPECT_EQ(settings_.images[kRearImage1].bitonal.altThresholdEnabled, 1);
    EXPECT_EQ(settings_.images[kRearImage1].bitonal.altThresholdLevel, -5);

    FreeAltThresholdList(context_);
    EXPECT_EQ(context_.altThresholdList, nullptr);
}

TEST_F(ConfigReadersTest, ReaderSetupFileRules) {
    putReaderFonts();
    put("bin/OTHER.FON", "f");
    put("Micrfont.fon", "not in bin");
    const std::string sounds = put("app/sounds.ini", "[SOUNDMAP]\r\nJam=jam.wav\r\nButtonClick=123456789012\r\n");
    // The sound map is reached indirectly: the reader file names it by the Windows-style path that
    // `put` returned. READER1 and READER2 differ in `VERTICALUNITS`, which decides whether top and
    // bottom are doubled.
    const std::string reader = put(
        "app/reader.ini",
        "[GENERAL]\r\nSOUNDMAPPINGFILE=" + sounds + "\r\nRETURNDOCLENGTH=0\r\n"
        "[PAPERHANDLING]\r\nMAXPAGELENGTH=3\r\nRUNAT30DPM=257\r\nREPORTDOUBLEDOCBASEDONLEN=130\r\n"
        "[READER1]\r\nREADERID=2\r\nFONTNAME=other.fon\r\nVERTICALUNITS=1\r\n"
        "TOPPOSITION=30\r\nBOTTOMPOSITION=20\r\nLEFTPOSITION=9\r\nRIGHTPOSITION=4\r\n"
        "[READER2]\r\nSWITCHSTRING1=ABCDEF\r\nSWITCHSTRING1FONT=2\r\nSWITCHPOS8=40\r\nSWITCHPOS8FONT=1\r\n"
        "TOPPOSITION=10\r\nBOTTOMPOSITION=20\r\nLEFTPOSITION=9\r\nRIGHTPOSITION=4\r\n"
        "[READER3]\r\nREADERID=5\r\n"
        "[ExceptionHandling]\r\nEnableExceptionHandler=1\r\n");
    ManagerSwitches switches;
    // The context only borrows this local, so no read may follow once the test body has ended.
    context_.switches = &switches;
    readAll(reader);
    const ApplicationSettings& s = settings_;

    EXPECT_STREQ(s.sounds[kSoundJam], "jam.wav");
    // Sound names are cut to eight characters, here from twelve. Sounds missing from the map, such
    // as the one checked next, keep "DEFAULT".
    EXPECT_STREQ(s.sounds[kSoundButtonClick], "12345678");
    EXPECT_STREQ(s.sounds[kSoundSkewedDoc], "DEFAULT");
    EXPECT_EQ(s.RETURNDOCLENGTH, 0);
    // A page length above the limit of 2 falls back to 0 and is not clamped to 2.
    EXPECT_EQ(s.MAXPAGELENGTH, 0);
    EXPECT_EQ(s.RUNAT30DPM, 1);  // an 8-bit field
    // 257 above wraps to 1 (257 - 256), whereas 130 must survive unchanged; a signed 8-bit field
    // would turn it into -126.
    EXPECT_EQ(s.REPORTDOUBLEDOCBASEDONLEN, 130);

    // Reader 1: vertical units given, so top and bottom stay as they are; left
    // and right are always doubled.
    EXPECT_EQ(s.readers[0].type, 2);
    EXPECT_EQ(s.readers[0].TOPPOSITION, 30);
    EXPECT_EQ(s.readers[0].BOTTOMPOSITION, 20);
    // Given as 9 and 4, doubled to 18 and 8. A valid window has top not smaller than bottom and
    // left not smaller than right, and this one passes both tests.
    EXPECT_EQ(s.readers[0].LEFTPOSITION, 18);
    EXPECT_EQ(s.readers[0].RIGHTPOSITION, 8);
    // Reader 2: top below bottom clears the whole window.
    EXPECT_EQ(s.readers[1].type, 4);
    // A switch string holds three characters, so "ABCDEF" is cut. Its font number comes from a
    // separate key and is unaffected.
    EXPECT_STREQ(s.readers[1].switchStrings[0].text, "ABC");
    EXPECT_EQ(s.readers[1].switchStrings[0].font, 2);
    EXPECT_EQ(s.readers[1].switchPositions[7].position, 40);
    EXPECT_EQ(s.readers[1].switchPositions[7].font, 1);
    // Left 9 and right 4 were in order, yet they go too: one bad pair (top 10, bottom 20) clears
    // both pairs. Doubling the vertical values to 20 and 40 does not change which is smaller.
    EXPECT_EQ(s.readers[1].LEFTPOSITION, 0);
    EXPECT_EQ(s.readers[1].TOPPOSITION, 0);
    // Reader 3: an invalid type has no font file.
    EXPECT_EQ(s.readers[2].type, kReaderOff);

    const std::string trace = traceText();
    EXPECT_THAT(trace, HasSubstr(kTopBelowBottomText));
    EXPECT_THAT(trace, Not(HasSubstr(kLeftBelowRightText)));
    // Index 2 is [READER3]. Its default font does exist in "bin", so it is the invalid type 5 that
    // turns the reader off.
    EXPECT_THAT(trace, HasSubstr("the reader 2 disabled!!!"));
    EXPECT_THAT(trace, Not(HasSubstr("the reader 0 disabled")));
    // The switch started at 0 and was set through the borrowed pointer; it is not part of the
    // settings record.
    EXPECT_EQ(switches.EnableExceptionHandler, 1);
}

TEST_F(ConfigReadersTest, ReaderWindowAndFontEdgeCases) {
    // Each section isolates one rule. READER1 has its vertical pair in order and its horizontal
    // pair reversed, the opposite of the window cleared in the previous test. READER3 uses 2^30
    // and -2^30, the values whose doubling reaches the edge of 32 bits.
    const std::string reader = put("app/reader.ini",
                                   "[READER1]\r\nREADERID=9\r\nFONTNAME=\r\n"
                                   "TOPPOSITION=20\r\nBOTTOMPOSITION=10\r\nLEFTPOSITION=4\r\nRIGHTPOSITION=9\r\n"
                                   "[READER2]\r\nREADERID=4\r\nFONTNAME=\r\n"
                                   "[READER3]\r\nREADERID=12\r\nTOPPOSITION=1073741824\r\n"
                                   "BOTTOMPOSITION=-1073741824\r\n");
    // Only the magnetic fallback font and reader 3's default are provided. If the OCR reader with
    // the empty name took the magnetic fallback too, it would stay on and the check below would
    // fail.
    put("bin/Micrfont.fon", "f");
    put("bin/A4E13B.FON", "f");
    readAll(reader);
    // An empty font name means "Micrfont.fon" for a magnetic reader ...
    EXPECT_EQ(settings_.readers[0].type, 9);
    EXPECT_EQ(settings_.readers[0].TOPPOSITION, 0);  // left below right cleared it
    EXPECT_EQ(settings_.readers[0].BOTTOMPOSITION, 0);
    // ... and nothing for an OCR reader.
    EXPECT_EQ(settings_.readers[1].type, kReaderOff);
    // Type 12 reads nothing but keeps its font check; a huge position wraps instead of overflowing.
    EXPECT_EQ(settings_.readers[2].type, kReaderAcceptedNoRead);
    // Twice 1073741824 is 2^31, which wraps to INT32_MIN, and twice -1073741824 is exactly
    // INT32_MIN. The two end up equal, so the top is not below the bottom and the window is not
    // cleared.
    EXPECT_EQ(settings_.readers[2].TOPPOSITION, INT32_MIN);
    EXPECT_EQ(settings_.readers[2].BOTTOMPOSITION, INT32_MIN);
    EXPECT_THAT(traceText(), HasSubstr(kLeftBelowRightText));
}

TEST_F(ConfigReadersTest, ImageGeneralSection) {
    struct Case {
        const char* general;
        int32_t resolution;
        int32_t pageResolution;
    };
    // `200DPI` is a selector and not a resolution: 1 gives 200, 2 gives 240, 3 gives 300, and a
    // missing key gives 240. A page resolution of 250 is not accepted and follows the image
    // resolution, as a missing one does, while 300 is accepted beside an image resolution of 240.
    const Case cases[] = {
        {"200DPI=3\r\nPageResolution=250\r\n", 300, 300},
        {"200DPI=1\r\n", 200, 200},
        {"200DPI=2\r\nPageResolution=300\r\n", 240, 300},
        {"PageResolution=250\r\n", 240, 240},
    };
    // The rounds overwrite one file and reuse one record, so a later case would also fail if the
    // previous file contents or resolution lingered.
    for (const Case& c : cases) {
        const std::string image = put("app/image.ini", std::string("[GENERAL]\r\n") + c.general);
        readAll("", "", image);
        EXPECT_EQ(settings_.imageResolution, c.resolution) << c.general;
        EXPECT_EQ(settings_.PageResolution, c.pageResolution) << c.general;
    }

    const std::string image = put("app/image.ini",
                                  "[GENERAL]\r\nOUTPUTTYPE=-5\r\nPageImageOrientation=5\r\n"
                                  "AlternateThreshold=2\r\nJFIF=1\r\nRUNFILENAME=Images\r\n"
                                  "IMAGECOMPLETE_JPEG_WITHOUT_TIFF=1\r\n"
                                  "[OIMG]\r\nSNIPPETSEARLY=0\r\n[OIM]\r\nSNIPPETSEARLY=1\r\n");
    AppIniResults results = readAll("", "", image);
    EXPECT_EQ(settings_.OUTPUTTYPE, 0);
    EXPECT_EQ(settings_.PageImageOrientation, 1);
    // 2 does not count as on, unlike a plain non-zero test. The invalid orientation 5 checked
    // above likewise falls back to its default of 1.
    EXPECT_FALSE(settings_.AlternateThreshold);
    EXPECT_TRUE(settings_.JFIF);
    EXPECT_STREQ(settings_.RUNFILENAME, "Images");
    EXPECT_EQ(results.IMAGECOMPLETE_JPEG_WITHOUT_TIFF, 1);
    // The 0 in [OIMG] does not end the search: the 1 in [OIM] is taken. A present but zero key is
    // therefore treated like a missing one.
    EXPECT_EQ(results.snippetsEarly, 1);
}

TEST_F(ConfigReadersTest, ColourRenditionsAndSectionChoice) {
    struct Case {
        const char* name;
        const char* file;
        int32_t types[kImageDescriptorCount];
        int32_t downstream;
        int32_t redFilter;
    };
    // The `types` columns follow the record's descriptor order. In the first case the colour
    // section's type 7 lands in descriptor 0, and neither the grey section nor the plain UV
    // section is used. In the second, type 4 in front image 1 also sets the red filter to 2, and
    // the plain front colour section is ignored because an upstream colour section exists.
    const Case cases[] = {
        {"upstream colour grey 7 skips every grey section",
         "[OIMFRONTCOLORIMAGE]\r\nCOMPRESSIONTYPE=7\r\n[OIMFRONTIMG2]\r\nCOMPRESSIONTYPE=3\r\n"
         "[FRONTUVIMAGE]\r\nCOMPRESSIONTYPE=20\r\n",
         {7, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"bitmaps stay in their slots; OIM front 2 of type 20 is off",
         "[OIMFRONTUVIMAGE]\r\nCOMPRESSIONTYPE=20\r\n[OIMREARCOLORIMAGE]\r\nCOMPRESSIONTYPE=20\r\n"
         "[FRONTCOLORIMAGE]\r\nCOMPRESSIONTYPE=20\r\n"
         "[OIMFRONTIMG1]\r\nCOMPRESSIONTYPE=4\r\n[OIMFRONTIMG2]\r\nCOMPRESSIONTYPE=20\r\n",
         {4, 0, 0, 0, 0, 0, 20, 20}, 0, 2},
        {"no upstream colour: the plain colour sections are read",
         "[FRONTCOLORIMAGE]\r\nCOMPRESSIONTYPE=20\r\n[REARCOLORIMAGE]\r\nCOMPRESSIONTYPE=7\r\n",
         {0, 0, 0, 7, 0, 20, 0, 0}, 0, 0},
        {"no upstream image: the downstream sections are read",
         "[FRONTIMG1]\r\nCOMPRESSIONTYPE=2\r\n[FRONTIMG2]\r\nCOMPRESSIONTYPE=20\r\n"
         "[REARIMG2]\r\nCOMPRESSIONTYPE=3\r\n",
         {2, 0, 0, 0, 3, 0, 0, 0}, 1, 0},
    };
    // The record is not reset between rounds, so unused descriptors must be written back to 0:
    // descriptor 0 holds 7 after the first case, 4 after the second and has to read 0 after the
    // third.
    for (const Case& c : cases) {
        const std::string image = put("app/image.ini", c.file);
        readAll("", "", image);
        for (int i = 0; i < kImageDescriptorCount; ++i)
            EXPECT_EQ(settings_.images[i].compressionType, c.types[i]) << c.name << ", descriptor " << i;
        EXPECT_EQ(settings_.TreatImagerAsDownstreamImager, c.downstream) << c.name;
        EXPECT_EQ(settings_.REDFILTER, c.redFilter) << c.name;
    }
}

TEST_F(ConfigReadersTest, CarSetupFillsTheSnippetAndWritesMissingDefaults) {
    put("BIN/Device.ini",
        "[Front Image Parameters]\r\nHighResJPEGQuality=60\r\nHighResBrightness=40\r\nHighResContrast=30\r\n");
    // `CARPARAMFILENAME` is left out on purpose, so that the reader has to choose the default
    // snippet file and record its name here.
    const std::string image = put("app/image.ini",
                                  "[OIMFRONTIMG3]\r\nCOMPRESSIONTYPE=5\r\nJPEGCOMPRESSION=25\r\n"
                                  "[CAR]\r\nOIMDOCTYPE=1\r\n");
    // Only document type 7 is present, with two of its four corners. The type in use is 1, so its
    // defaults have to be added to a file that already has other content.
    put("bin/DefaultSnippet.ini", "[DOCTYPE007]\r\nSNIP1X1=5\r\nSNIP1Y2=-2\r\n");
    readAll("", "", image);

    const ImageDescriptor& snip = settings_.images[kFrontImage3];
    EXPECT_EQ(snip.compressionType, 5);
    EXPECT_EQ(snip.snippet.jpegCompression, 25);
    // The corners are the defaults {27, 28, 0, 10}, in the order X1, Y1, X2, Y2. They come from
    // document type 1; the values in [DOCTYPE007] must not leak in.
    EXPECT_EQ(snip.snippet.SNIP1X1, 27);
    EXPECT_EQ(snip.snippet.SNIP1Y1, 28);
    EXPECT_EQ(snip.snippet.SNIP1X2, 0);
    EXPECT_EQ(snip.snippet.SNIP1Y2, 10);
    EXPECT_EQ(snip.highResJpegQuality, 60);
    EXPECT_EQ(snip.highResBrightness, 40);
    EXPECT_EQ(snip.highResContrast, 30);
    EXPECT_EQ(context_.carDocType, 1);

    // The snippet file is named in the image set-up file, gets its ICR folder
    // and the defaults of the document type it lacked.
    EXPECT_EQ(platform::ini::getString("CAR", "CARPARAMFILENAME", "", image), root_ + "\\bin\\DefaultSnippet.ini");
    // Read straight from disk after `readAll`, so the additions must have been written out by the
    // time it returns.
    const std::string snippetFile = read("bin/DefaultSnippet.ini");
    EXPECT_THAT(snippetFile, HasSubstr("ICR=APP_Pers"));
    EXPECT_THAT(snippetFile, HasSubstr("[DOCTYPE001]\r\nSNIP1X1=27\r\nSNIP1Y1=28\r\nSNIP1X2=0\r\nSNIP1Y2=10"));
    // The table reads every document type without writing.
    EXPECT_EQ(settings_.snippetTable[7].SNIP1X1, 5);
    // Negative corners are kept as read and are not clamped to 0.
    EXPECT_EQ(settings_.snippetTable[7].SNIP1Y2, -2);
    EXPECT_EQ(settings_.snippetTable[499].SNIP1Y1, 28);
    // Type 499 was filled with defaults in the table just above, yet its section is absent. Only
    // the document type in use has its missing keys written; otherwise one read would add hundreds
    // of sections to the file.
    EXPECT_THAT(snippetFile, Not(HasSubstr("DOCTYPE499")));
}

TEST_F(ConfigReadersTest, CarSetupUsesTheNamedFileAndFallsBackWhenItCannotBeWritten) {
    // This file is complete: it has an ICR folder and all four corners of type 3, so the reader
    // has nothing to fill in.
    const std::string named = put("app/snip.ini", "[ICRDIR]\r\nICR=Mine\r\n[DOCTYPE003]\r\nSNIP1X1=1\r\n"
                                                  "SNIP1Y1=2\r\nSNIP1X2=3\r\nSNIP1Y2=4\r\n");
    // The CAR image is requested through a downstream section here, with type 97 in front image 1.
    // The snippet still ends up in descriptor `kFrontImage3`, as it does for an upstream request.
    std::string image = put("app/image.ini", "[FRONTIMG1]\r\nCOMPRESSIONTYPE=97\r\n[CAR]\r\nOIMDOCTYPE=3\r\n"
                                             "CARPARAMFILENAME=" + named + "\r\n");
    readAll("", "", image);
    EXPECT_EQ(settings_.TreatImagerAsDownstreamImager, 1);
    EXPECT_EQ(settings_.images[kFrontImage3].snippet.SNIP1X2, 3);
    EXPECT_EQ(settings_.snippetTable[3].SNIP1Y2, 4);
    // An ICR folder that is already set wins over the default "APP_Pers".
    EXPECT_THAT(read("app/snip.ini"), HasSubstr("ICR=Mine"));

    // A snippet file in a folder that does not exist cannot take its ICR
    // folder: the default snippet file stands in for it.
    put("bin/AltTDocs.txt", "");
    // The empty file written above creates the "bin" folder, without which the default snippet
    // file could not be created either. The folder "missing" is never made, so the named file
    // cannot be written.
    image = put("app/image.ini", "[OIMFRONTIMG3]\r\nCOMPRESSIONTYPE=16\r\n[CAR]\r\nOIMDOCTYPE=0\r\n"
                                 "CARPARAMFILENAME=" + root_ + "\\missing\\snip.ini\r\n");
    readAll("", "", image);
    EXPECT_THAT(read("bin/DefaultSnippet.ini"), HasSubstr("ICR=APP_Pers"));
    EXPECT_EQ(settings_.images[kFrontImage3].snippet.SNIP1X1, 0);  // document type 0: no corners
    // The table still holds the default corners for document type 0, although the descriptor takes
    // none for that type. The two must not be derived from each other.
    EXPECT_EQ(settings_.snippetTable[0].SNIP1X1, 27);
}

TEST_F(ConfigReadersTest, EndorserSetupFileRules) {
    // Both keys matter to the sequence number: the start value comes from the manager's own file
    // because the application does not control it, and the increment is read here.
    put("BIN/Device.ini",
        "[Endorser Parameters]\r\nPresetEndorserSequenceNumberStartNotControlledByApp=1\r\n"
        "EndRearSequenceNumberIncrement=5\r\n[Franker]\r\nPresetFrank=1\r\n");
    // The start number lives in its own file under the runtime root "Quindle", apart from
    // `Device.ini`.
    put("Quindle/bin/SeqNum.ini", "[Preset Endorser Parameters]\r\nEndRearSequenceNumberStart=1000\r\n");
    const std::string longLine(100, 'x');
    // PRINTDENSITY=3 is above the limit of 2 and NOPROCESSDOCPOCKET=0 is below the first pocket;
    // both are expected to give 1. FONTFILE keys start at 9, so FONTFILE9 is element 0 and
    // FONTFILE16 is element 7.
    const std::string endorser = put("app/endorser.ini",
                                     "[MJEREAR]\r\nPRINTDENSITY=3\r\nNOPROCESSDOCPOCKET=0\r\nPRESETENDORSEMENT=1\r\n"
                                     "ENDREARLINE1=" + longLine + "\r\nENDREARLINE4=%nnnn\r\n"
                                     "FONTFILE9=" + root_ + "\\nowhere.ttf\r\nFONTFILE16=f16.ttf\r\n"
                                     "LOGO16=logo.bmp\r\nPRINTDENSITYLOGO1=1\r\n"
                                     "PAGEPRESETENDORSEMENT=1\r\nPAGEENDREARLINE2=page\r\nPAGELOGO=p.bmp\r\n");
    readAll("", endorser);
    const ApplicationSettings& s = settings_;
    EXPECT_EQ(s.PRINTDENSITY, 1);
    EXPECT_EQ(s.NOPROCESSDOCPOCKET, 1);
    EXPECT_EQ(s.PresetEndorserSequenceNumberStartNotControlledByApp, 1);
    EXPECT_EQ(s.presetSequenceIncrement, 5);
    EXPECT_EQ(s.presetSequenceStart, 1000);
    EXPECT_EQ(s.PresetFrank, 1);
    // A line keeps at most 94 characters, so six of the hundred are dropped. The comparison with a
    // full string also proves that the text is terminated right after them.
    EXPECT_EQ(std::string(s.ENDREARLINE[0]), std::string(94, 'x'));
    EXPECT_STREQ(s.ENDREARLINE[3], "%nnnn");
    // No such file is created by this test and the name is kept all the same, unlike FONTFILE9,
    // whose missing file empties element 0.
    EXPECT_STREQ(s.FONTFILE[7], "f16.ttf");
    EXPECT_STREQ(s.LOGO[15], "logo.bmp");
    EXPECT_EQ(s.PRINTDENSITYLOGO[0], 1);
    EXPECT_EQ(s.PAGEPRESETENDORSEMENT, 1);
    EXPECT_STREQ(s.PAGEENDREARLINE[1], "page");
    EXPECT_STREQ(s.PAGELOGO, "p.bmp");
    // A named font that does not exist is dropped; without WINDIR there is no default.
    EXPECT_STREQ(s.FONTFILE[0], "");
    EXPECT_THAT(traceText(), HasSubstr("RQINIFILE: The font file " + root_ +
                                       "\\nowhere.ttf in endorser.ini doesn't exist!!! Use default font"));
}

TEST_F(ConfigReadersTest, EndorserDefaultFont) {
    const std::string windows = root_ + "\\Windows";
    ::setenv("WINDIR", windows.c_str(), 1);
    struct Case {
        const char* name;
        std::string deviceIni;
        bool arialExists;
        std::string font;
        const char* options;
    };
    // Placed outside the "Windows" folder, which the loop deletes in each round.
    const std::string named = put("fonts/own.ttf", "f");
    // The options follow the font: "65s" appears only when a default font was found, and both stay
    // empty when it is missing or "0" asks for none. In the third case Arial exists, so the empty
    // result comes from the "0" alone.
    const Case cases[] = {
        {"WINDIR's arial", "", true, windows + "\\fonts\\arial.ttf", "65s"},
        {"WINDIR's arial missing", "", false, "", ""},
        {"\"0\" asks for no font", "[Endorser Parameters]\r\nDefaultFont=0\r\n", true, "", ""},
        {"configured font with options",
         "[Endorser Parameters]\r\nDefaultFont=" + named + "\r\nDefaultFontOptions=40b\r\n", true, named, "40b"},
    };
    for (const Case& c : cases) {
        // Written in every round, even when empty, so that the font chosen in an earlier case does
        // not remain in force.
        put("BIN/Device.ini", c.deviceIni);
        std::error_code ec;
        fs::remove_all(fs::path(root_) / "Windows", ec);
        // Spelled "Fonts/Arial.ttf" on disk but expected as "\fonts\arial.ttf": the file is found
        // regardless of case, and the record keeps the path as it was built.
        if (c.arialExists) put("Windows/Fonts/Arial.ttf", "f");
        readAll();
        EXPECT_EQ(std::string(settings_.FONTFILE[0]), c.font) << c.name;
        EXPECT_STREQ(settings_.DefaultFontOptions, c.options) << c.name;
    }
    ::unsetenv("WINDIR");
}

TEST_F(ConfigReadersTest, FittedDevices) {
    struct Case {
        const char* actual;
        uint32_t bits;
        uint16_t pockets;
    };
    // The second case clears `ICMFitted` alone and still has the image module, so both image keys
    // must be 0 to remove it, as in the other two cases. In the first, `ReaderFitted=0` overrides
    // the reader IDs. In the third, an `ImgBuildLevel` of 44 sets just one bit; the number itself
    // is not stored.
    const Case cases[] = {
        {"ReaderFitted=0\r\nReader1ID=1\r\nReader2ID=4\r\nICMFitted=0\r\nUpstreamImageFitted=0\r\n"
         "FeederFitted=0\r\n",
         0, 0},
        {"Reader1ID=2\r\nReader2ID=1\r\nReader3ID=1\r\nICMFitted=0\r\nFeederFitted=0\r\nStackerPockets=3\r\n",
         kFittedMicrReader1 | kFittedMicrReader2 | kFittedImageModule, 3},
        {"Reader1ID=7\r\nICMFitted=0\r\nUpstreamImageFitted=0\r\nPrinterFitted=1\r\nImgBuildLevel=44\r\n"
         "ManualDropFitted=1\r\nEncoderFitted=1\r\nEndorserFitted=1\r\nFrontStampFitted=1\r\n"
         "RearStampFitted=1\r\nCLIFitted=1\r\nZezizFilmerFitted=1\r\nHSEMFitted=1\r\nCARFitted=1\r\n"
         "SecondaryFeederFitted=1\r\n",
         kFittedFeeder | kFittedManualDrop | kFittedEncoder | kFittedRearStamp | kFittedFrontStamp |
             kFittedEndorser | kFittedFilmer | kFittedCar | kFittedHsem | kFittedCli | kFittedPrinter |
             kFittedSecondaryFeeder | kFittedOcrReader | kFittedImgBuildLevel,
         0},
    };
    for (const Case& c : cases) {
        put("Quindle/HVE/QuindleCfg.ini", std::string("[ACTUAL]\r\n") + c.actual);
        FittedDevices fitted = ReadFittedDevices(root_);
        EXPECT_EQ(fitted.devicesFitted, c.bits) << c.actual;
        EXPECT_EQ(fitted.stackerPockets, c.pockets) << c.actual;
    }
}

TEST_F(ConfigReadersTest, ManagerSwitches) {
    put("Config/QuindleManager.ini",
        "[General]\r\nEnableRealtimeTrace=2\r\n[ExceptionHandling]\r\nEnableExceptionHandler=1\r\n"
        "[HexwicksHandling]\r\nEnableHexwicks=1\r\n");
    // The default is 1, so 0 is the value that proves the key was read.
    put("BIN/Device.ini", "[Image Parameters]\r\nDisableImageOnReadyToProcessErrors=0\r\n");
    ManagerSwitches switches = ReadManagerSwitches(root_);
    EXPECT_EQ(switches.EnableHexwicks, 1);
    EXPECT_EQ(switches.EnableExceptionHandler, 1);
    // The 2 is returned as read and not reduced to 1; deciding what counts as on is left to the
    // user of the struct.
    EXPECT_EQ(switches.EnableRealtimeTrace, 2);
    EXPECT_EQ(ReadDisableImageOnReadyToProcessErrors(root_), 0);
}

TEST_F(ConfigReadersTest, BrokenFilesReadAsDefaults) {
    // The explicit length is needed because the first byte is a NUL, at which a plain conversion
    // from the literal would stop and give an empty string. Forty bytes end just before the last
    // line feed, so the final line is also unterminated.
    const std::string garbage("\0\x01[[[\r\n=====\r\n[READER1\r\nREADERID\r\n\xff\xfe]]=7\n", 40);
    const std::string reader = put("app/reader.ini", garbage);
    // Each value breaks number parsing in its own way: letters, two signs and too many digits.
    // "+-3" must not be taken as 3, which would select a resolution of 300.
    const std::string image = put("app/image.ini", "[GENERAL]\r\nOUTPUTTYPE=abc\r\n200DPI=+-3\r\n"
                                                   "PageImageMinHeight=99999999999999\r\n");
    put("BIN/Device.ini", garbage);
    // The endorser path continues below a regular file, so it cannot be opened; its section then
    // gives defaults such as the print density of 1.
    readAll(reader, image + "\\not-a-folder", image);
    EXPECT_EQ(settings_.readers[0].NUMBEROFCHARS, 96);
    EXPECT_EQ(settings_.OUTPUTTYPE, 0);
    EXPECT_EQ(settings_.imageResolution, 240);
    EXPECT_EQ(settings_.frontCamera.FramingThresholdDifference, 75);
    EXPECT_EQ(settings_.PRINTDENSITY, 1);

    // A folder in place of a set-up file is no file at all.
    readAll(root_, root_, root_);
    EXPECT_EQ(settings_.RETURNDOCLENGTH, 1);
}

TEST_F(ConfigReadersTest, ReadingAgainPicksUpAChangedFile) {
    putReaderFonts();
    const std::string reader = put("app/reader.ini", "[READER1]\r\nNUMBEROFCHARS=60\r\n");
    put("BIN/Device.ini", "[Front Image Parameters]\r\nFramingAlgorithm=2\r\n");
    // This first read fills the INI library's cache, which the second one has to see through.
    readAll(reader);
    EXPECT_EQ(settings_.readers[0].NUMBEROFCHARS, 60);
    EXPECT_EQ(settings_.frontCamera.FramingAlgorithm, 2);

    // Same sizes, written behind the library's back at once: the cache must
    // still notice.
    put("app/reader.ini", "[READER1]\r\nNUMBEROFCHARS=70\r\n");
    put("BIN/Device.ini", "[Front Image Parameters]\r\nFramingAlgorithm=3\r\n");
    readAll(reader);
    // 60 and 70, like 2 and 3 in `Device.ini`, take the same number of bytes, so a cache that
    // compared file sizes alone would return the old values.
    EXPECT_EQ(settings_.readers[0].NUMBEROFCHARS, 70);
    EXPECT_EQ(settings_.frontCamera.FramingAlgorithm, 3);

    // A file that disappears gives the defaults again.
    fs::remove(fs::path(root_) / "app/reader.ini");
    readAll(reader);
    // A cached copy must not outlive its file: the count goes back to the default 96 and does not
    // stay at 70.
    EXPECT_EQ(settings_.readers[0].NUMBEROFCHARS, 96);
}

}  // namespace
}  // namespace kvmgr
