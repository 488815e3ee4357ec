/*
 * Turns the set-up files and "Device.ini" into one filled `ApplicationSettings` record, and reads
 * a few separate switches and the fitted-device bits from other INI files. `ReadAppIniFiles`
 * drives the work: it clears the record, reads the per-camera values, then the reader, image and
 * endorser files in turn, and later steps rely on what earlier ones left. Camera values pass
 * through a temporary `SideImageParameters` per side, from which the image descriptors are built.
 * Some results live in `ConfigReaderContext` instead: the CAR document type, the TIFF tag choice
 * and the alternate-threshold list, the last guarded by its own mutex. Reading is not free of side
 * effects, because the CAR set-up writes missing defaults back into the image and snippet files.
 */
#include "managers/shell/config_readers.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "managers/shell/trace_catalogue.h"
#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"
#include "platform/paths.h"

namespace kvmgr {

namespace ini = platform::ini;

namespace {

// Texts read as numbers: THRESHOLD ("8") and AlternateThresholdLevel ("-8",
// at most 3 characters).
constexpr std::size_t kThresholdTextBytes = 16;
constexpr std::size_t kThresholdLevelBytes = 4;
constexpr std::size_t kTraceLineBytes = 1024;
constexpr std::size_t kSectionNameBytes = 32;
constexpr int32_t kDefaultNumberOfChars = 96;
constexpr int32_t kDefaultFlipRotateMinMicrLength = 11;
constexpr int32_t kDefaultPrintDensityLogo = 3;

// Helpers -------------------------------------------------------------------

template <std::size_t N>
void copyText(char (&out)[N], std::string_view text) {
    // Text that does not fit is cut to N - 1 characters, so the terminator always has room; N
    // comes from the array itself and cannot disagree with its size.
    std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

template <std::size_t N>
void readText(const char* section, const char* key, const char* defaultValue, char (&out)[N],
              const std::string& file) {
    ini::getString(section, key, defaultValue, out, static_cast<uint32_t>(N), file.c_str());
}

int32_t readInt(const char* section, const char* key, int32_t defaultValue, const std::string& file) {
    return ini::getInt(section, key, defaultValue, file.c_str());
}

template <typename... Args>
std::string joined(Args&&... parts) {
    // Nothing is put between the parts, so callers must supply the backslashes themselves.
    std::string out;
    (out.append(parts), ...);
    return out;
}

// Whether a file can be opened for reading; a folder cannot.
bool canReadFile(const std::string& windowsPath) {
    if (windowsPath.empty()) return false;
    std::string path = platform::resolvePath(windowsPath);
    std::error_code ec;
    // Opening a folder for reading can succeed on POSIX systems, hence the type check before
    // `fopen`. The `error_code` overload answers false for a missing path instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2 and its values start at parameter 3.
void traceText(const ConfigReaderContext& context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void traceText(const ConfigReaderContext& context, const char* format, ...) {
    // A context without a trace is allowed and simply drops the line.
    if (!context.trace) return;
    char line[kTraceLineBytes];
    va_list args;
    va_start(args, format);
    // `vsnprintf` cuts a longer message to 1023 characters and still terminates it.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    context.trace->TraceText(line, TraceCatalogue::kFreeTextId);
}

// Doubling a position in 32 bits: a silly value wraps instead of being undefined.
int32_t doubled(int32_t value) {
    // For example 1073741824 becomes -2147483648, where signed multiplication would be undefined
    // behaviour.
    return static_cast<int32_t>(static_cast<uint32_t>(value) * 2u);
}

// One camera's values of "Device.ini", kept per side while the descriptors are built.
struct SideImageParameters {
    int32_t EnableSpotVoid;
    int32_t EnableWhiteFill;
    int32_t AlternateThresholdEnabled;
    int32_t AlternateThresholdLevel;
    // The qualities below have passed `jpegQuality` and the contrast and brightness values
    // `level`, so the descriptor code copies them without checking ranges again.
    int32_t JPEGQuality;
    int32_t ColorJPEGQuality;
    int32_t HighResJPEGQuality;
    int32_t Contrast;
    int32_t Brightness;
    int32_t ColorContrast;
    int32_t ColorBrightness;
    int32_t EnableGrayLevelStretch;
    int32_t HighResContrast;
    int32_t HighResBrightness;
};

// A quality outside 0 to `kJpegQualityMax` falls to 0 and not to the nearest bound, so one above
// the maximum also gives 0; `level` below clamps instead, and an excessive value there stays at
// the maximum.
int32_t jpegQuality(int32_t value) { return value < 0 || value > kJpegQualityMax ? 0 : value; }
int32_t level(int32_t value) { return std::clamp(value, 0, kContrastMax); }

// Splits one camera section in two: framing, deskew and UV gain go straight into `camera`, which
// is part of the settings, while the returned values only reach the settings when
// `readImageSection` or `readCarSetup` copies them into a descriptor.
SideImageParameters readSide(const char* section, const std::string& deviceIni, CameraSettings& camera) {
    SideImageParameters side{};
    side.EnableSpotVoid = readInt(section, "EnableSpotVoid", 1, deviceIni);
    side.EnableWhiteFill = readInt(section, "EnableWhiteFill", 0, deviceIni);
    side.AlternateThresholdEnabled = readInt(section, "AlternateThresholdEnabled", 0, deviceIni);
    char levelText[kThresholdLevelBytes];
    readText(section, "AlternateThresholdLevel", "-8", levelText, deviceIni);
    side.AlternateThresholdLevel = ini::parseInt(levelText);
    side.JPEGQuality = jpegQuality(readInt(section, "JPEGQuality", 0, deviceIni));
    side.ColorJPEGQuality = jpegQuality(readInt(section, "ColorJPEGQuality", 0, deviceIni));
    side.HighResJPEGQuality = jpegQuality(readInt(section, "HighResJPEGQuality", 0, deviceIni));
    readText(section, "UVGainFactor", "0", camera.UVGainFactor, deviceIni);
    readText(section, "UVGainFactorIDCard", "0", camera.UVGainFactorIDCard, deviceIni);
    camera.FramingAlgorithm = readInt(section, "FramingAlgorithm", 1, deviceIni);
    camera.FramingThresholdDifference = readInt(section, "FramingThresholdDifference", 75, deviceIni);
    camera.EnableImageDeskew = readInt(section, "EnableImageDeskew", 1, deviceIni);
    camera.MinimumDeskewAngle = readInt(section, "MinimumDeskewAngle", 10, deviceIni);
    side.Contrast = level(readInt(section, "Contrast", kNeutralContrast, deviceIni));
    side.Brightness = level(readInt(section, "Brightness", kNeutralContrast, deviceIni));
    side.ColorContrast = level(readInt(section, "ColorContrast", kNeutralContrast, deviceIni));
    side.ColorBrightness = level(readInt(section, "ColorBrightness", kNeutralContrast, deviceIni));
    // Untouched contrast and brightness mean the operator left the image to
    // the stretch; tuned ones mean the stretch would undo the tuning.
    int32_t stretchDefault =
        side.Contrast == kNeutralContrast && side.Brightness == kNeutralContrast ? 1 : 0;
    // Contrast and Brightness must be read before this, as they decide the default, which counts
    // only when the key is absent. With Contrast moved off neutral and Brightness untouched the
    // default is 0. The colour and high-resolution values have no say in it.
    side.EnableGrayLevelStretch = readInt(section, "EnableGrayLevelStretch", stretchDefault, deviceIni);
    side.HighResContrast = level(readInt(section, "HighResContrast", kNeutralContrast, deviceIni));
    side.HighResBrightness = level(readInt(section, "HighResBrightness", kNeutralContrast, deviceIni));
    return side;
}

// The same code can mean different things per side: type 4 is bitonal at the front, but at the
// rear it is neither bitonal nor grey and gets no parameter words.
bool isBitonal(int32_t type, bool rear) {
    if (rear) return type == 2;
    return type == 2 || type == 4 || type == 9 || type == 10 || type == 13;
}

bool isGrey(int32_t type, bool rear) {
    if (rear) return type == 3 || type == 8;
    return type == 3 || type == 8 || type == 11 || type == 12 || type == 14;
}

constexpr int32_t kRearHighResType = 5;

// One grey or bitonal image section (upstream "OIM..." or downstream).
void readImageSection(const char* section, bool rear, bool bitmapBecomesOff, const SideImageParameters& side,
                      const std::string& imageFile, ApplicationSettings& settings, ImageDescriptor& d) {
    // Overwrites any type already in the descriptor, including one moved there from a colour slot.
    // The type then selects which view of the union is filled; a type matching no branch leaves
    // the words as they were, which is zero after the reset in `ReadAppIniFiles`.
    d.compressionType = readInt(section, "COMPRESSIONTYPE", kCompressionOff, imageFile);
    // Only the second front image is read with this flag. Its 20 turns into 0 before anything else
    // looks at it, so it also counts as off when the caller checks whether all upstream images are
    // off.
    if (bitmapBecomesOff && d.compressionType == kCompressionBitmap) d.compressionType = kCompressionOff;
    const int32_t type = d.compressionType;
    if (isBitonal(type, rear)) {
        char threshold[kThresholdTextBytes];
        readText(section, "THRESHOLD", "8", threshold, imageFile);
        d.bitonal.threshold = ini::parseInt(threshold);
        d.bitonal.spotVoid = side.EnableSpotVoid;
        d.bitonal.whiteFill = side.EnableWhiteFill;
        d.bitonal.altThresholdEnabled = side.AlternateThresholdEnabled;
        d.bitonal.altThresholdLevel = side.AlternateThresholdLevel;
        // Overrides the REDFILTER of the GENERAL section, which works only because
        // `ReadAppIniFiles` reads that key before the image sections.
        if (type == 4) settings.REDFILTER = kRedFilterForType4;
    } else if (isGrey(type, rear)) {
        // Type 8 takes the colour camera values and the other grey types the plain ones. The
        // stretch flag further down is shared by both.
        const bool colour = type == kCompressionColourGreyHigh;
        d.grey.jpegCompression = readInt(section, "JPEGCOMPRESSION", 8, imageFile);
        d.grey.jpegQuality = colour ? side.ColorJPEGQuality : side.JPEGQuality;
        d.grey.brightness = colour ? side.ColorBrightness : side.Brightness;
        d.grey.contrast = colour ? side.ColorContrast : side.Contrast;
        d.grey.grayLevelStretch = side.EnableGrayLevelStretch;
    } else if (rear && type == kRearHighResType) {
        // `isGrey` refuses type 5 for the rear, so it is handled here with the high-resolution
        // values. The stretch word is not set and stays 0.
        d.grey.jpegCompression = readInt(section, "JPEGCOMPRESSION", 8, imageFile);
        d.grey.jpegQuality = side.HighResJPEGQuality;
        d.grey.brightness = side.HighResBrightness;
        d.grey.contrast = side.HighResContrast;
    }
}

void readSnippetSection(const char* section, const std::string& imageFile, ImageDescriptor& d) {
    // Only the type and the JPEG compression come from the image file. The corners and
    // high-resolution words are added by `readCarSetup`, and only when a snippet or CAR is asked
    // for.
    d.compressionType = readInt(section, "COMPRESSIONTYPE", kCompressionOff, imageFile);
    d.snippet.jpegCompression = readInt(section, "JPEGCOMPRESSION", 8, imageFile);
}

struct ImageSectionNames {
    const char* front1;
    const char* front2;
    const char* front3;
    const char* rear1;
    const char* rear2;
};
constexpr ImageSectionNames kUpstreamSections = {"OIMFRONTIMG1", "OIMFRONTIMG2", "OIMFRONTIMG3",
                                                 "OIMREARIMG1", "OIMREARIMG2"};
constexpr ImageSectionNames kDownstreamSections = {"FRONTIMG1", "FRONTIMG2", "FRONTSNIP1", "REARIMG1",
                                                   "REARIMG2"};

void readImageSections(const ImageSectionNames& names, const SideImageParameters& front,
                       const SideImageParameters& rear, const std::string& imageFile,
                       ApplicationSettings& settings) {
    ImageDescriptor* images = settings.images;
    // The two literal flags are `rear` and `bitmapBecomesOff`. All five descriptors are rewritten
    // on each call, so a second call with the downstream names fully replaces the types of the
    // first.
    readImageSection(names.front1, false, false, front, imageFile, settings, images[kFrontImage1]);
    readImageSection(names.front2, false, true, front, imageFile, settings, images[kFrontImage2]);
    readSnippetSection(names.front3, imageFile, images[kFrontImage3]);
    readImageSection(names.rear1, true, false, rear, imageFile, settings, images[kRearImage1]);
    readImageSection(names.rear2, true, false, rear, imageFile, settings, images[kRearImage2]);
}

// Makes sure a snippet file names an ICR folder; false when it cannot be written.
bool ensureIcrFolder(const std::string& snippetFile) {
    char icr[kSettingsPathBytes];
    readText("ICRDIR", "ICR", "", icr, snippetFile);
    // An existing entry is left alone, and the file is written only when the entry is empty. The
    // result therefore also tells the caller whether a file lacking the entry can be written at
    // all.
    if (icr[0] != '\0') return true;
    return ini::writeString("ICRDIR", "ICR", kDefaultIcrFolder, snippetFile.c_str());
}

std::string docTypeSection(long docType) {
    char name[kSectionNameBytes];
    // Numbers are padded to three digits, so 7 gives DOCTYPE007; a longer number is not cut, so
    // 1234 gives DOCTYPE1234. Even the widest `long` fits the 32-byte buffer.
    std::snprintf(name, sizeof name, "DOCTYPE%03ld", docType);
    return name;
}

// Reads the four corners of one document type in one of two ways. With `writeMissing` the section
// is repaired in the file as it is read; without it the file stays untouched and a negative value
// in it is returned as it stands.
SnippetCorners readSnippetCorners(const std::string& section, const std::string& snippetFile,
                                  bool writeMissing) {
    struct Corner {
        const char* key;
        int32_t SnippetCorners::*field;
    };
    // Pointers to members let one loop fill the result and pick the matching default from
    // `kDefaultSnippetCorners`, so key, field and default cannot get out of step.
    static constexpr Corner kCorners[] = {{"SNIP1X1", &SnippetCorners::SNIP1X1},
                                          {"SNIP1Y1", &SnippetCorners::SNIP1Y1},
                                          {"SNIP1X2", &SnippetCorners::SNIP1X2},
                                          {"SNIP1Y2", &SnippetCorners::SNIP1Y2}};
    SnippetCorners corners{};
    for (const Corner& c : kCorners) {
        const int32_t fallback = kDefaultSnippetCorners.*c.field;
        if (!writeMissing) {
            // The default stands in only for a missing key here.
            corners.*c.field = readInt(section.c_str(), c.key, fallback, snippetFile);
            continue;
        }
        // A negative corner is as good as none: both get the default, and the
        // default goes into the file so that the application sees what is used.
        int32_t value = readInt(section.c_str(), c.key, -1, snippetFile);
        if (value < 0) {
            value = fallback;
            // A failed write is ignored; the corner used for this run is the default either way.
            ini::writeString(section, c.key, std::to_string(value), snippetFile);
        }
        corners.*c.field = value;
    }
    return corners;
}

void readCarSetup(const ConfigReaderContext& context, const std::string& imageFile,
                  ApplicationSettings& settings, const SideImageParameters& front) {
    // Settles which snippet file to use, then the corners for the current document type, then the
    // whole corner table. `context.carDocType` must already hold the value of this run, and
    // `settings.images` must already hold the snippet's type and compression.
    const std::string defaultSnippetFile = joined(context.writeRoot, "\\bin\\DefaultSnippet.ini");
    char named[kSettingsPathBytes];
    readText("CAR", "CARPARAMFILENAME", "", named, imageFile);
    std::string snippetFile = named;
    if (snippetFile.empty()) {
        snippetFile = defaultSnippetFile;
        // The image file had no name for the snippet file, so it now gets the one in use.
        ini::writeString("CAR", "CARPARAMFILENAME", defaultSnippetFile, imageFile);
    }
    // A named file that has no ICR folder and cannot be given one is replaced by the default file
    // for this run; the image file keeps the name it had. The second comparison avoids repeating
    // the same attempt when the default file was already chosen.
    if (!ensureIcrFolder(snippetFile) && snippetFile != defaultSnippetFile) {
        snippetFile = defaultSnippetFile;
        ensureIcrFolder(snippetFile);
    }

    ImageDescriptor& snippet = settings.images[kFrontImage3];
    // Document type 0 means no particular section, so the snippet's corners stay at 0 and nothing
    // is repaired in the file.
    if (context.carDocType != 0) {
        SnippetCorners corners = readSnippetCorners(docTypeSection(context.carDocType), snippetFile, true);
        snippet.snippet.SNIP1X1 = corners.SNIP1X1;
        snippet.snippet.SNIP1Y1 = corners.SNIP1Y1;
        snippet.snippet.SNIP1X2 = corners.SNIP1X2;
        snippet.snippet.SNIP1Y2 = corners.SNIP1Y2;
    }
    // Both files may have been written above: the image file with the snippet file's name, the
    // snippet file with the ICR folder and corners. The table loop that follows only reads, so
    // there is nothing to flush after it.
    ini::flush(snippetFile.c_str());
    ini::flush(imageFile.c_str());
    // These three words lie outside the descriptor's union, so setting them does not disturb the
    // corners.
    snippet.highResJpegQuality = front.HighResJPEGQuality;
    snippet.highResBrightness = front.HighResBrightness;
    snippet.highResContrast = front.HighResContrast;

    // Read without writing, so that a short snippet file does not grow to 500 sections. Coming
    // after the repair above, the slot of the current document type picks up defaults written
    // there: a corner of -5 in its section is replaced, while a -5 in another section reaches the
    // table unchanged.
    for (int docType = 0; docType < kSnippetDocTypeCount; ++docType)
        settings.snippetTable[docType] = readSnippetCorners(docTypeSection(docType), snippetFile, false);
}

void readReader(const ConfigReaderContext& context, int index, const std::string& readerFile,
                ReaderSettings& reader) {
    char section[kSectionNameBytes];
    std::snprintf(section, sizeof section, "READER%d", index + 1);
    // The type read here is provisional, as a reader whose font file cannot be read is turned off
    // further down. Defaults for type and font differ by reader position.
    reader.type = readInt(section, "READERID", kDefaultReaderTypes[index], readerFile);
    readText(section, "FONTNAME", kDefaultReaderFonts[index], reader.FONTNAME, readerFile);

    const bool ocr = isOcrReaderType(reader.type);
    // Type 10 and codes in none of the three groups, such as 5, count as having no font, so they
    // end up as `kReaderOff` below.
    const bool hasFont = ocr || (isMicrReaderType(reader.type) || reader.type == kReaderAcceptedNoRead);
    std::string fontName = reader.FONTNAME;
    if (fontName.empty() && hasFont && !ocr) fontName = "Micrfont.fon";
    const std::string fontPath = joined(context.writeRoot, "\\bin\\", fontName);
    if (!hasFont || !canReadFile(fontPath)) {
        traceText(context, kReaderFontMissingText, fontPath.c_str(), index);
        reader.type = kReaderOff;
    }

    reader.NUMBEROFCHARS = readInt(section, "NUMBEROFCHARS", kDefaultNumberOfChars, readerFile);
    // Tests the type again, not the earlier `ocr` flag, since the reader may just have been turned
    // off. The switching fields of any other reader keep the zeros of the cleared record.
    if (isOcrReaderType(reader.type)) {
        reader.INITIALFONT = readInt(section, "INITIALFONT", 0, readerFile);
        char key[kSectionNameBytes];
        // The keys count from 1 and the arrays from 0, so SWITCHSTRING1 and SWITCHSTRING1FONT fill
        // element 0.
        for (int i = 0; i < kSwitchStringCount; ++i) {
            std::snprintf(key, sizeof key, "SWITCHSTRING%d", i + 1);
            readText(section, key, "", reader.switchStrings[i].text, readerFile);
            std::snprintf(key, sizeof key, "SWITCHSTRING%dFONT", i + 1);
            reader.switchStrings[i].font = readInt(section, key, 0, readerFile);
        }
        for (int i = 0; i < kSwitchPositionCount; ++i) {
            std::snprintf(key, sizeof key, "SWITCHPOS%d", i + 1);
            reader.switchPositions[i].position = readInt(section, key, 0, readerFile);
            std::snprintf(key, sizeof key, "SWITCHPOS%dFONT", i + 1);
            reader.switchPositions[i].font = readInt(section, key, 0, readerFile);
        }
        reader.REPORTFONTSWITCHING = readInt(section, "REPORTFONTSWITCHING", 1, readerFile);
    }

    reader.AUTOMATICPOSITIONINGACTIVE = readInt(section, "AUTOMATICPOSITIONINGACTIVE", 0, readerFile);
    reader.ENABLEDASHES = readInt(section, "ENABLEDASHES", 0, readerFile);
    const int32_t verticalUnits = readInt(section, "VERTICALUNITS", 0, readerFile);
    reader.TOPPOSITION = readInt(section, "TOPPOSITION", 0, readerFile);
    reader.BOTTOMPOSITION = readInt(section, "BOTTOMPOSITION", 0, readerFile);
    // The horizontal positions are always doubled; VERTICALUNITS affects only top and bottom.
    reader.LEFTPOSITION = doubled(readInt(section, "LEFTPOSITION", 0, readerFile));
    reader.RIGHTPOSITION = doubled(readInt(section, "RIGHTPOSITION", 0, readerFile));
    // Positions come in half units unless the file says otherwise for the
    // vertical ones; the reader wants full units.
    if (verticalUnits == 0) {
        // With VERTICALUNITS 0, TOPPOSITION 10 and BOTTOMPOSITION 4 become 20 and 8; with any
        // other unit value they stay 10 and 4.
        reader.TOPPOSITION = doubled(reader.TOPPOSITION);
        reader.BOTTOMPOSITION = doubled(reader.BOTTOMPOSITION);
    }
    auto clearWindow = [&reader] {
        // One bad pair resets all four edges, so a window is never left half valid.
        reader.TOPPOSITION = reader.BOTTOMPOSITION = reader.LEFTPOSITION = reader.RIGHTPOSITION = 0;
    };
    // Top may equal bottom but not lie below it. For example 4 and 10 double to 8 and 20, so the
    // window is cleared; left and right are then both 0, the next check passes, and only one trace
    // line is written.
    if (reader.TOPPOSITION < reader.BOTTOMPOSITION) {
        clearWindow();
        traceText(context, "%s", kTopBelowBottomText);
    }
    if (reader.LEFTPOSITION < reader.RIGHTPOSITION) {
        clearWindow();
        traceText(context, "%s", kLeftBelowRightText);
    }
}

void readEndorser(const ConfigReaderContext& context, const std::string& endorserFile,
                  const std::string& deviceIni, ApplicationSettings& s) {
    const char* mj = "MJEREAR";
    s.NOPAUSEATENDORSELOOP = readInt(mj, "NOPAUSEATENDORSELOOP", 0, endorserFile);
    s.PRINTDENSITY = readInt(mj, "PRINTDENSITY", 1, endorserFile);
    // A density out of range returns to the default 1 and is not clamped to the nearest bound.
    if (s.PRINTDENSITY < 0 || s.PRINTDENSITY > kPrintDensityMax) s.PRINTDENSITY = 1;
    s.NOPROCESSDOCPOCKET = readInt(mj, "NOPROCESSDOCPOCKET", 1, endorserFile);
    if (s.NOPROCESSDOCPOCKET != 1 && s.NOPROCESSDOCPOCKET != 2) s.NOPROCESSDOCPOCKET = 1;
    s.PRESETENDORSEMENT = readInt(mj, "PRESETENDORSEMENT", 0, endorserFile);
    // The three sequence values are read only when preset endorsement is on; otherwise they stay 0
    // from the cleared record, not at the defaults of 1 given here.
    if (s.PRESETENDORSEMENT != 0) {
        const char* ep = "Endorser Parameters";
        s.PresetEndorserSequenceNumberStartNotControlledByApp =
            readInt(ep, "PresetEndorserSequenceNumberStartNotControlledByApp", 0, deviceIni);
        s.presetSequenceIncrement = readInt(ep, "EndRearSequenceNumberIncrement", 1, deviceIni);
        // `runtimeRoot` already ends in a backslash, so this part must not start with one. The
        // start number has its own file under the runtime root, while the increment comes from
        // "Device.ini".
        const std::string seqNum = joined(runtimeRoot(context.writeRoot), "BIN\\SeqNum.ini");
        s.presetSequenceStart =
            readInt("Preset Endorser Parameters", "EndRearSequenceNumberStart", 1, seqNum);
    }
    s.ENDREAROPTION = readInt(mj, "ENDREAROPTION", 0, endorserFile);
    s.ENDREARPOSITION = readInt(mj, "ENDREARPOSITION", 1, endorserFile);
    s.ENDREARFONTNUMBER = readInt(mj, "ENDREARFONTNUMBER", 5, endorserFile);
    s.ENDREARLOGONUMBER = readInt(mj, "ENDREARLOGONUMBER", 0, endorserFile);
    char key[kSectionNameBytes];
    for (int i = 0; i < kEndorseLineCount; ++i) {
        std::snprintf(key, sizeof key, "ENDREARLINE%d", i + 1);
        readText(mj, key, "", s.ENDREARLINE[i], endorserFile);
    }
    for (int i = 0; i < kEndorserFontFileCount; ++i) {
        // Element 0 holds FONTFILE9 and element 7 holds FONTFILE16.
        std::snprintf(key, sizeof key, "FONTFILE%d", i + kFirstEndorserFontFile);
        readText(mj, key, "", s.FONTFILE[i], endorserFile);
    }

    // The endorser font: the application's, else the configured default.
    char (&font)[kSettingsPathBytes] = s.FONTFILE[0];
    // `font` is a reference to the first font setting, so emptying it here clears the setting
    // itself and also lets the default below take over.
    if (font[0] != '\0' && !canReadFile(font)) {
        traceText(context, kEndorserFontMissingText, font);
        font[0] = '\0';
    }
    const char* windowsFolder = std::getenv("WINDIR");
    // The default is tried only when the application's font is absent or unreadable and WINDIR is
    // set. Without WINDIR the DefaultFont key is not consulted and the setting stays empty.
    if (font[0] == '\0' && windowsFolder) {
        const char* ep = "Endorser Parameters";
        const std::string fallback = joined(std::string(windowsFolder), "\\fonts\\arial.ttf");
        readText(ep, "DefaultFont", fallback.c_str(), font, deviceIni);
        // "0" asks for the endorser's own bitmap font.
        if (std::strcmp(font, "0") == 0 || !canReadFile(font)) font[0] = '\0';
        // The options belong to the default font, so they stay empty when the application's own
        // font is used or when no font file remains.
        if (font[0] != '\0')
            readText(ep, "DefaultFontOptions", kDefaultEndorserFontOptions, s.DefaultFontOptions, deviceIni);
    }

    s.PresetFrank = readInt("Franker", "PresetFrank", 0, deviceIni);
    for (int i = 0; i < kEndorserLogoCount; ++i) {
        std::snprintf(key, sizeof key, "LOGO%d", i + 1);
        readText(mj, key, "", s.LOGO[i], endorserFile);
        std::snprintf(key, sizeof key, "PRINTDENSITYLOGO%d", i + 1);
        s.PRINTDENSITYLOGO[i] = readInt(mj, key, kDefaultPrintDensityLogo, endorserFile);
    }
    s.PAGEPRESETENDORSEMENT = readInt(mj, "PAGEPRESETENDORSEMENT", 0, endorserFile);
    s.PAGEENDREARPOSITION = readInt(mj, "PAGEENDREARPOSITION", 1, endorserFile);
    for (int i = 0; i < kEndorseLineCount; ++i) {
        std::snprintf(key, sizeof key, "PAGEENDREARLINE%d", i + 1);
        readText(mj, key, "", s.PAGEENDREARLINE[i], endorserFile);
    }
    readText(mj, "PAGELOGO", "", s.PAGELOGO, endorserFile);
    s.PAGEPRINTDENSITYLOGO = readInt(mj, "PAGEPRINTDENSITYLOGO", kDefaultPrintDensityLogo, endorserFile);
    s.PAGEPRESETFRANK = readInt(mj, "PAGEPRESETFRANK", 0, endorserFile);
}

}  // namespace

// The result ends in a backslash, unlike `writeRoot`, and the callers append their relative paths
// on that basis.
std::string runtimeRoot(const std::string& writeRoot) { return joined(writeRoot, "\\Quindle\\"); }

std::string deviceIniPath(const std::string& writeRoot) { return joined(writeRoot, "\\BIN\\Device.ini"); }

ManagerSwitches ReadManagerSwitches(const std::string& writeRoot) {
    const std::string file = joined(writeRoot, "\\Config\\QuindleManager.ini");
    ManagerSwitches switches;
    // All three switches default to off. `EnableExceptionHandler` may still be turned on later by
    // the reader set-up file, in `ReadAppIniFiles`.
    switches.EnableHexwicks = readInt("HexwicksHandling", "EnableHexwicks", 0, file);
    switches.EnableExceptionHandler = readInt("ExceptionHandling", "EnableExceptionHandler", 0, file);
    switches.EnableRealtimeTrace = readInt("General", "EnableRealtimeTrace", 0, file);
    return switches;
}

int32_t ReadDisableImageOnReadyToProcessErrors(const std::string& writeRoot) {
    return readInt("Image Parameters", "DisableImageOnReadyToProcessErrors", 1, deviceIniPath(writeRoot));
}

// Takes the list out under the lock and clears it after the lock is released, so other threads
// wait only for a pointer move. `WithAltThresholdList` holds the same lock for its whole callback,
// so nobody can be inside a callback with this list once it has been taken out. A second call
// finds a null pointer and does nothing.
void FreeAltThresholdList(ConfigReaderContext& context) {
    std::unique_ptr<AltThresholdList> list;
    {
        std::lock_guard<std::mutex> guard(context.altThresholdLock);
        list = std::move(context.altThresholdList);
    }
    if (list) list->Clear();
}

// The callback runs with the lock held and gets null when no list is loaded. It must not keep the
// pointer after returning, nor call this function or `FreeAltThresholdList` on the same context,
// because `std::mutex` cannot be locked twice by one thread.
void WithAltThresholdList(ConfigReaderContext& context, const std::function<void(const AltThresholdList*)>& use) {
    std::lock_guard<std::mutex> guard(context.altThresholdLock);
    use(context.altThresholdList.get());
}

AppIniResults ReadAppIniFiles(ConfigReaderContext& context, ApplicationSettings& s, const char* readerPath,
                              const char* endorserPath, const char* imagePath) {
    // Building a `std::string` from a null pointer is undefined, so a null path is turned into an
    // empty one first.
    const std::string readerFile = readerPath ? readerPath : "";
    const std::string endorserFile = endorserPath ? endorserPath : "";
    const std::string imageFile = imagePath ? imagePath : "";
    const std::string deviceIni = deviceIniPath(context.writeRoot);
    AppIniResults results;

    // Clears the whole record, including the method working copy. Many keys below are read only
    // under a condition, and their fields rely on these zeros instead of keeping values from the
    // previous run.
    s = ApplicationSettings{};
    s.methodId = 3;  // M_READYTOPROCESS

    SideImageParameters front = readSide("Front Image Parameters", deviceIni, s.frontCamera);
    SideImageParameters rear = readSide("Rear Image Parameters", deviceIni, s.rearCamera);
    // The key says suppress and the field says write, so the test is inverted: only the value 1
    // stops the private tags, and a missing key leaves them on.
    context.WritePrivateTiffTags = readInt("Image Parameters", "SuppressPrivateTiffTags", 0, deviceIni) != 1;

    // The previous run's list goes first, so when neither side asks for an alternate threshold the
    // context ends up with none.
    FreeAltThresholdList(context);
    if (front.AlternateThresholdEnabled != 0 || rear.AlternateThresholdEnabled != 0) {
        const std::string docs = joined(context.writeRoot, "\\bin\\AltTDocs.txt");
        // The regions' default threshold: the level of the side that asks
        // for the alternate threshold, the front first.
        const int32_t level = front.AlternateThresholdEnabled != 0 ? front.AlternateThresholdLevel
                                                                   : rear.AlternateThresholdLevel;
        // One level serves both sides: with front and rear both enabled at -8 and -4, the regions
        // default to -8. The loader runs before the lock is taken, so threads using the list are
        // not held up by file reading.
        std::unique_ptr<AltThresholdList> list;
        if (context.loadAltThresholdList) list = context.loadAltThresholdList(docs, level);
        // With no loader or no list, both sides are switched off. This has to happen before the
        // image sections are read, because the descriptors copy the flag from `front` and `rear`.
        if (!list) front.AlternateThresholdEnabled = rear.AlternateThresholdEnabled = 0;
        std::lock_guard<std::mutex> guard(context.altThresholdLock);
        context.altThresholdList = std::move(list);
    }

    // Reader set-up file.
    char soundMapFile[kSettingsPathBytes];
    // The sound names come from a second file that the reader set-up file names, not from the
    // reader file itself.
    readText("GENERAL", "SOUNDMAPPINGFILE", "", soundMapFile, readerFile);
    copyText(s.soundsFolder, joined(context.writeRoot, "\\Sounds\\"));
    for (int i = 0; i < kSoundCount; ++i)
        readText("SOUNDMAP", kSoundMapKeys[i], kDefaultSoundName, s.sounds[i], soundMapFile);
    s.TRUNCATIONLENGTH = readInt("GENERAL", "TRUNCATIONLENGTH", 0, readerFile);
    s.MICRCOMBINED = readInt("GENERAL", "MICRCOMBINED", 0, readerFile);
    s.RETURNDOCLENGTH = readInt("GENERAL", "RETURNDOCLENGTH", 1, readerFile);
    s.NOSPACESFROMREADER = readInt("GENERAL", "NOSPACESFROMREADER", 0, readerFile);

    const char* ph = "PAPERHANDLING";
    s.REPORTDOUBLEDOCBASEDONLEN = static_cast<int16_t>(readInt(ph, "REPORTDOUBLEDOCBASEDONLEN", 0, readerFile));
    s.DISABLEDOUBLEDOCDETECT = readInt(ph, "DISABLEDOUBLEDOCDETECT", 0, readerFile);
    s.ENABLEDOUBLEDOCCALIBRATE = readInt(ph, "ENABLEDOUBLEDOCCALIBRATE", 0, readerFile);
    s.DISABLEFEEDEREMPTYDETECT = readInt(ph, "DISABLEFEEDEREMPTYDETECT", 0, readerFile);
    s.ENABLEHOPPEREMPTYEVENT = readInt(ph, "ENABLEHOPPEREMPTYEVENT", 0, readerFile);
    s.DISABLESTARTBUTTON = readInt(ph, "DISABLESTARTBUTTON", 0, readerFile);
    s.DISABLEBUTTONCLEAR = readInt(ph, "DISABLEBUTTONCLEAR", 0, readerFile);
    s.AUTOFEEDTIMEOUT = readInt(ph, "AUTOFEEDTIMEOUT", 0, readerFile);
    s.RUNAT30DPM = static_cast<uint8_t>(readInt(ph, "RUNAT30DPM", 0, readerFile));
    s.AddingMachineTape = readInt(ph, "AddingMachineTape", 0, readerFile);
    s.MAXPAGELENGTH = readInt(ph, "MAXPAGELENGTH", 0, readerFile);
    // A length outside the range becomes 0, the same as a missing key.
    if (s.MAXPAGELENGTH < 0 || s.MAXPAGELENGTH > kMaxPageLengthMax) s.MAXPAGELENGTH = 0;

    s.DisableMicrBaselineAdjustment = readInt("Track", "DisableMicrBaselineAdjustment", 0, deviceIni);
    s.FlipRotateMinMicrCodelineLength =
        readInt("Track", "FlipRotateMinMicrCodelineLength", kDefaultFlipRotateMinMicrLength, deviceIni);

    for (int i = 0; i < kReaderCount; ++i) readReader(context, i, readerFile, s.readers[i]);

    // The reader file can turn the handler on but never off: a switch that is already set, whether
    // by the manager's own file or by an earlier run, is not read again.
    if (context.switches && context.switches->EnableExceptionHandler == 0)
        context.switches->EnableExceptionHandler =
            readInt("ExceptionHandling", "EnableExceptionHandler", 0, readerFile);

    // Image set-up file.
    const char* gen = "GENERAL";
    // A missing key gives -1, which like any negative value ends as 0.
    s.OUTPUTTYPE = std::max(readInt(gen, "OUTPUTTYPE", -1, imageFile), 0);
    readText(gen, "RUNFILENAME", "", s.RUNFILENAME, imageFile);
    s.REDFILTER = readInt(gen, "REDFILTER", 0, imageFile);
    s.GRAYSTRETCH = readInt(gen, "GRAYSTRETCH", 0, imageFile);
    s.WHITEFILL = readInt(gen, "WHITEFILL", 0, imageFile);
    s.DESKEW = readInt(gen, "DESKEW", 0, imageFile);
    s.CAPTUREREADERDATA = readInt(gen, "CAPTUREREADERDATA", 0, imageFile);
    // The key is a selector and not a resolution: 1 picks 200, 3 picks 300, and anything else,
    // including a missing key, picks 240.
    switch (readInt(gen, "200DPI", 0, imageFile)) {
        case 1: s.imageResolution = kResolution200; break;
        case 3: s.imageResolution = kResolution300; break;
        default: s.imageResolution = kResolution240; break;
    }
    s.PageResolution = readInt(gen, "PageResolution", 0, imageFile);
    // Needs `imageResolution` from the switch above. With PageResolution missing and 200DPI set to
    // 3, pages are taken at 300 as well.
    if (s.PageResolution != kResolution200 && s.PageResolution != kResolution240 &&
        s.PageResolution != kResolution300)
        s.PageResolution = s.imageResolution;
    // Limits only the upper end: 2 becomes 1, while 0 and negative values pass unchanged.
    s.PageImageOrientation = std::min(readInt(gen, "PageImageOrientation", 1, imageFile), 1);
    s.PageImageMinHeight = readInt(gen, "PageImageMinHeight", 95, imageFile);
    s.PageImageMinWidth = readInt(gen, "PageImageMinWidth", 50, imageFile);
    s.PageImageBothDimensions = readInt(gen, "PageImageBothDimensions", 0, imageFile);
    s.AlternateThreshold = readInt(gen, "AlternateThreshold", 0, imageFile) == 1;
    s.JFIF = readInt(gen, "JFIF", 0, imageFile) == 1;
    s.IncreasedThroughputUV = readInt(gen, "IncreasedThroughputUV", 0, imageFile);
    s.AutoFlip = readInt(gen, "AutoFlip", 0, imageFile);
    s.AutoRotate = readInt(gen, "AutoRotate", 0, imageFile);
    results.IMAGECOMPLETE_JPEG_WITHOUT_TIFF = readInt(gen, "IMAGECOMPLETE_JPEG_WITHOUT_TIFF", 0, imageFile);
    results.snippetsEarly = readInt("OIMG", "SNIPPETSEARLY", 0, imageFile);
    // The OIM section is consulted only when OIMG gives 0, so a non-zero OIMG value wins.
    if (results.snippetsEarly == 0) results.snippetsEarly = readInt("OIM", "SNIPPETSEARLY", 0, imageFile);

    // Colour and ultraviolet renditions.
    ImageDescriptor* img = s.images;
    auto readBitmapTypes = [&](const char* frontColour, const char* rearColour, const char* frontUv) {
        img[kFrontColour].compressionType = readInt(frontColour, "COMPRESSIONTYPE", 0, imageFile);
        img[kRearColour].compressionType = readInt(rearColour, "COMPRESSIONTYPE", 0, imageFile);
        img[kFrontUv].compressionType = readInt(frontUv, "COMPRESSIONTYPE", 0, imageFile);
    };
    readBitmapTypes("OIMFRONTCOLORIMAGE", "OIMREARCOLORIMAGE", "OIMFRONTUVIMAGE");
    // Only codes 7 and 20 in a colour slot, or 20 in the ultraviolet slot, make the upstream
    // sections count. Otherwise the second read replaces all three slots with the downstream
    // values, even where an upstream section held some other non-zero code.
    const bool upstreamColourSet =
        img[kFrontColour].compressionType == kCompressionColourGrey ||
        img[kRearColour].compressionType == kCompressionColourGrey ||
        img[kFrontColour].compressionType == kCompressionBitmap ||
        img[kRearColour].compressionType == kCompressionBitmap || img[kFrontUv].compressionType == kCompressionBitmap;
    if (!upstreamColourSet) readBitmapTypes("FRONTCOLORIMAGE", "REARCOLORIMAGE", "FRONTUVIMAGE");
    // Only the bitmap rendition stays in a colour slot; any other code is a
    // rendition of the grey image pipeline and moves there.
    auto moveToGrey = [img](ImageDescriptorIndex from, ImageDescriptorIndex to) {
        if (img[from].compressionType == kCompressionBitmap) return;
        img[to].compressionType = img[from].compressionType;
        img[from].compressionType = kCompressionOff;
    };
    // The ultraviolet code goes to the second front image, the colour codes to the first image of
    // their side. For example a front colour code of 7 leaves that slot at 0 and puts 7 in
    // `kFrontImage1`, which makes `colourGrey` true below.
    moveToGrey(kFrontColour, kFrontImage1);
    moveToGrey(kFrontUv, kFrontImage2);
    moveToGrey(kRearColour, kRearImage1);

    // Has to be set before `readCarSetup`, which takes the section for the snippet corners from
    // it.
    context.carDocType = readInt("CAR", "OIMDOCTYPE", kDefaultCarDocType, imageFile);
    const bool colourGrey = img[kFrontImage1].compressionType == kCompressionColourGrey ||
                            img[kRearImage1].compressionType == kCompressionColourGrey;
    // A moved code 7 in the first image of either side rules out the grey sections and the CAR
    // set-up, so the moved types stand as they are. In the other case the sections are read over
    // them.
    if (!colourGrey) {
        readImageSections(kUpstreamSections, front, rear, imageFile, s);
        bool carRequested = false;
        // The downstream names are tried only when all five upstream images are off; a single
        // active one keeps the upstream set. The imager flag is set on this path even if the
        // downstream sections turn out to be off too.
        if (img[kFrontImage1].compressionType == 0 && img[kFrontImage2].compressionType == 0 &&
            img[kFrontImage3].compressionType == 0 && img[kRearImage1].compressionType == 0 &&
            img[kRearImage2].compressionType == 0) {
            s.TreatImagerAsDownstreamImager = 1;
            readImageSections(kDownstreamSections, front, rear, imageFile, s);
            const int32_t type1 = img[kFrontImage1].compressionType;
            // Codes 96 to 99 in the first front image ask for the CAR set-up without a snippet;
            // they are looked for only among the downstream sections.
            carRequested = type1 >= kCompressionCarOnlyFirst && type1 <= kCompressionCarOnlyLast;
        }
        if (img[kFrontImage3].compressionType != 0 || carRequested) readCarSetup(context, imageFile, s, front);
    }

    readEndorser(context, endorserFile, deviceIni, s);
    return results;
}

FittedDevices ReadFittedDevices(const std::string& writeRoot) {
    const std::string file = joined(runtimeRoot(writeRoot), "HVE\\QuindleCfg.ini");
    auto get = [&file](const char* key, int32_t defaultValue) { return readInt("ACTUAL", key, defaultValue, file); };
    struct Flag {
        const char* key;
        int32_t defaultValue;
        uint32_t bit;
    };
    // Each entry is an independent yes or no, and any non-zero value sets its bit. The feeder
    // alone is assumed present when its key is missing.
    static constexpr Flag kFlags[] = {
        {"FeederFitted", 1, kFittedFeeder},         {"ManualDropFitted", 0, kFittedManualDrop},
        {"EncoderFitted", 0, kFittedEncoder},       {"EndorserFitted", 0, kFittedEndorser},
        {"FrontStampFitted", 0, kFittedFrontStamp}, {"RearStampFitted", 0, kFittedRearStamp},
        {"CLIFitted", 0, kFittedCli},               {"ZezizFilmerFitted", 0, kFittedFilmer},
        {"HSEMFitted", 0, kFittedHsem},             {"CARFitted", 0, kFittedCar},
        {"SecondaryFeederFitted", 0, kFittedSecondaryFeeder}, {"ImgBuildLevel", 0, kFittedImgBuildLevel},
    };
    FittedDevices fitted;
    for (const Flag& f : kFlags)
        if (get(f.key, f.defaultValue) != 0) fitted.devicesFitted |= f.bit;

    if (get("ReaderFitted", 1) != 0) {
        static constexpr const char* kReaderIds[] = {"Reader1ID", "Reader2ID", "Reader3ID"};
        // With no reader keys present, the first reader defaults to 3 and so reports an OCR
        // reader. These codes are not those of READERID: here 1 and 2 are MICR, whereas
        // `isMicrReaderType` also accepts 0 and 3.
        static constexpr int32_t kReaderIdDefaults[] = {3, 0, 0};
        int micrReaders = 0;
        for (int i = 0; i < 3; ++i) {
            const int32_t id = get(kReaderIds[i], kReaderIdDefaults[i]);
            if (id == 1 || id == 2) {
                // MICR bits follow the order of the MICR readers found, not the reader's position.
                // IDs 1, 3, 2 set the first MICR bit, the OCR bit and then the second MICR bit; a
                // third MICR reader is counted but sets none.
                if (micrReaders == 0) fitted.devicesFitted |= kFittedMicrReader1;
                if (micrReaders == 1) fitted.devicesFitted |= kFittedMicrReader2;
                ++micrReaders;
            } else if (id == 3 || id == 4 || id == 5 || id == 7) {
                fitted.devicesFitted |= kFittedOcrReader;
            }
        }
    }
    int32_t imageModule = get("ICMFitted", 1);
    // The upstream key matters only when ICMFitted is explicitly 0, and it too defaults to 1, so
    // both must be 0 for the image module to be reported absent.
    if (imageModule == 0) imageModule = get("UpstreamImageFitted", 1);
    if (imageModule != 0) fitted.devicesFitted |= kFittedImageModule;
    int32_t printer = get("MasterPrinterFitted", 0);
    // Either key is enough to report a printer, and with both missing there is none.
    if (printer == 0) printer = get("PrinterFitted", printer);
    if (printer != 0) fitted.devicesFitted |= kFittedPrinter;

    // The cast keeps only the low 16 bits of the number read.
    fitted.stackerPockets = static_cast<uint16_t>(get("StackerPockets", 0));
    return fitted;
}

}  // namespace kvmgr
