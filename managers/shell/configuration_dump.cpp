/*
 * Renders configuration as lines of text for a TraceDumpSink, through two independent entry
 * points. One prints an already loaded ApplicationSettings beside literal defaults, then decodes a
 * raw MethodReadyToProcess record when enough bytes were supplied. The other reads a handful of
 * values from the settings store itself and prints them under aligned labels. Both send their
 * output through one formatting helper, which bounds the length and adds the line ending, and
 * fixed-size character fields are cut to their bounds first. The helpers keep no state between
 * calls, so the order of the output is simply the order of the calls.
 */
#include "managers/shell/configuration_dump.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "interface/link/link_records.h"
#include "managers/shell/application_settings.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/settings_store.h"

namespace kvmgr {

namespace {

constexpr const char* kStorageKey = "SOFTWARE\\MIREVALE\\Quindle";
// Column at which values start in the storage report. The other labels there are literals padded
// by hand to the same 17 characters, for example "DRIVE LETTER" (12) plus 5 blanks, so a change
// here means repadding them too.
constexpr std::size_t kPasswordLabelWidth = 17;
// Includes the terminating zero, so one output line carries at most 599 characters before its line
// ending.
constexpr std::size_t kLineBytes = 600;

// The attribute lets the compiler check the arguments against the format string: parameter 2 is
// the format, and the checked arguments start at parameter 3. It sits on a separate declaration
// because GCC does not accept it in this position on a definition.
void line(TraceDumpSink& sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
void line(TraceDumpSink& sink, const char* format, ...) {
    char text[kLineBytes];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts text that does not fit and still terminates it, so an overlong value loses
    // its tail rather than overrunning the buffer. The line ending is written separately below and
    // therefore survives the cut.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink.write(text);
    sink.write("\r\n");
}

// Copies up to the first zero byte, or the whole field when it has none, so a completely filled
// field needs no terminator. Callers pass sizeof of the member, which gives the right bound only
// while that member is an array; for a pointer it would be the pointer's own size.
std::string bounded(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

// Prints the record field by field in a fixed order. Text members go through bounded() because a
// full one may lack a terminator, and the flag words are cast to unsigned to match the %x format.
void readyProperties(TraceDumpSink& sink, const zqlink::MethodReadyToProcess& r) {
    line(sink, "[i Properties]");
    line(sink, "iEndFontSetUp=%s", bounded(r.endFontSetup, sizeof r.endFontSetup).c_str());
    line(sink, "iEndorserLines=0x%x", static_cast<unsigned>(r.endorserLines));
    line(sink, "iEndRearSequenceNumberStart=0x%x", static_cast<unsigned>(r.endRearSequenceNumberStart));
    line(sink, "iEndRearSequenceNumberIncrement=0x%x", static_cast<unsigned>(r.endRearSequenceNumberIncrement));
    line(sink, "iImageStoragePath=%s", bounded(r.imageStoragePath, sizeof r.imageStoragePath).c_str());
    // Annotation text prints as text; binary annotation bytes as their values.
    const auto* annotate = reinterpret_cast<const char*>(r.imgAnnotate);
    // If no zero byte is found, strnlen returns the full size, and the next test then treats the
    // field as binary whatever its characters are.
    const std::size_t length = ::strnlen(annotate, sizeof r.imgAnnotate);
    bool printable = length < sizeof r.imgAnnotate;
    // Only the bytes before the first zero are tested, against the ASCII range 0x20 to 0x7E. The
    // bytes 0x41 0x42 0x00 print as "AB", while 0x41 0x80 0x00 switches to the value list. With a
    // zero in first place the loop does not run, and the field prints as empty text.
    for (std::size_t i = 0; i < length; ++i) printable &= r.imgAnnotate[i] >= 0x20 && r.imgAnnotate[i] < 0x7F;
    if (printable) {
        line(sink, "iImgAnnotate=%s", bounded(annotate, sizeof r.imgAnnotate).c_str());
    } else {
        std::string text = "iImgAnnotateSA=";
        char piece[16];
        // Covers the whole field, including zeros and whatever follows them, since a zero does not
        // end binary data. The first value has no separator, giving for example "0x41 ,0x80 ,0x0".
        for (std::size_t i = 0; i < sizeof r.imgAnnotate; ++i) {
            std::snprintf(piece, sizeof piece, i == 0 ? "0x%x" : " ,0x%x", r.imgAnnotate[i]);
            text += piece;
        }
        line(sink, "%s", text.c_str());
    }
    line(sink, "iImgCarSetupFilePath=%s", bounded(r.imgCarSetupFilePath, sizeof r.imgCarSetupFilePath).c_str());
    line(sink, "iImgImageDirectory=%s", bounded(r.imgImageDirectory, sizeof r.imgImageDirectory).c_str());
    line(sink, "iMandatoryDevices=0x%x", static_cast<unsigned>(r.mandatoryDevices));
    line(sink, "iOptions=0x%x", static_cast<unsigned>(r.options));
    line(sink, "// Bits 1 and 0 control Double Document detection.");
    line(sink, "// 0 = Use Reader.ini setting. 1 = EnableDoubleDocument. 2 = DisableDoubleDocument.");
    line(sink, "// Bit 2 controls Next Doc Endorsement mode.");
    // Only the low two bits choose the message, so the values 0 and 3 both land in the default
    // branch. With options 0x6 the low bits are 2, which prints Disabled, and bit 2 is set, which
    // makes the endorse mode line below read TRUE.
    switch (r.options & 0x3) {
    case 1: line(sink, "//   DoubleDocument Enabled"); break;
    case 2: line(sink, "//   DoubleDocument Disabled"); break;
    default: line(sink, "//   DoubleDocument controlled by Reader INI file"); break;
    }
    line(sink, "//   NextDoc Endorse Mode = %s", (r.options & 0x4) != 0 ? "TRUE" : "FALSE");
    line(sink, "iOutputXML=%d", static_cast<int>(r.outputXml));
}


// One "KEY=default, actual" line.
void cfgValue(TraceDumpSink& sink, const char* key, const char* fallback, int actual) {
    // The default arrives as text and is printed as given; it is not looked up anywhere. A default
    // that changes where the settings are loaded must be changed in these calls as well. Key
    // THRESHOLD with default "8" and actual value 12 gives "THRESHOLD=8, 12".
    line(sink, "%s=%s, %d", key, fallback, actual);
}
// Text counterpart of cfgValue for fixed-size character fields. With an empty default and an empty
// field the line is just the key followed by "=, ".
void cfgText(TraceDumpSink& sink, const char* key, const char* fallback, const char* field, std::size_t size) {
    line(sink, "%s=%s, %s", key, fallback, bounded(field, size).c_str());
}

// The index is zero-based and selects the defaults, while the heading shows it plus one, so index
// 0 prints READER_INI_READER1. It must stay below kReaderCount, since both default tables are
// indexed without a check.
void cfgReaderSection(TraceDumpSink& sink, int index, const ReaderSettings& r) {
    // One entry per reader. If kReaderCount grows, both tables need new entries, because the
    // missing ones would be null pointers handed to a %s format.
    static constexpr const char* kDefaultIds[kReaderCount] = {"9", "4", "6"};
    static constexpr const char* kDefaultFonts[kReaderCount] = {"MICRFONT.FON", "MICROCR.FON", "A4E13B.FON"};
    line(sink, "[READER_INI_READER%d]", index + 1);
    cfgValue(sink, "READERID", kDefaultIds[index], r.type);
    cfgText(sink, "FONTNAME", kDefaultFonts[index], r.FONTNAME, sizeof r.FONTNAME);
    cfgValue(sink, "NUMBEROFCHARS", "96", r.NUMBEROFCHARS);
    cfgValue(sink, "INITIALFONT", "0", r.INITIALFONT);
    // Reused for each numbered key: it is rewritten by snprintf just before the call that prints
    // it, so the pointer passed on is needed only for that call.
    char key[32];
    for (int i = 0; i < kSwitchStringCount; ++i) {
        std::snprintf(key, sizeof key, "SWITCHSTRING%d", i + 1);
        cfgText(sink, key, "", r.switchStrings[i].text, sizeof r.switchStrings[i].text);
        std::snprintf(key, sizeof key, "SWITCHSTRING%dFONT", i + 1);
        cfgValue(sink, key, "0", r.switchStrings[i].font);
    }
    for (int i = 0; i < kSwitchPositionCount; ++i) {
        std::snprintf(key, sizeof key, "SWITCHPOS%d", i + 1);
        cfgValue(sink, key, "0", r.switchPositions[i].position);
        std::snprintf(key, sizeof key, "SWITCHPOS%dFONT", i + 1);
        cfgValue(sink, key, "0", r.switchPositions[i].font);
    }
    cfgValue(sink, "REPORTFONTSWITCHING", "1", r.REPORTFONTSWITCHING);
    cfgValue(sink, "AUTOMATICPOSITIONINGACTIVE", "0", r.AUTOMATICPOSITIONINGACTIVE);
    cfgValue(sink, "TOPPOSITION", "0", r.TOPPOSITION);
    cfgValue(sink, "BOTTOMPOSITION", "0", r.BOTTOMPOSITION);
    cfgValue(sink, "LEFTPOSITION", "0", r.LEFTPOSITION);
    cfgValue(sink, "RIGHTPOSITION", "0", r.RIGHTPOSITION);
    cfgValue(sink, "ENABLEDASHES", "0", r.ENABLEDASHES);
}

// What the words of an image descriptor mean follows from its compression type.
enum class CfgImageKind : uint8_t { Off, Bitonal, Grey, HighResRear, Snippet, Bitmap, Other };

// The order of the tests matters. Off and bitmap are recognised first for whatever descriptor is
// given, then the third front image is a snippet for the remaining types, and only after that do
// the type numbers count. Those numbers differ by side: past the first checks, type 4 is bitonal
// on a front image but Other on a rear one, and type 5 is known only for the rear.
CfgImageKind cfgImageKindOf(int descriptor, int32_t type) {
    if (type == kCompressionOff) return CfgImageKind::Off;
    if (type == kCompressionBitmap) return CfgImageKind::Bitmap;
    if (descriptor == kFrontImage3) return CfgImageKind::Snippet;
    const bool rear = descriptor == kRearImage1 || descriptor == kRearImage2 || descriptor == kRearColour;
    if (rear) {
        if (type == 2) return CfgImageKind::Bitonal;
        if (type == 3 || type == 8) return CfgImageKind::Grey;
        if (type == 5) return CfgImageKind::HighResRear;
        return CfgImageKind::Other;
    }
    switch (type) {
    case 2: case 4: case 9: case 10: case 13: return CfgImageKind::Bitonal;
    case 3: case 8: case 11: case 12: case 14: return CfgImageKind::Grey;
    default: return CfgImageKind::Other;
    }
}

// Prints the heading and the compression type unconditionally, then the members that suit the
// kind. A combination classified as Other therefore leaves just those two lines. A new kind needs
// both a rule in cfgImageKindOf and a case here.
void cfgImageSection(TraceDumpSink& sink, const char* section, int descriptor, const ImageDescriptor& d) {
    line(sink, "[IMAGE_INI_%s]", section);
    cfgValue(sink, "COMPRESSIONTYPE", "0", d.compressionType);
    switch (cfgImageKindOf(descriptor, d.compressionType)) {
    case CfgImageKind::Off:
        line(sink, "// No Compression Selected. Threshold set to %d", static_cast<int>(d.bitonal.threshold));
        break;
    case CfgImageKind::Bitonal:
        cfgValue(sink, "THRESHOLD", "8", d.bitonal.threshold);
        cfgValue(sink, "SPOTVOID", "1", d.bitonal.spotVoid);
        cfgValue(sink, "WHITEFILL", "0", d.bitonal.whiteFill);
        cfgValue(sink, "ALT_THRESHOLD_ENABLED", "0", d.bitonal.altThresholdEnabled);
        cfgValue(sink, "ALT_THRESHOLD_LEVEL", "-8", d.bitonal.altThresholdLevel);
        break;
    case CfgImageKind::Grey:
    case CfgImageKind::HighResRear:
        cfgValue(sink, "JPEGCOMPRESSION", "8", d.grey.jpegCompression);
        cfgValue(sink, "JPEGQUALITY", "0", d.grey.jpegQuality);
        cfgValue(sink, "BRIGHTNESS", "50", d.grey.brightness);
        cfgValue(sink, "CONTRAST", "50", d.grey.contrast);
        // Both kinds share the four lines above, but the stretch value is printed for Grey only.
        // The kind depends on nothing but the two arguments, so asking again gives the same answer
        // as the switch.
        if (cfgImageKindOf(descriptor, d.compressionType) == CfgImageKind::Grey)
            cfgValue(sink, "GRAYLEVELSTRETCH", "1", d.grey.grayLevelStretch);
        break;
    case CfgImageKind::Snippet:
        cfgValue(sink, "JPEGCOMPRESSION", "8", d.snippet.jpegCompression);
        cfgValue(sink, "SNIP1X1", "27", d.snippet.SNIP1X1);
        cfgValue(sink, "SNIP1Y1", "28", d.snippet.SNIP1Y1);
        cfgValue(sink, "SNIP1X2", "0", d.snippet.SNIP1X2);
        cfgValue(sink, "SNIP1Y2", "10", d.snippet.SNIP1Y2);
        cfgValue(sink, "HIGHRESJPEGQUALITY", "0", d.highResJpegQuality);
        cfgValue(sink, "HIGHRESBRIGHTNESS", "50", d.highResBrightness);
        cfgValue(sink, "HIGHRESCONTRAST", "50", d.highResContrast);
        break;
    case CfgImageKind::Bitmap:
        // The wording follows the descriptor, not the section name: FRONT_GRAY_BMP is listed with
        // kFrontColour, so with bitmap compression its section says COLOR.
        line(sink, "%s", descriptor == kFrontColour || descriptor == kRearColour ? "COLOR"
                         : descriptor == kFrontUv                                 ? "Grayscale UV BMP"
                                                                                  : "Grayscale BMP");
        break;
    case CfgImageKind::Other:
        break;
    }
}

void cfgImageSections(TraceDumpSink& sink, const ApplicationSettings& s) {
    line(sink, "[IMAGE_INI_GENERAL]");
    cfgValue(sink, "OUTPUTTYPE", "2", s.OUTPUTTYPE);
    cfgText(sink, "RUNFILENAME", "Images", s.RUNFILENAME, sizeof s.RUNFILENAME);
    cfgValue(sink, "REDFILTER", "0", s.REDFILTER);
    cfgValue(sink, "GRAYSTRETCH", "0", s.GRAYSTRETCH);
    cfgValue(sink, "WHITEFILL", "0", s.WHITEFILL);
    cfgValue(sink, "DESKEW", "0", s.DESKEW);
    cfgValue(sink, "CAPTUREREADERDATA", "0", s.CAPTUREREADERDATA);
    cfgValue(sink, "RESOLUTION", "240", s.imageResolution);
    cfgValue(sink, "PageResolution", "0", s.PageResolution);
    cfgValue(sink, "PageImageOrientation", "1", s.PageImageOrientation);
    cfgValue(sink, "PageImageMinHeight", "95", s.PageImageMinHeight);
    cfgValue(sink, "PageImageMinWidth", "50", s.PageImageMinWidth);
    cfgValue(sink, "PageImageBothDimensions", "0", s.PageImageBothDimensions);
    cfgValue(sink, "AlternateThreshold", "0", s.AlternateThreshold ? 1 : 0);
    cfgValue(sink, "JFIF", "0", s.JFIF ? 1 : 0);
    cfgValue(sink, "IncreasedThroughputUV", "0", s.IncreasedThroughputUV);
    cfgValue(sink, "AutoFlip", "0", s.AutoFlip);
    cfgValue(sink, "AutoRotate", "0", s.AutoRotate);
    // Written through line() directly because it carries a trailing legend that cfgValue has no
    // room for; the leading 1 is the default.
    line(sink, "TreatImagerAsDownstreamImager=1, %d //0=upstream, 1=downstream",
         static_cast<int>(s.TreatImagerAsDownstreamImager));
    line(sink, "// The OIM (upstream) sections below are valid only when TreatImagerAsDownstreamImager is 0,");
    line(sink, "// the downstream sections only when it is 1; both show the same images.");
    struct Section {
        const char* name;
        int descriptor;
    };
    // Five descriptors appear twice, once under an OIM name and once under a downstream name, and
    // both are printed whatever TreatImagerAsDownstreamImager holds. The descriptor also serves as
    // the index into s.images, so an added row must use a constant that is valid there.
    static constexpr Section kSections[] = {
        {"OIMFRONTIMG1", kFrontImage1}, {"OIMFRONTIMG2", kFrontImage2}, {"OIMFRONTIMG3", kFrontImage3},
        {"OIMREARIMG1", kRearImage1},   {"OIMREARIMG2", kRearImage2},   {"FRONTIMG1", kFrontImage1},
        {"FRONTIMG2", kFrontImage2},    {"FRONTSNIP", kFrontImage3},    {"FRONT_GRAY_BMP", kFrontColour},
        {"FRONT_UV_GRAYBMP", kFrontUv}, {"REARIMG1", kRearImage1},      {"REARIMG2", kRearImage2},
        {"REAR_GRAY_BMP", kRearColour},
    };
    for (const Section& section : kSections)
        cfgImageSection(sink, section.name, section.descriptor, s.images[section.descriptor]);
}

// Prints the document endorsement settings first and their PAGE counterparts after them. The
// numbered keys count from 1, except the font files.
void cfgEndorserSection(TraceDumpSink& sink, const ApplicationSettings& s) {
    line(sink, "[ENDORSER_INI_MJEREAR]");
    cfgValue(sink, "NOPAUSEATENDORSELOOP", "0", s.NOPAUSEATENDORSELOOP);
    cfgValue(sink, "PRINTDENSITY", "1", s.PRINTDENSITY);
    cfgValue(sink, "NOPROCESSDOCPOCKET", "1", s.NOPROCESSDOCPOCKET);
    cfgValue(sink, "PRESETENDORSEMENT", "0", s.PRESETENDORSEMENT);
    cfgValue(sink, "ENDREAROPTION", "0", s.ENDREAROPTION);
    cfgValue(sink, "ENDREARPOSITION", "1", s.ENDREARPOSITION);
    cfgValue(sink, "ENDREARFONTNUMBER", "5", s.ENDREARFONTNUMBER);
    cfgValue(sink, "ENDREARLOGONUMBER", "0", s.ENDREARLOGONUMBER);
    char key[32];
    for (int i = 0; i < kEndorseLineCount; ++i) {
        std::snprintf(key, sizeof key, "ENDREARLINE%d", i + 1);
        // sizeof applies to a single row of the two-dimensional array, so bounded() stops at the
        // end of this line's text and does not run into the next one.
        cfgText(sink, key, "", s.ENDREARLINE[i], sizeof s.ENDREARLINE[i]);
    }
    for (int i = 0; i < kEndorserFontFileCount; ++i) {
        // Font file keys start at kFirstEndorserFontFile while the array starts at 0, so element i
        // appears under that constant plus i.
        std::snprintf(key, sizeof key, "FONTFILE%d", kFirstEndorserFontFile + i);
        cfgText(sink, key, "", s.FONTFILE[i], sizeof s.FONTFILE[i]);
    }
    for (int i = 0; i < kEndorserLogoCount; ++i) {
        std::snprintf(key, sizeof key, "LOGO%d", i + 1);
        cfgText(sink, key, "", s.LOGO[i], sizeof s.LOGO[i]);
        std::snprintf(key, sizeof key, "PRINTDENSITYLOGO%d", i + 1);
        cfgValue(sink, key, "3", s.PRINTDENSITYLOGO[i]);
    }
    cfgValue(sink, "PAGEPRESETENDORSEMENT", "0", s.PAGEPRESETENDORSEMENT);
    cfgValue(sink, "PAGEENDREARPOSITION", "1", s.PAGEENDREARPOSITION);
    for (int i = 0; i < kEndorseLineCount; ++i) {
        std::snprintf(key, sizeof key, "PAGEENDREARLINE%d", i + 1);
        cfgText(sink, key, "", s.PAGEENDREARLINE[i], sizeof s.PAGEENDREARLINE[i]);
    }
    cfgText(sink, "PAGELOGO", "", s.PAGELOGO, sizeof s.PAGELOGO);
    cfgValue(sink, "PAGEPRINTDENSITYLOGO", "3", s.PAGEPRINTDENSITYLOGO);
    cfgValue(sink, "PAGEPRESETFRANK", "0", s.PAGEPRESETFRANK);
}

}  // namespace

// Writes the explanatory notes first, since the "default, actual" pairs below are hard to read
// without them, then the reader, image and endorser sections, and last the ready record. The
// settings are only read.
void dumpConfiguration(TraceDumpSink& sink, const ApplicationSettings& s, const std::vector<uint8_t>& ready) {
    line(sink, "NOTE: The values listed are the Default value and the actual internal value (in that order).");
    line(sink, "NOTE: For example COMPRESSIONTYPE=0, 2 means 2 is the actual set value, and 0 is what would be set");
    line(sink, "if nothing was returned when reading the INI file.");
    line(sink, "[READER_INI_GENERAL]");
    cfgValue(sink, "TRUNCATIONLENGTH", "0", s.TRUNCATIONLENGTH);
    cfgValue(sink, "MICRCOMBINED", "0", s.MICRCOMBINED);
    cfgValue(sink, "RETURNDOCLENGTH", "1", s.RETURNDOCLENGTH);
    cfgValue(sink, "NOSPACESFROMREADER", "0", s.NOSPACESFROMREADER);
    line(sink, "[READER_INI_PAPERHANDLING]");
    cfgValue(sink, "REPORTDOUBLEDOCBASEDONLEN", "0", s.REPORTDOUBLEDOCBASEDONLEN);
    cfgValue(sink, "DISABLEDOUBLEDOCDETECT", "0", s.DISABLEDOUBLEDOCDETECT);
    cfgValue(sink, "ENABLEDOUBLEDOCCALIBRATE", "0", s.ENABLEDOUBLEDOCCALIBRATE);
    cfgValue(sink, "DISABLEFEEDEREMPTYDETECT", "0", s.DISABLEFEEDEREMPTYDETECT);
    cfgValue(sink, "ENABLEHOPPEREMPTYEVENT", "0", s.ENABLEHOPPEREMPTYEVENT);
    cfgValue(sink, "DISABLESTARTBUTTON", "0", s.DISABLESTARTBUTTON);
    cfgValue(sink, "DISABLEBUTTONCLEAR", "0", s.DISABLEBUTTONCLEAR);
    cfgValue(sink, "AUTOFEEDTIMEOUT", "0", s.AUTOFEEDTIMEOUT);
    cfgValue(sink, "RUNAT30DPM", "0", s.RUNAT30DPM);
    cfgValue(sink, "AddingMachineTape", "0", s.AddingMachineTape);
    cfgValue(sink, "MAXPAGELENGTH", "0", s.MAXPAGELENGTH);
    for (int i = 0; i < kReaderCount; ++i) cfgReaderSection(sink, i, s.readers[i]);
    cfgImageSections(sink, s);
    cfgEndorserSection(sink, s);
    // A buffer shorter than the record, including an empty one, leaves out the properties section
    // without a message; bytes beyond the record's size are ignored.
    if (ready.size() >= sizeof(zqlink::MethodReadyToProcess)) {
        zqlink::MethodReadyToProcess record;
        // Copying into a local object avoids reading the structure through a byte pointer that may
        // not be suitably aligned for it. The record must stay trivially copyable for this to be
        // valid.
        std::memcpy(&record, ready.data(), sizeof record);
        readyProperties(sink, record);
    }
}

// Reads all values before writing the first line. Without the key it returns kNotFound and the
// sink receives nothing; once the key exists, a value that cannot be read is reported to the debug
// output only, and the function still returns 0.
long storageSettingsDump(TraceDumpSink& sink) {
    namespace settings = platform::settings;
    if (!settings::keyExists(kStorageKey)) {
        platform::debugPrintf("Error regopenkeyex1 result=%d\n", static_cast<int>(settings::kNotFound));
        return settings::kNotFound;
    }
    // The settings calls hand back their error code directly, so the same number fills both places
    // in the message.
    auto failed = [](const char* name, long rc) {
        platform::debugPrintf("Error regqueryvalue %s result=%d GetLastError %d\n", name, static_cast<int>(rc),
                              static_cast<int>(rc));
    };
    // The capacity counts a terminating zero, as for a character buffer, so one character fewer is
    // kept: with capacity 2 a stored "C:" becomes "C". It must be at least 1, because 0 would wrap
    // around in the subtraction and remove the limit. A failed read gives an empty string.
    auto text = [&](const char* name, std::size_t capacity) {
        std::string value;
        const long rc = settings::queryString(kStorageKey, name, value);
        if (rc != settings::kOk) {
            failed(name, rc);
            return std::string();
        }
        return value.substr(0, capacity - 1);
    };
    // A failed read yields 0, which in the report looks the same as a stored 0; only the debug
    // output tells them apart.
    auto number = [&](const char* name) {
        uint32_t value = 0;
        const long rc = settings::queryDword(kStorageKey, name, value);
        if (rc != settings::kOk) failed(name, rc);
        return rc == settings::kOk ? value : 0u;
    };
    const std::string drive = text("DriveLetter", 2);
    const std::string path = text("StoragePathName", 256);
    const uint32_t network = number("NetworkStorage");
    const std::string user = text("UserName", 50);
    // Kept in the Secret type rather than read through the text helper, and below it is only asked
    // whether it is empty.
    settings::Secret password;
    if (const long rc = settings::querySecret(kStorageKey, "password", password); rc != settings::kOk)
        failed("password", rc);
    const uint32_t openClose = number("DisplayFileOpenClose");
    const uint32_t writes = number("DisplayFileWrites");
    line(sink, "DRIVE LETTER     %s", drive.c_str());
    line(sink, "STORAGE PATH     %s", path.c_str());
    line(sink, "NETWORK STORAGE  %d", static_cast<int>(network));
    line(sink, "USER NAME        %s", user.c_str());
    // The stored password never reaches the report: only whether there is one.
    std::string label = "PASSWORD";
    // Pads the 8 letters with 9 blanks to reach the value column. The mask after it has a fixed 8
    // asterisks, so it does not reveal the password's length.
    label.resize(kPasswordLabelWidth, ' ');
    line(sink, "%s%s", label.c_str(), password.empty() ? "" : "********");
    line(sink, "OPENCLOSE FLAG   %d", static_cast<int>(openClose));
    line(sink, "WRITES FLAG      %d", static_cast<int>(writes));
    return 0;
}

}  // namespace kvmgr
