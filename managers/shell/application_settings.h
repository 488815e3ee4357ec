// The settings record of one run of scanning: what the application's reader,
// endorser and image set-up files and the manager's "Device.ini" say, filled
// at every M_READYTOPROCESS (config_readers.h). The application-link thread
// keeps a working copy that also carries the parameters of some methods; at
// M_READYTOPROCESS `RQManager` snapshots it as the current configuration that
// every other manager thread reads.
//
// The record stays inside the manager's process and is copied as a whole by
// value, so it is a plain, trivially copyable struct: fixed character arrays
// (never std::string) keep the texts' cut lengths and let a snapshot be taken
// with one assignment under the manager lock, with nothing allocated. It never
// reaches shared memory, a file or the wire, so its size is not pinned.
//
// Fields are named as the INI keys that fill them; fields without a key of
// their own have descriptive names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kvmgr {

inline constexpr std::size_t kSettingsPathBytes = 260;  // MAX_PATH of the set-up files' texts
inline constexpr std::size_t kEndorseLineBytes = 95;     // 94 characters and the terminator
inline constexpr int kEndorseLineCount = 4;
inline constexpr std::size_t kSwitchStringBytes = 4;     // 3 characters
inline constexpr int kSwitchStringCount = 3;
inline constexpr int kSwitchPositionCount = 8;
inline constexpr std::size_t kUvGainFactorBytes = 10;   // 9 characters
inline constexpr std::size_t kSoundNameBytes = 9;       // 8 characters
inline constexpr int kSoundCount = 9;
inline constexpr int kReaderCount = 3;
inline constexpr int kEndorserFontFileCount = 8;        // FONTFILE9 to FONTFILE16
inline constexpr int kFirstEndorserFontFile = 9;
inline constexpr int kEndorserLogoCount = 16;           // LOGO1 to LOGO16
inline constexpr int kSnippetDocTypeCount = 500;        // DOCTYPE000 to DOCTYPE499

// Reader types as the manager treats them.
inline constexpr int32_t kReaderOff = 10;
inline constexpr int32_t kReaderCombinedMicr = 11;
inline constexpr int32_t kReaderAcceptedNoRead = 12;

constexpr bool isMicrReaderType(int32_t type) {
    return (type >= 0 && type <= 3) || type == 8 || type == 9 || type == kReaderCombinedMicr;
}
constexpr bool isOcrReaderType(int32_t type) { return type == 4 || type == 6; }

// Compression type codes with a fixed meaning in the manager; what each code
// produces belongs to the image library.
inline constexpr int32_t kCompressionOff = 0;
inline constexpr int32_t kCompressionColourGrey = 7;  // 7 and 8 are colour-camera grey renditions
inline constexpr int32_t kCompressionColourGreyHigh = 8;
inline constexpr int32_t kCompressionBitmap = 20;     // colour, ultraviolet or grey BMP
inline constexpr int32_t kCompressionCarOnlyFirst = 96;  // 96 to 99 in FRONTIMG1: CAR set-up, no image
inline constexpr int32_t kCompressionCarOnlyLast = 99;

struct SwitchString {
    char text[kSwitchStringBytes];  // SWITCHSTRINGn
    int32_t font;                   // SWITCHSTRINGnFONT
};

struct SwitchPosition {
    int32_t position;  // SWITCHPOSn
    int32_t font;      // SWITCHPOSnFONT
};

// One code-line reader, READER1 to READER3 of the reader set-up file.
struct ReaderSettings {
    int32_t type;  // READERID
    char FONTNAME[kSettingsPathBytes];
    int32_t NUMBEROFCHARS;
    int32_t INITIALFONT;
    SwitchString switchStrings[kSwitchStringCount];
    SwitchPosition switchPositions[kSwitchPositionCount];
    int32_t REPORTFONTSWITCHING;
    int32_t AUTOMATICPOSITIONINGACTIVE;
    int32_t TOPPOSITION;
    int32_t BOTTOMPOSITION;
    int32_t LEFTPOSITION;
    int32_t RIGHTPOSITION;
    int32_t ENABLEDASHES;
};

// Words 2 to 6 of an image descriptor mean different things by compression
// type; each view names them for one kind of rendition.
struct BitonalImageWords {     // types 2, 4, 9, 10, 13 (rear: 2)
    int32_t threshold;         // THRESHOLD of the image section
    int32_t spotVoid;          // EnableSpotVoid of the side
    int32_t whiteFill;         // EnableWhiteFill of the side
    int32_t altThresholdEnabled;  // AlternateThresholdEnabled of the side
    int32_t altThresholdLevel;    // AlternateThresholdLevel of the side
};
struct GreyImageWords {        // types 3, 8, 11, 12, 14 (rear: 3, 8) and rear type 5
    int32_t jpegCompression;   // JPEGCOMPRESSION of the image section
    int32_t jpegQuality;       // ColorJPEGQuality for type 8, HighResJPEGQuality for rear 5, else JPEGQuality
    int32_t brightness;        // likewise ColorBrightness / HighResBrightness / Brightness
    int32_t contrast;          // likewise ColorContrast / HighResContrast / Contrast
    int32_t grayLevelStretch;  // EnableGrayLevelStretch of the side (not for rear type 5)
};
struct SnippetImageWords {     // front image 3
    int32_t jpegCompression;
    int32_t SNIP1X1;
    int32_t SNIP1Y1;
    int32_t SNIP1X2;
    int32_t SNIP1Y2;
};

// Nine words per rendition.
struct ImageDescriptor {
    int32_t compressionType;
    union {
        BitonalImageWords bitonal;
        GreyImageWords grey;
        SnippetImageWords snippet;
    };
    // Snippet only: HighResJPEGQuality, HighResBrightness, HighResContrast of the front camera.
    int32_t highResJpegQuality;
    int32_t highResBrightness;
    int32_t highResContrast;
};
static_assert(sizeof(ImageDescriptor) == 9 * sizeof(int32_t));

enum ImageDescriptorIndex : int {
    kFrontImage1 = 0,
    kFrontImage2,
    kFrontImage3,  // the snippet
    kRearImage1,
    kRearImage2,
    kFrontColour,
    kFrontUv,
    kRearColour,
    kImageDescriptorCount
};

// Per camera, from "Front Image Parameters" / "Rear Image Parameters" of "Device.ini".
struct CameraSettings {
    int32_t FramingAlgorithm;
    int32_t FramingThresholdDifference;
    int32_t EnableImageDeskew;
    int32_t MinimumDeskewAngle;
    char UVGainFactor[kUvGainFactorBytes];
    char UVGainFactorIDCard[kUvGainFactorBytes];
};

// The sounds of the SOUNDMAP section, in its order.
enum SoundIndex : int {
    kSoundSkewedDoc = 0,
    kSoundDoubleDoc,
    kSoundJam,
    kSoundFeederEmpty,
    kSoundConnected,
    kSoundDisconnected,
    kSoundApplicationReady,
    kSoundFatalError,
    kSoundButtonClick,
};
inline constexpr const char* kSoundMapKeys[kSoundCount] = {
    "SkewedDoc", "DoubleDoc",        "Jam",        "FeederEmpty", "Connected",
    "Disconnected", "ApplicationReady", "FatalError", "ButtonClick"};

struct SnippetCorners {
    int32_t SNIP1X1;
    int32_t SNIP1Y1;
    int32_t SNIP1X2;
    int32_t SNIP1Y2;
};

// A rear endorsement as the link thread lifts it out of M_STARTFLOW or
// M_PROCESSDOC: options, position, font number and the four lines with their
// lengths (the logo number is not lifted).
struct EndorsementWorkingCopy {
    int32_t options;
    int32_t position;
    int32_t fontNumber;
    int32_t lineLength[kEndorseLineCount];
    char line[kEndorseLineCount][kEndorseLineBytes];
};

inline constexpr std::size_t kPlaySoundNameBytes = 261;  // at most 260 characters
inline constexpr std::size_t kNvmBlockMethodBytes = 4064;

// Where the link thread puts the parameters of the methods it hands on. Only
// the working copy carries them; `ReadAppIniFiles` clears them with the rest.
struct MethodWorkingCopy {
    uint32_t flowDocumentCount;                  // M_STARTFLOW: the flow's document count
    EndorsementWorkingCopy flowEndorsement;      // M_STARTFLOW: next document's endorsement
    EndorsementWorkingCopy documentEndorsement;  // M_PROCESSDOC: this document's endorsement
    int32_t imageOptions;                        // M_PROCESSDOC
    int32_t appDocDIN;                           // M_PROCESSDOC
    int32_t stackerPocket;                       // M_PROCESSDOC
    int32_t carDocType;                          // M_PROCESSDOC: OIMDOCTYPE when not 0, else the block's
    EndorsementWorkingCopy nextEndorsement;      // M_PROCESSDOC: next document's endorsement
    int32_t ledState;                            // M_SETLED
    char soundFileName[kPlaySoundNameBytes];     // M_PLAYSOUND
    uint8_t nvmBlock[kNvmBlockMethodBytes];      // M_READNVMBLOCK, M_WRITENVMBLOCK
};

struct ApplicationSettings {
    int32_t methodId;  // the method last handled; 3 after ReadAppIniFiles
    int32_t sorterId;  // left 0 by ReadAppIniFiles; the link thread's scanner number
    int16_t REPORTDOUBLEDOCBASEDONLEN;
    int32_t TRUNCATIONLENGTH;
    int32_t MICRCOMBINED;
    int32_t RETURNDOCLENGTH;
    int32_t NOSPACESFROMREADER;
    ReaderSettings readers[kReaderCount];

    int32_t FlipRotateMinMicrCodelineLength;
    int32_t DisableMicrBaselineAdjustment;
    int32_t REDFILTER;
    int32_t imageResolution;  // dpi: 200, 240 or 300
    int32_t OUTPUTTYPE;
    char RUNFILENAME[kSettingsPathBytes];
    int32_t TreatImagerAsDownstreamImager;
    ImageDescriptor images[kImageDescriptorCount];

    int32_t GRAYSTRETCH;
    int32_t outputXML;  // the M_READYTOPROCESS XML output value
    int32_t CAPTUREREADERDATA;
    int32_t WHITEFILL;
    int32_t DESKEW;
    int32_t PageResolution;
    int32_t PageImageOrientation;
    int32_t PageImageMinHeight;
    int32_t PageImageMinWidth;
    int32_t PageImageBothDimensions;
    int32_t MAXPAGELENGTH;
    int32_t AddingMachineTape;

    CameraSettings frontCamera;
    CameraSettings rearCamera;

    int32_t IncreasedThroughputUV;
    int32_t AutoFlip;
    int32_t AutoRotate;

    int32_t PRESETENDORSEMENT;
    int32_t ENDREAROPTION;
    int32_t ENDREARPOSITION;
    int32_t ENDREARFONTNUMBER;
    int32_t ENDREARLOGONUMBER;
    char ENDREARLINE[kEndorseLineCount][kEndorseLineBytes];     // ENDREARLINE1 to 4
    char FONTFILE[kEndorserFontFileCount][kSettingsPathBytes];  // FONTFILE9 to 16
    char LOGO[kEndorserLogoCount][kSettingsPathBytes];          // LOGO1 to 16
    int32_t PRINTDENSITYLOGO[kEndorserLogoCount];               // PRINTDENSITYLOGO1 to 16
    int32_t endorserLines;  // the M_READYTOPROCESS endorser-lines word
    int32_t PresetEndorserSequenceNumberStartNotControlledByApp;
    int32_t presetSequenceStart;      // "SeqNum.ini" EndRearSequenceNumberStart
    int32_t presetSequenceIncrement;  // "Device.ini" EndRearSequenceNumberIncrement

    char soundsFolder[kSettingsPathBytes];
    char sounds[kSoundCount][kSoundNameBytes];  // by SoundIndex

    int32_t DISABLEDOUBLEDOCDETECT;
    int32_t DISABLEFEEDEREMPTYDETECT;
    int32_t ENABLEDOUBLEDOCCALIBRATE;
    int32_t DISABLESTARTBUTTON;
    int32_t DISABLEBUTTONCLEAR;
    int32_t AUTOFEEDTIMEOUT;
    int32_t ENABLEHOPPEREMPTYEVENT;

    SnippetCorners snippetTable[kSnippetDocTypeCount];  // by CAR document type

    int32_t NOPAUSEATENDORSELOOP;
    int32_t NOPROCESSDOCPOCKET;
    int32_t PRINTDENSITY;
    char DefaultFontOptions[kSettingsPathBytes];
    int32_t PresetFrank;

    uint8_t RUNAT30DPM;
    bool AlternateThreshold;
    bool JFIF;

    int32_t PAGEPRESETENDORSEMENT;
    int32_t PAGEENDREARPOSITION;
    char PAGEENDREARLINE[kEndorseLineCount][kEndorseLineBytes];  // PAGEENDREARLINE1 to 4
    char PAGELOGO[kSettingsPathBytes];
    int32_t PAGEPRINTDENSITYLOGO;
    int32_t PAGEPRESETFRANK;

    // From the M_READYTOPROCESS record.
    int32_t endRearSequenceNumberStart;
    int32_t endRearSequenceNumberIncrement;
    int32_t options;

    MethodWorkingCopy method;
};

static_assert(std::is_trivially_copyable_v<ApplicationSettings>);
static_assert(std::is_standard_layout_v<ApplicationSettings>);

}  // namespace kvmgr
