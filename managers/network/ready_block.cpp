#include "managers/network/ready_block.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "managers/network/net_trace.h"
#include "managers/network/scanner_protocol.h"
#include "platform/ini_file.h"
#include "platform/paths.h"

namespace kvomgr {
namespace {

namespace ini = platform::ini;
using rq::put;

constexpr size_t kReaderRecords = 26;
constexpr size_t kReaderBytes = 584;
constexpr size_t kEndorserRear = 3158;
constexpr size_t kEndorserLines = 3174;
constexpr size_t kEndorserFonts = 3554;
constexpr size_t kEndorserLogos = 4594;
constexpr size_t kSoundsFolder = 5634;
constexpr size_t kSoundNames = 5894;
constexpr size_t kPaperHandling = 5975;
constexpr size_t kDocTypes = 6003;
constexpr int kDocTypeCount = 500;
constexpr size_t kTextField = 260;

void putText(std::vector<uint8_t>& b, size_t at, const std::string& text, size_t size) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(b.data() + at, text.data(), n);
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(platform::resolvePath(path), ec);
}

void readReader(std::vector<uint8_t>& b, size_t at, int n, const std::string& file, const std::string& writeRoot) {
    static constexpr int32_t kTypes[] = {9, 4, 6};
    static constexpr const char* kFonts[] = {"MICRFONT.FON", "MICROCR.FON", "A4E13B.FON"};
    const std::string section = "READER" + std::to_string(n + 1);
    int32_t type = ini::getInt(section, "READERID", kTypes[n], file);
    std::string font = ini::getString(section, "FONTNAME", kFonts[n], file);
    put<int32_t>(b.data(), at + 264, ini::getInt(section, "NUMBEROFCHARS", 96, file));
    if (type == 4 || type == 6) {
        put<int32_t>(b.data(), at + 268, ini::getInt(section, "INITIALFONT", 0, file));
        for (int i = 0; i < 3; ++i) {
            const std::string key = "SWITCHSTRING" + std::to_string(i + 1);
            putText(b, at + 272 + i * 8, ini::getString(section, key, "", file), 4);
            put<int32_t>(b.data(), at + 276 + i * 8, ini::getInt(section, key + "FONT", 0, file));
        }
        for (int i = 0; i < 8; ++i) {
            const std::string key = "SWITCHPOS" + std::to_string(i + 1);
            put<int32_t>(b.data(), at + 296 + i * 8, ini::getInt(section, key, 0, file));
            put<int32_t>(b.data(), at + 300 + i * 8, ini::getInt(section, key + "FONT", 0, file));
        }
        put<int32_t>(b.data(), at + 360, ini::getInt(section, "REPORTFONTSWITCHING", 1, file));
    }
    put<int32_t>(b.data(), at + 364, ini::getInt(section, "AUTOMATICPOSITIONINGACTIVE", 0, file));
    const bool vertical = ini::getInt(section, "VERTICALUNITS", 0, file) != 0;
    int32_t top = ini::getInt(section, "TOPPOSITION", 0, file);
    int32_t bottom = ini::getInt(section, "BOTTOMPOSITION", 0, file);
    if (!vertical) {
        top *= 2;
        bottom *= 2;
    }
    int32_t left = ini::getInt(section, "LEFTPOSITION", 0, file) * 2;
    int32_t right = ini::getInt(section, "RIGHTPOSITION", 0, file) * 2;
    if (top < bottom) {
        TraceText("Top Reader Position is Smaller than the Bottom, Setting all to 0");
        top = bottom = left = right = 0;
    } else if (left < right) {
        TraceText("Left Reader Position is Smaller than the Right, seting all to 0");
        top = bottom = left = right = 0;
    }
    put<int32_t>(b.data(), at + 368, top);
    put<int32_t>(b.data(), at + 372, bottom);
    put<int32_t>(b.data(), at + 376, left);
    put<int32_t>(b.data(), at + 380, right);
    put<int32_t>(b.data(), at + 384, ini::getInt(section, "ENABLEDASHES", 0, file));

    std::string path;
    if (type <= 3 || type == 8 || type == 9 || type == 11) {
        path = writeRoot + "\\bin\\" + (font.empty() ? std::string("Micrfont.fon") : font);
    } else if (type == 4 || type == 6) {
        path = writeRoot + "\\RdrFonts\\" + font;
    }
    if (path.empty() || !fileExists(path)) {
        char text[600];
        std::snprintf(text, sizeof text, "RQINIFILE: The reader font file %s doesn't exist, the reader %d disabled!!!",
                      path.empty() ? font.c_str() : path.c_str(), n + 1);
        TraceText(text);
        type = 10;
    }
    put<int32_t>(b.data(), at, type);
    putText(b, at + 4, font, kTextField);
}

// One image kind: its compression type and parameter.
void readImage(std::vector<uint8_t>& b, size_t typeAt, const std::string& section, int32_t typeDefault,
               const std::string& file, bool rear) {
    const int32_t type = ini::getInt(section, "COMPRESSIONTYPE", typeDefault, file);
    put<int32_t>(b.data(), typeAt, type);
    int32_t param = 0;
    if (type == 2) {
        param = std::max(0, ini::getInt(section, "THRESHOLD", 8, file));
    } else if (type == 4) {
        param = ini::getInt(section, "THRESHOLD", 8, file);
        put<int32_t>(b.data(), rq::ready::kRedFilter, 2);
    } else if (type == 3 || (type == 5 && rear)) {
        param = ini::getInt(section, "JPEGCOMPRESSION", 8, file);
    }
    put<int32_t>(b.data(), typeAt + 4, param);
}

}  // namespace

ReadyBlockResult ReadAppIniFiles(const std::string& writeRoot, const std::string& readerFile,
                                 const std::string& imageFile, const std::string& endorserFile) {
    using namespace rq::ready;
    ReadyBlockResult result;
    std::vector<uint8_t>& b = result.block;
    b.assign(kBytes, 0);
    put<uint32_t>(b.data(), 0, rq::M_READYTOPROCESS);
    const std::string& rf = readerFile;
    const std::string& img = imageFile;
    const std::string& ef = endorserFile;
    const std::string device = writeRoot + "\\BIN\\device.ini";

    put<int16_t>(b.data(), 8, static_cast<int16_t>(ini::getInt("PAPERHANDLING", "REPORTDOUBLEDOCBASEDONLEN", 0, rf)));
    put<int32_t>(b.data(), 10, ini::getInt("GENERAL", "TRUNCATIONLENGTH", 0, rf));
    put<int32_t>(b.data(), 14, ini::getInt("GENERAL", "MICRCOMBINED", 0, rf));
    put<int32_t>(b.data(), 18, ini::getInt("GENERAL", "RETURNDOCLENGTH", 1, rf));
    put<int32_t>(b.data(), 22, ini::getInt("GENERAL", "NOSPACESFROMREADER", 0, rf));
    for (int n = 0; n < 3; ++n) readReader(b, kReaderRecords + n * kReaderBytes, n, rf, writeRoot);

    put<int32_t>(b.data(), kRedFilter, ini::getInt("GENERAL", "REDFILTER", 0, img));
    put<int32_t>(b.data(), kOutputType, std::max(0, ini::getInt("GENERAL", "OUTPUTTYPE", -1, img)));
    putText(b, kRunFileName, ini::getString("GENERAL", "RUNFILENAME", "", img), kTextField);

    // Colour sections first, then the image sections, then the plain ones.
    int32_t front = ini::getInt("OIMFRONTCOLORIMAGE", "COMPRESSIONTYPE", 0, img);
    int32_t rear = ini::getInt("OIMREARCOLORIMAGE", "COMPRESSIONTYPE", 0, img);
    if (front != 7 && rear != 7) {
        front = ini::getInt("FRONTCOLORIMAGE", "COMPRESSIONTYPE", 0, img);
        rear = ini::getInt("REARCOLORIMAGE", "COMPRESSIONTYPE", 0, img);
    }
    put<int32_t>(b.data(), kFront1Type, front);
    put<int32_t>(b.data(), kRear1Type, rear);
    if (front != 7 && rear != 7) {
        readImage(b, kFront1Type, "OIMFRONTIMG1", 0, img, false);
        readImage(b, kFront2Type, "OIMFRONTIMG2", 0, img, false);
        put<int32_t>(b.data(), kSnippetType, ini::getInt("OIMFRONTIMG3", "COMPRESSIONTYPE", 0, img));
        put<int32_t>(b.data(), kSnippetJpeg, ini::getInt("OIMFRONTIMG3", "JPEGCOMPRESSION", 8, img));
        readImage(b, kRear1Type, "OIMREARIMG1", 0, img, true);
        readImage(b, kRear2Type, "OIMREARIMG2", 0, img, true);
        const bool none = rq::get<int32_t>(b.data(), kFront1Type) == 0 && rq::get<int32_t>(b.data(), kFront2Type) == 0 &&
                          rq::get<int32_t>(b.data(), kSnippetType) == 0 && rq::get<int32_t>(b.data(), kRear1Type) == 0 &&
                          rq::get<int32_t>(b.data(), kRear2Type) == 0;
        if (none) {
            put<int32_t>(b.data(), kPlainSections, 1);
            readImage(b, kFront1Type, "FRONTIMG1", 2, img, false);
            readImage(b, kFront2Type, "FRONTIMG2", 3, img, false);
            put<int32_t>(b.data(), kSnippetType, ini::getInt("FRONTSNIP1", "COMPRESSIONTYPE", 5, img));
            put<int32_t>(b.data(), kSnippetJpeg, ini::getInt("FRONTSNIP1", "JPEGCOMPRESSION", 8, img));
            readImage(b, kRear1Type, "REARIMG1", 2, img, true);
            readImage(b, kRear2Type, "REARIMG2", 3, img, true);
        }
    }
    const int32_t front1 = rq::get<int32_t>(b.data(), kFront1Type);
    const bool storageOnly = front1 >= 96 && front1 <= 99;
    result.snippetsStored = ini::getInt("OIMG", "SNIPPETSEARLY", ini::getInt("OIM", "SNIPPETSEARLY", 0, img), img) != 0;

    // Snippet settings.
    std::string snippetIni;
    if (rq::get<int32_t>(b.data(), kSnippetType) == 5 || storageOnly) {
        snippetIni = ini::getString("CAR", "CARPARAMFILENAME", "", img);
        if (snippetIni.empty()) {
            snippetIni = writeRoot + "\\bin\\DefaultSnippet.ini";
            ini::writeString("CAR", "CARPARAMFILENAME", snippetIni, img);
        }
        if (ini::getString("ICRDIR", "ICR", "", snippetIni).empty() &&
            !ini::writeString("ICRDIR", "ICR", "APP_Pers", snippetIni))
            ini::writeString("ICRDIR", "ICR", "APP_Pers", writeRoot + "\\bin\\DefaultSnippet.ini");
        result.snippetIniPath = snippetIni;
    }
    result.carDocType = ini::getInt("CAR", "OIMDOCTYPE", 500, img);
    if (!snippetIni.empty()) {
        if (result.carDocType != 0) {
            char section[32];  // "DOCTYPE" and any long
            std::snprintf(section, sizeof section, "DOCTYPE%03ld", static_cast<long>(result.carDocType));
            static constexpr const char* kKeys[] = {"SNIP1X1", "SNIP1Y1", "SNIP1X2", "SNIP1Y2"};
            static constexpr int32_t kDefaults[] = {100, 100, 0, 0};
            for (int i = 0; i < 4; ++i) {
                const int32_t v = ini::getInt(section, kKeys[i], -0x7fffffff, snippetIni);
                const int32_t value = v == -0x7fffffff ? kDefaults[i] : v;
                if (v == -0x7fffffff) ini::writeString(section, kKeys[i], std::to_string(value), snippetIni);
                put<int32_t>(b.data(), kSnippetCorners + i * 4, value);
            }
        }
        for (int t = 0; t < kDocTypeCount; ++t) {
            char section[32];
            std::snprintf(section, sizeof section, "DOCTYPE%03ld", static_cast<long>(t));
            const size_t at = kDocTypes + static_cast<size_t>(t) * 16;
            put<int32_t>(b.data(), at, ini::getInt(section, "SNIP1X1", 100, snippetIni));
            put<int32_t>(b.data(), at + 4, ini::getInt(section, "SNIP1Y1", 100, snippetIni));
            put<int32_t>(b.data(), at + 8, ini::getInt(section, "SNIP1X2", 0, snippetIni));
            put<int32_t>(b.data(), at + 12, ini::getInt(section, "SNIP1Y2", 0, snippetIni));
        }
    } else {
        for (int t = 0; t < kDocTypeCount; ++t) {
            const size_t at = kDocTypes + static_cast<size_t>(t) * 16;
            put<int32_t>(b.data(), at, 100);
            put<int32_t>(b.data(), at + 4, 100);
        }
    }

    put<int32_t>(b.data(), 3030, ini::getInt("GENERAL", "GRAYSTRETCH", 0, img));
    put<int32_t>(b.data(), 3038, ini::getInt("GENERAL", "CAPTUREREADERDATA", 0, img));
    put<int32_t>(b.data(), 3042, ini::getInt("GENERAL", "WHITEFILL", 0, img));
    put<int32_t>(b.data(), 3046, ini::getInt("GENERAL", "DESKEW", 0, img));

    put<int32_t>(b.data(), kEndorserRear, ini::getInt("MJEREAR", "PRESETENDORSEMENT", 0, ef));
    put<int32_t>(b.data(), kEndorserRear + 4, ini::getInt("MJEREAR", "ENDREAROPTION", 0, ef));
    put<int32_t>(b.data(), kEndorserRear + 8, ini::getInt("MJEREAR", "ENDREARPOSITION", 1, ef));
    put<int32_t>(b.data(), kEndorserRear + 12, ini::getInt("MJEREAR", "ENDREARFONTNUMBER", 6, ef));
    for (int i = 0; i < 4; ++i) {
        putText(b, kEndorserLines + i * 95, ini::getString("MJEREAR", "ENDREARLINE" + std::to_string(i + 1), "", ef), 95);
        putText(b, kEndorserFonts + i * kTextField,
                ini::getString("MJEREAR", "FONTFILE" + std::to_string(i + 9), "", ef), kTextField);
        putText(b, kEndorserLogos + i * kTextField, ini::getString("MJEREAR", "Logo" + std::to_string(i + 1), "", ef),
                kTextField);
    }
    putText(b, kSoundsFolder, writeRoot + "\\Sounds\\", kTextField);
    const std::string soundMap = ini::getString("GENERAL", "SOUNDMAPPINGFILE", "DEFAULT", rf);
    static constexpr const char* kSounds[] = {"SkewedDoc", "DoubleDoc", "Jam", "FeederEmpty", "Connected",
                                              "Disconnected", "ApplicationReady", "FatalError", "ButtonClick"};
    for (int i = 0; i < 9; ++i) putText(b, kSoundNames + i * 9, ini::getString("SOUNDMAP", kSounds[i], "", soundMap), 9);
    static constexpr const char* kPaper[] = {"DISABLEDOUBLEDOCDETECT", "DISABLEFEEDEREMPTYDETECT",
                                             "ENABLEDOUBLEDOCCALIBRATE", "DISABLESTARTBUTTON", "AUTOFEEDTIMEOUT"};
    for (int i = 0; i < 5; ++i) put<int32_t>(b.data(), kPaperHandling + i * 4, ini::getInt("PAPERHANDLING", kPaper[i], 0, rf));
    put<int32_t>(b.data(), kHopperEmptyEnabled, ini::getInt("PAPERHANDLING", "ENABLEHOPPEREMPTYEVENT", 0, rf));

    put<int32_t>(b.data(), 14003, ini::getInt("MJEREAR", "NOPAUSEATENDORSELOOP", 0, ef));
    int32_t noPocket = ini::getInt("MJEREAR", "NOPROCESSDOCPOCKET", 1, ef);
    put<int32_t>(b.data(), 14007, noPocket == 1 || noPocket == 2 ? noPocket : 1);
    put<int32_t>(b.data(), kSpeed, ini::getInt("PAPERHANDLING", "RUNAT30DPM", 0, rf) == 1 ? 1 : 0);
    put<int32_t>(b.data(), 14015, ini::getInt("GENERAL", "200DPI", 0, img) == 1 ? 200 : 240);
    put<int32_t>(b.data(), 14019, ini::getInt("GENERAL", "AlternateThreshold", 0, img) == 1 ? 1 : 0);
    put<int32_t>(b.data(), 14023, ini::getInt("GENERAL", "JFIF", 1, img) == 1 ? 1 : 0);
    const int32_t density = ini::getInt("MJEREAR", "PRINTDENSITY", 1, ef);
    put<int32_t>(b.data(), 14087, density > 2 ? 1 : density);
    put<int32_t>(b.data(), 14091, ini::getInt("TRACK", "RunAt25IPS", 0, device));
    put<int32_t>(b.data(), 14095, ini::getInt("DoubleDocumentParameters", "DoubleDocumentAlgorithm", 0, device));
    for (int i = 0; i < 4; ++i)
        put<int32_t>(b.data(), 14099 + i * 4, ini::getInt("MJEREAR", "PRINTDENSITYLOGO" + std::to_string(i + 1), 3, ef));
    put<int32_t>(b.data(), 14115, ini::getInt("MJEREAR", "ENDREARLOGONUMBER", 0, ef));

    result.exceptionHandler = ini::getInt("ExceptionHandling", "EnableExceptionHandler", 0, rf) == 1;
    result.inkLowThreshold = static_cast<uint32_t>(
        ini::getInt("Endorser_With_TM1_Ink", "Standard_Ink_LowInkWarning ", 340000000, device));
    return result;
}

}  // namespace kvomgr
