// The USB manager's readers of INI files: the application's set-up files and
// "Device.ini" into `ApplicationSettings` at every M_READYTOPROCESS, the
// capabilities file "QuindleCfg.ini" for the power-up and connected events, and
// the manager's own switches in "QuindleManager.ini".
//
// All files are read with the profile functions of platform/ini_file.h: a
// missing file or key gives the compiled-in default and a file that cannot be
// parsed reads as empty, so every reader always succeeds. Paths are
// Windows-style, built from the write root as the manager was given it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "managers/shell/application_settings.h"

namespace kvmgr {

class WCTrace;

// Defaults and limits of the set-up files.
inline constexpr int32_t kJpegQualityMax = 100;   // outside 0..100: 0, the application's value
inline constexpr int32_t kContrastMax = 100;      // contrast and brightness clamp to 0..100
inline constexpr int32_t kNeutralContrast = 50;   // both 50: grey-level stretch on by default
inline constexpr int32_t kResolution200 = 200;
inline constexpr int32_t kResolution240 = 240;
inline constexpr int32_t kResolution300 = 300;
inline constexpr int32_t kMaxPageLengthMax = 2;
inline constexpr int32_t kPrintDensityMax = 2;
inline constexpr int32_t kRedFilterForType4 = 2;
inline constexpr int32_t kDefaultCarDocType = 1;
inline constexpr SnippetCorners kDefaultSnippetCorners = {27, 28, 0, 10};
inline constexpr const char* kDefaultIcrFolder = "APP_Pers";
inline constexpr const char* kDefaultSoundName = "DEFAULT";
inline constexpr const char* kDefaultEndorserFontOptions = "65s";
inline constexpr const char* kDefaultReaderFonts[kReaderCount] = {"MICRFONT.FON", "MICROCR.FON",
                                                                  "A4E13B.FON"};
inline constexpr int32_t kDefaultReaderTypes[kReaderCount] = {9, 4, 6};

// The trace lines of the readers, as free text.
inline constexpr const char* kReaderFontMissingText =
    "RQINIFILE: The reader font file %s doesn't exist, the reader %d disabled!!!";
inline constexpr const char* kTopBelowBottomText =
    "Top Reader Position is Smaller than the Bottom, Setting all to 0";
inline constexpr const char* kLeftBelowRightText =
    "Left Reader Position is Smaller than the Right, seting all to 0";
inline constexpr const char* kEndorserFontMissingText =
    "RQINIFILE: The font file %s in endorser.ini doesn't exist!!! Use default font";

// The alternate-threshold document list belongs to the image library, which
// loads and searches it; the configuration reader only decides when one exists.
class AltThresholdList {
public:
    virtual ~AltThresholdList() = default;
    // Writes the sorted list and its regions to path (a Linux path).
    virtual void Dump(const std::string& path) const { (void)path; }
    // Frees the list's entries; the list stays usable.
    virtual void Clear() {}
};
// Creates a list from the document file (write root "\bin\AltTDocs.txt")
// with the configured alternate threshold level as the regions' default
// threshold; null when the file gives no documents.
using AltThresholdListLoader =
    std::function<std::unique_ptr<AltThresholdList>(const std::string& path, int32_t defaultThreshold)>;

// The manager's switches in write root "\Config\QuindleManager.ini", as read.
struct ManagerSwitches {
    int32_t EnableHexwicks = 0;          // only 1 switches the statistics client on
    int32_t EnableExceptionHandler = 0;  // only 1 switches the exception-handler support on
    int32_t EnableRealtimeTrace = 0;     // any non-zero value switches the echo on
};
ManagerSwitches ReadManagerSwitches(const std::string& writeRoot);

// What ReadAppIniFiles needs from the manager and what it leaves there besides
// the record. One per manager; used on the application-link thread only.
struct ConfigReaderContext {
    std::string writeRoot;         // trkBaseWrite, without a separator at its end
    WCTrace* trace = nullptr;      // borrowed from the manager; null traces nothing
    // Borrowed: the switches the manager read at start-up; the reader set-up
    // file may switch the exception handler on. Null ignores that key.
    ManagerSwitches* switches = nullptr;
    AltThresholdListLoader loadAltThresholdList;  // empty: no list can be loaded

    // Results kept outside the record. The list is replaced on the link
    // thread and read by the flow and the diagnostic report, always under
    // its lock (WithAltThresholdList).
    std::unique_ptr<AltThresholdList> altThresholdList;
    std::mutex altThresholdLock;
    bool WritePrivateTiffTags = true;
    int32_t carDocType = kDefaultCarDocType;  // OIMDOCTYPE of the image set-up file
};

// The two values ReadAppIniFiles hands back to RQManager.
struct AppIniResults {
    int32_t IMAGECOMPLETE_JPEG_WITHOUT_TIFF = 0;
    int32_t snippetsEarly = 0;  // OIMG SNIPPETSEARLY, else OIM SNIPPETSEARLY
};

// Fills settings from the three set-up files named by M_READYTOPROCESS and
// from the manager's files. Null paths count as empty; always succeeds.
AppIniResults ReadAppIniFiles(ConfigReaderContext& context, ApplicationSettings& settings,
                              const char* readerFile, const char* endorserFile,
                              const char* imageFile);

// Clears and deletes the alternate-threshold document list, if any.
void FreeAltThresholdList(ConfigReaderContext& context);
// Calls use with the list (null when none exists) under the list's lock.
void WithAltThresholdList(ConfigReaderContext& context, const std::function<void(const AltThresholdList*)>& use);

// Section ACTUAL of runtime root "\HVE\QuindleCfg.ini".
struct FittedDevices {
    uint16_t stackerPockets = 0;
    uint32_t devicesFitted = 0;
};
FittedDevices ReadFittedDevices(const std::string& writeRoot);

// Bits of the devices-fitted set.
inline constexpr uint32_t kFittedFeeder = 0x1;
inline constexpr uint32_t kFittedManualDrop = 0x2;
inline constexpr uint32_t kFittedEncoder = 0x4;
inline constexpr uint32_t kFittedRearStamp = 0x8;
inline constexpr uint32_t kFittedFrontStamp = 0x10;
inline constexpr uint32_t kFittedEndorser = 0x20;
inline constexpr uint32_t kFittedFilmer = 0x80;
inline constexpr uint32_t kFittedImageModule = 0x20100;
inline constexpr uint32_t kFittedCar = 0x200;
inline constexpr uint32_t kFittedHsem = 0x400;
inline constexpr uint32_t kFittedCli = 0x800;
inline constexpr uint32_t kFittedPrinter = 0x1000;
inline constexpr uint32_t kFittedSecondaryFeeder = 0x2000;
inline constexpr uint32_t kFittedOcrReader = 0x4000;
inline constexpr uint32_t kFittedMicrReader1 = 0x8000;
inline constexpr uint32_t kFittedMicrReader2 = 0x10000;
inline constexpr uint32_t kFittedImgBuildLevel = 0x40000;

// "Image Parameters" DisableImageOnReadyToProcessErrors of "Device.ini" (default 1).
int32_t ReadDisableImageOnReadyToProcessErrors(const std::string& writeRoot);

// Paths under the write root, Windows-style.
std::string runtimeRoot(const std::string& writeRoot);  // write root + "\Quindle\"
std::string deviceIniPath(const std::string& writeRoot);

}  // namespace kvmgr
