// The host's option documents turned into the interface library's INI files,
// its properties and the settings the item flow keeps.
#include <strings.h>

#include <cmath>
#include <filesystem>

#include "platform/paths.h"
#include "platform/settings_store.h"
#include "plugin/core/plugin_main.h"
#include "plugin/support/call_logger.h"

namespace {

// A bit in the option word that the proxy keeps. EnableOptions clears it first and sets it again
// only when the rear endorser is needed and the current item cannot be endorsed.
constexpr int32_t kNextItemEndorsementBit = 4;
// Replaces every quality outside 1 to 100. The callers read an absent option as 0, so it also
// serves as their default.
constexpr int32_t kDefaultJpegQuality = 47;
constexpr const char* kDefaultImageRoot = "c:\\images";
// Where the endorser's bare font names are found; the settings store may name
// another folder.
constexpr const char* kFontsFolder = "/usr/share/fonts/truetype";
constexpr const char* kFontsSettingsKey = "SOFTWARE\\MIREVALE\\Fendrix";
constexpr const char* kFontsSettingsName = "FontsFolder";

bool optionIsTrue(const std::string& value) { return strcasecmp(value.c_str(), "true") == 0; }
bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Reads an optional sign and the digits after it and stops at the first other character, so
// "-12px" gives -12. Text without leading digits, a leading blank included, gives 0 and is not
// reported.
int32_t leadingInt(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 1000000000) value = value * 10 + (text[i++] - '0');
    return static_cast<int32_t>(negative ? -value : value);
}

std::string fontsFolder() {
    std::string folder;
    // A query result of 0 means success. A setting that exists but is empty is treated like a
    // missing one.
    if (platform::settings::queryString(kFontsSettingsKey, kFontsSettingsName, folder) == 0 && !folder.empty()) return folder;
    return kFontsFolder;
}

// The JPEG compression value of a host quality 1 to 100.
int32_t jpegCompression(int32_t quality) {
    // The scale runs backwards: a better quality gives a smaller number, and the fraction is cut
    // off. Quality 100 gives 0.15, so 0; quality 50 gives 7.65, so 7; quality 0 becomes 47 and
    // gives 8.1, so 8.
    if (quality > 100 || quality < 1) quality = kDefaultJpegQuality;
    return static_cast<int32_t>(15.15 - 0.15 * quality);
}

}  // namespace

// A failed write is logged and goes no further. Callers get no result and carry on with their
// remaining keys.
void PluginMain::WriteIni(IniFile& file, const char* section, const char* key, const std::string& value) {
    if (file.WriteString(section, key, value.c_str()) != 0)
        LogError("Could not write %s [%s] %s", file.GetFileName().c_str(), section, key);
}

void PluginMain::WriteIni(IniFile& file, const char* section, const char* key, int32_t value) {
    WriteIni(file, section, key, std::to_string(value));
}

// Answers in one of two ways. From idle the host is told at once, inside this call. From ready the
// result is true as well, but it only means that the way to idle was begun by a posted message.
// Any other state is refused.
bool PluginMain::PrepareToChangeOptions(std::string device) {
    PluginCallLogger logger("PluginMain::PrepareToChangeOptions(\"%s\")", DeviceName().c_str());
    if (!PluginBase::PrepareToChangeOptions(device)) return false;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // The endorser needs are dropped before the driver state is checked, so they are gone even
        // when the call is then refused for its state.
        needFrontEndorser_ = needRearEndorser_ = false;
    }
    // Read once, because the event thread can change the atomic between the comparisons. Both
    // tests and the error text then speak of the same state.
    const int32_t state = driverState_;
    if (state == DriverState_Idle) {
        ChangeDeviceState(DeviceName(), DeviceState_ReadyToChangeOptions);
        if (host_) host_->ReadyToChangeOptions(DeviceName());
        return true;
    }
    if (state == DriverState_Ready) {
        // Set before the message is posted, so that the flag is already there when the message is
        // handled.
        changeOptionsPending_ = true;
        PostToWindow(kMsgGotoTrivoIdle);
        return true;
    }
    LogError("PrepareToChangeOptions() called in unexpected Trivo state (%s),           expected TrivoState_Ready.",
             DriverStateName(state).c_str());
    return false;
}

// Takes in a new pair of option documents. The texts and readers are filled first because every
// helper below reads from them; the INI files are written next, and only then does the proxy get
// their paths. The last step is a posted message, so the scanner is not yet ready when this
// returns true.
bool PluginMain::EnableOptions(std::string device, std::string generic, std::string unique) {
    PluginCallLogger logger("PluginMain::EnableOptions(\"%s\", ...)", DeviceName().c_str());
    flowState_ = 3;
    // Held to the end of the method, so no other thread that takes the lock sees half of the old
    // and half of the new options. The mutex is recursive, so a method called from here may lock
    // it again.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!PluginBase::EnableOptions(device, generic, unique)) return false;
    genericText_ = generic;
    uniqueText_ = unique;
    genericReader_.SetXml(generic, "GenericOptions");
    uniqueReader_.SetXml(unique, "UniqueOptions");
    // SetupCodeLineParameters only ever sets this to true, so without the reset a need from
    // earlier options would remain.
    ocrReaderNeeded_ = false;
    // An absent option reads as "none" and gives -1. A word other than the three known ones leaves
    // the mode as it was.
    const std::string feedAny = uniqueReader_.GetString("feeding", "FeedAnyMode", "none");
    if (equalsNoCase(feedAny, "auto"))
        feedAnyMode_ = 12;
    else if (equalsNoCase(feedAny, "single"))
        feedAnyMode_ = 13;
    else if (equalsNoCase(feedAny, "none"))
        feedAnyMode_ = -1;
    invalidEndorserFontIsException_ = optionIsTrue(uniqueReader_.GetXmlValue("/UniqueOptions/General/InvalidEndorserFontnameException"));
    mainHopperTimeout_ = uniqueReader_.GetInt("Feeding", "MainHopperTimeout", 10) * 1000;
    if (proxy_) {
        // The other option bits are kept as they are. With 7 in the word it becomes 3 here, and
        // goes back to 7 only through the rear endorser branch below. When the configuration
        // reports endorsement of the current item, that wins and the bit stays clear.
        int32_t options = proxy_->GetZQIOptions() & ~kNextItemEndorsementBit;
        if (configFile_.GetInt("Actual", "CheckCurrentDocDynamicEndorsement", 0) != 0) {
            if (host_) host_->CurrentItemEndorsementSupported(DeviceName(), 1);
        } else if (needRearEndorser_) {
            if (host_) host_->NextItemEndorsementSupported(DeviceName(), 1, 1);
            options |= kNextItemEndorsementBit;
        }
        proxy_->SetZQIOptions(options);
    }
    // The order of these calls matters. EnableImageOptions sets the 200 dpi flags that
    // SetupTrivoIniAndImageMap uses to choose the grey entries, and the finished image map is read
    // in TranslateGenericOptions through CopyDriverOptions. The reject pocket override must also
    // be known before that last call.
    EnableImageOptions();
    SetupTrivoIniAndImageMap();
    overrideRejectPocket_ = optionIsTrue(uniqueReader_.GetXmlValue("/UniqueOptions/General/OverrideRejectPocket"));
    if (overrideRejectPocket_) LogInfo("Overriding reject pocket settings.");
    TranslateGenericOptions();
    // The three paths are settled in TranslateGenericOptions, so they can be handed over only
    // after it. The endorser or image path is empty when the options need no such device.
    if (proxy_) {
        proxy_->SetIRdrFontLoadPath(readerIniPath_.c_str());
        proxy_->SetIEndFontSetup(endorserIniPath_.c_str());
        proxy_->SetIImgCarSetupFilePath(imageIniPath_.c_str());
    }
    // Parsed a second time to tell an absent option from one that is not "true". Only an option
    // that is present and not "true" switches the waiting off.
    XmlFileInfo parsed;
    parsed.Parse(unique);
    if (parsed.PathExists("/UniqueOptions/General/WaitForTrivoIdleBeforeShuttingDown") &&
        !optionIsTrue(uniqueReader_.GetString("General", "WaitForTrivoIdleBeforeShuttingDown", "")))
        waitForIdleOnShutdown_ = false;
    // The state changes before the message is posted, so the handler finds Readying and not the
    // state before it.
    SetDriverState(DriverState_Readying);
    PostToWindow(kMsgGoReadyToProcess);
    return true;
}

// Writes the settings that do not concern the image map. CopyDriverOptions comes near the end
// because it applies the raw INI options, which must be able to replace what the earlier calls
// wrote.
void PluginMain::TranslateGenericOptions() {
    PluginCallLogger logger("PluginMain::TranslateGenericOptions()");
    SetupCodeLineParameters();
    // The key says "disable", so the option is turned round: "true" writes 0, and an absent option
    // writes 1.
    WriteIni(readerIni_, "PAPERHANDLING", "DISABLESTARTBUTTON",
             optionIsTrue(uniqueReader_.GetXmlValue("/UniqueOptions/Feeding/UseStartStopButton")) ? 0 : 1);
    // The defaults of these two differ. Stopping on an exception is on unless the option says
    // "false", while clearing the track is off unless its option says "true".
    exceptionStop_ = !equalsNoCase(uniqueReader_.GetXmlValue("/UniqueOptions/General/ExceptionStop"), "false");
    clearTrackAfterException_ = optionIsTrue(uniqueReader_.GetXmlValue("/UniqueOptions/General/ClearTrackAfterException"));
    // The unique option decides whenever it has any text, even against the generic one: a text
    // other than "true" turns detection off although the generic option asks for it. The generic
    // option counts only when the unique one is empty.
    const std::string enable = uniqueReader_.GetXmlValue("/UniqueOptions/DoubleFeedDetection/Enable");
    doubleFeedDetection_ = !enable.empty()
                               ? optionIsTrue(enable)
                               : optionIsTrue(genericReader_.GetXmlValue("/GenericOptions/OptionalDevices/NeedDoubleDocDetection"));
    // Pocket 1 unless the override is on and the host names the last pocket. Pockets count from 1,
    // so the number of pockets is also the last one's number: 4 pockets give pocket 4.
    rejectPocket_ = 1;
    if (overrideRejectPocket_ && genericReader_.GetXmlValue("/GenericOptions/Pockets/KalvueRejectPocket") == "LastPocket" &&
        proxy_)
        rejectPocket_ = static_cast<int16_t>(proxy_->GetCfgNumPockets());
    WriteIni(readerIni_, "PAPERHANDLING", "DISABLEDOUBLEDOCDETECT", doubleFeedDetection_ ? 0 : 1);
    if (needFrontEndorser_ || needRearEndorser_ || needFrontStamp_ || needRearStamp_) {
        endorserIniPath_ = endorserIni_.GetFileName();
        if (proxy_) proxy_->SetPEndRearPosition(2);
        if (needRearStamp_) {
            // All four logo keys are written each time, so a stamp file the host no longer names
            // does not linger from earlier options.
            for (int n = 1; n <= 4; ++n) {
                const std::string key = "LOGO" + std::to_string(n);
                WriteIni(endorserIni_, "MJEREAR", key.c_str(),
                         genericReader_.GetXmlValue("/GenericOptions/RearStamp/StampFile" + std::to_string(n)));
            }
        }
    } else {
        endorserIniPath_.clear();
    }
    SetupPocketParameters();
    if (proxy_) proxy_->SetIMandatoryDevices(0);
    readerIniPath_ = readerIni_.GetFileName();
    imageIniPath_ = needImaging_ ? imageIni_.GetFileName() : std::string();
    CopyDriverOptions();
    ReadDoubleDocMode();
}

void PluginMain::SetupPocketParameters() {
    PluginCallLogger logger("PluginMain::SetupPocketParameters()");
    const int32_t count = genericReader_.GetInt("Pockets", "PocketFullCount", 0);
    // An absent or negative count is written as 0.
    WriteIni(pocketIni_, "WATERFALL", "DOCSPERPOCKET", count < 0 ? 0 : count);
}

void PluginMain::ReadDoubleDocMode() {
    doubleDocMode_ = optionIsTrue(uniqueReader_.GetXmlValue("/UniqueOptions/Varcoe_DoubleDoc_Mode/Enable"));
}

// Takes the delays from the host's unique options file, not from the option text given to
// EnableOptions, so it does not depend on that method having run.
void PluginMain::ReadShutdownDelay() {
    std::string path;
    if (host_) host_->GetUniqueOptionsFileName(path);
    IniFile unique(path.c_str());
    // The default of -1 marks a delay that is not given and leaves the device INI alone. A delay
    // of 0 is a real value and is written.
    const int32_t delay21 = unique.GetInt("General", "OstrelShutdownDelay", -1);
    const int32_t delay23 = unique.GetInt("General", "OstrelZentorShutdownDelay", -1);
    // Taken only for the writes, after the call to the host, so the lock is not held while the
    // host runs.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (delay21 >= 0) WriteIni(deviceIni_, "TRACK", "ShutdownDelay21", delay21);
    if (delay23 >= 0) WriteIni(deviceIni_, "TRACK", "ShutdownDelay23", delay23);
}

// Sets the image flags that do not depend on which entry carries which image. It has to run before
// SetupTrivoIniAndImageMap, which reads the two 200 dpi flags set near its end.
void PluginMain::EnableImageOptions() {
    PluginCallLogger logger("PluginMain::EnableImageOptions(...)");
    imagesNeededForPocketDecision_ = false;
    if (needImaging_) {
        LogInfo("CapturingUpstreamImages enabled!");
        imagesNeededForPocketDecision_ =
            optionIsTrue(genericReader_.GetXmlValue("/GenericOptions/Imaging/ImagesNeededToMakePocketDecision"));
    }
    imageStorageSelection_ = 0;
    // One bit for each image that is to be stored. Storing FrontImage1 and RearImage1 gives 1 + 4
    // = 5. An empty value or exactly "None" sets no bit.
    const std::pair<const char*, int32_t> storage[] = {
        {"/GenericOptions/FrontImage1/StorageFile", 1}, {"/GenericOptions/FrontImage2/StorageFile", 2},
        {"/GenericOptions/FrontImage3/StorageFile", 64}, {"/GenericOptions/RearImage1/StorageFile", 4},
        {"/GenericOptions/RearImage2/StorageFile", 8},
    };
    for (const auto& [path, bit] : storage) {
        const std::string value = genericReader_.GetXmlValue(path);
        if (!value.empty() && value != "None") imageStorageSelection_ |= bit;
    }
    // Passed as text so that both digits reach the file; the number 0 would be written as a single
    // digit. This is the state for no storage, and the block below replaces it when an image is to
    // be stored.
    WriteIni(imageIni_, "GENERAL", "OUTPUTTYPE", "00");
    WriteIni(imageIni_, "GENERAL", "RUNFILENAME", "");
    if (imageStorageSelection_ != 0) {
        WriteIni(imageIni_, "GENERAL", "OUTPUTTYPE", "02");
        std::string rootFolder = genericReader_.GetXmlValue("/GenericOptions/Imaging/RootCaptureDirectory");
        if (rootFolder.empty()) {
            rootFolder = kDefaultImageRoot;
            LogInfo("WARNING: The image capture root directory was not defined.  Using \"%s\".", rootFolder.c_str());
        }
        // With an error code the call does not throw, and a folder that already exists is no
        // error. Only the last folder of the path is created, so its parents must exist. The proxy
        // gets the path as the host wrote it, not the resolved one.
        std::error_code ignored;
        std::filesystem::create_directory(platform::resolvePath(rootFolder), ignored);
        if (proxy_) proxy_->setImageStoragePath(rootFolder.c_str());
        // A name the host has already set is kept; otherwise the one held so far is used, which
        // starts as "Default".
        if (!imageFileSetNamed_) SetImageFileSetName(imageFileSetName_);
    }
    // Only "false" asks for images without the wrapping. An absent option or any other word counts
    // as wrapped.
    const std::string wrapped = uniqueReader_.GetString("Image.GENERAL", "JpegTiffWrapped", "true");
    const bool notWrapped = equalsNoCase(wrapped, "false");
    LogInfo("JpegTiffWrapped: %s", notWrapped ? "false" : "true");
    if (!notWrapped) {
        WriteIni(imageIni_, "GENERAL", "IMAGECOMPLETE_JPEG_WITHOUT_TIFF", 0);
        stripFrontGray_ = uniqueReader_.GetBool("Image.GENERAL", "StripFrontGrayScaleTiffHeader");
        stripRearGray_ = uniqueReader_.GetBool("Image.GENERAL", "StripRearGrayScaleTiffHeader");
        stripFrontUV_ = uniqueReader_.GetBool("Image.GENERAL", "StripFrontUVTiffHeader");
        rebuildFrontBitonal_ = optionIsTrue(uniqueReader_.GetXmlValue("/UniqueOptions/Image.GENERAL/RebuildFrontBitonalTiffHeader"));
        rebuildRearBitonal_ = optionIsTrue(uniqueReader_.GetXmlValue("/UniqueOptions/Image.GENERAL/RebuildRearBitonalTiffHeader"));
        // A format of 5 turns the stripping on even when the strip option read just above is off.
        if (uniqueReader_.GetXmlValue("/UniqueOptions/Image.FrontGrayscale/Format") == "5") stripFrontGray_ = true;
        if (uniqueReader_.GetXmlValue("/UniqueOptions/Image.RearGrayscale/Format") == "5") stripRearGray_ = true;
        if (uniqueReader_.GetXmlValue("/UniqueOptions/Image.UV/Format") == "5") stripFrontUV_ = true;
    } else if (networkScanner_) {
        // For a network scanner the header is to be taken off on the plug-in's side, so this
        // branch does not write the INI key that the other two set.
        stripFrontGray_ = stripRearGray_ = stripFrontUV_ = true;
    } else {
        WriteIni(imageIni_, "GENERAL", "IMAGECOMPLETE_JPEG_WITHOUT_TIFF", 1);
        stripFrontGray_ = stripRearGray_ = stripFrontUV_ = false;
        rebuildFrontBitonal_ = rebuildRearBitonal_ = false;
    }
    XmlFileInfo parsed;
    parsed.Parse(uniqueText_);
    const bool highRes = parsed.GetValue("/UniqueOptions/Image.GENERAL/HIGHRESOLUTIONGRAYSCALE ", true) == "true";
    auto grey = [&](const char* section, std::atomic<bool>& at200, std::atomic<int32_t>& resolution) {
        const int32_t r = uniqueReader_.GetInt(section, "Resolution", 200);
        // The text is tested because GetInt answers 200 for an absent option, which would look
        // like a request for 200. A given 100 sets the resolution to 100 and the flag to false; a
        // given 200 sets the flag; an absent one takes the flag from the high resolution option.
        if (uniqueReader_.GetXmlValue(std::string("/UniqueOptions/") + section + "/Resolution").empty()) {
            at200 = highRes;
            // None asked this time: one asked by earlier options no longer holds.
            resolution = 0;
        } else {
            resolution = r;
            at200 = r == 200;
        }
    };
    grey("Image.Front.Grayscale", frontGray200_, frontGrayResolution_);
    grey("Image.Rear.Grayscale", rearGray200_, rearGrayResolution_);
    // The 3 stands for no conversion asked, and an absent or unknown word gives it too. One side
    // with another value is enough to turn grayConversion_ on.
    auto format = [&](const char* path) {
        const std::string value = uniqueReader_.GetXmlValue(path);
        if (equalsNoCase(value, "BMP")) return 0;
        if (equalsNoCase(value, "JPEG")) return 1;
        return 3;
    };
    frontGrayFormat_ = format("/UniqueOptions/Image.Front.Grayscale/ImageFormat");
    rearGrayFormat_ = format("/UniqueOptions/Image.Rear.Grayscale/ImageFormat");
    grayConversion_ = frontGrayFormat_ != 3 || rearGrayFormat_ != 3;
}

// Lets the options dictate the image map. One compression other than 0 is enough to take over the
// whole map, and the result tells the caller to skip its own choice. Only the map is filled: the
// compression types in the INI file stay at the 0 the caller wrote, unless the raw INI options set
// them later.
bool PluginMain::ApplyImageOverrides() {
    const char* keys[] = {"front1.compression", "front2.compression", "front3.compression", "frontColor.compression",
                          "rear1.compression",  "rear2.compression",  "rearColor.compression"};
    int32_t v[7];
    bool any = false;
    for (int i = 0; i < 7; ++i) {
        v[i] = uniqueReader_.GetInt("Image.Override", keys[i], 0);
        any = any || v[i] != 0;
    }
    if (!any) return false;
    // The keys do not follow the entry numbers: the third front image goes to entry 2 with kind 3,
    // and the front colour image to entry 3. Entry 4 has no key and stays unused.
    imageMap_[0] = {0, v[0]};
    imageMap_[1] = {1, v[1]};
    imageMap_[2] = {3, v[2]};
    imageMap_[3] = {2, v[3]};
    imageMap_[5] = {0, v[4]};
    imageMap_[6] = {1, v[5]};
    imageMap_[7] = {2, v[6]};
    return true;
}

// Decides which entry of the library delivers which image. Entries 0 to 4 are the front's two
// plain images, the snippet, colour and ultraviolet; 5 to 7 are the rear's two plain images and
// colour. A compression of 0 marks an entry as free. Bitonal and grey choose first, colour JPEG
// and then ultraviolet look for what is left, so changing the order changes which requests are
// dropped.
void PluginMain::SetupTrivoIniAndImageMap() {
    PluginCallLogger logger("PluginMain::SetupTrivoIniAndImageMap()");
    WriteIni(imageIni_, "CAR", "CARPARAMFILENAME", "");
    WriteIni(imageIni_, "CAR", "OIMDocType", 500);
    // Every section is set to 0 first, so an image that only earlier options asked for is no
    // longer captured.
    for (const char* section : {"FRONTIMG1", "FRONTIMG2", "FRONTSNIP1", "FRONTCOLORIMAGE", "FRONTUVIMAGE", "REARIMG1",
                                "REARIMG2", "REARCOLORIMAGE", "OIMFRONTIMG1", "OIMFRONTIMG2", "OIMFRONTIMG3",
                                "OIMFRONTCOLORIMAGE", "OIMFRONTUVIMAGE", "OIMREARIMG1", "OIMREARIMG2",
                                "OIMREARCOLORIMAGE"})
        WriteIni(imageIni_, section, "COMPRESSIONTYPE", 0);
    imageMap_.fill(ImageMapEntry{});
    if (ApplyImageOverrides()) return;

    // Keeps file and map in step. The two compressions differ for grey PNG: the library is asked
    // for 20, as for BMP, while the map keeps 21 and so still shows that a PNG was wanted.
    auto set = [&](int entry, const char* section, int32_t kind, int32_t compression, int32_t written) {
        WriteIni(imageIni_, section, "COMPRESSIONTYPE", written);
        imageMap_[entry] = {kind, compression};
    };
    // A 0 in the option means the default, 8, which is colour JPEG. Any other value leads to
    // colour BMP below.
    int32_t fc = uniqueReader_.GetInt("Image.FrontColor", "COMPRESSIONTYPE", 8);
    if (fc == 0) fc = 8;
    int32_t rc = uniqueReader_.GetInt("Image.RearColor", "COMPRESSIONTYPE", 8);
    if (rc == 0) rc = 8;
    const int32_t fg = uniqueReader_.GetInt("Image.FrontGrayscale", "COMPRESSIONTYPE", 0);
    const int32_t rg = uniqueReader_.GetInt("Image.RearGrayscale", "COMPRESSIONTYPE", 0);
    const int32_t uv = uniqueReader_.GetInt("Image.UV", "COMPRESSIONTYPE", 0);
    // A grey BMP or PNG on one side rules out colour JPEG on both: a rear type of 20 with the rear
    // grey image needed also blocks the front colour JPEG.
    const bool colourJpeg = !(((fg == 20 || fg == 21) && needFrontImage2_) || ((rg == 20 || rg == 21) && needRearImage2_));
    if (!colourJpeg) LogInfo("Color Jpegs will not be allowed because Grayscale BMP or PNG was requested.");
    // Colour BMP excludes everything else. After it the method returns, so bitonal, grey and
    // ultraviolet images stay off even when they were asked for too, and so does a colour JPEG of
    // the other side.
    const bool frontBmp = needFrontImage3_ && fc != 8 && frontColorFitted_;
    const bool rearBmp = needRearImage3_ && rc != 8 && rearColorFitted_;
    if (frontBmp || rearBmp) {
        if (frontBmp) {
            LogInfo("frontColorBmpRequested == true");
            set(3, "OIMFRONTCOLORIMAGE", 2, 7, 7);
        }
        if (rearBmp) {
            LogInfo("rearColorBmpRequested == true");
            set(7, "OIMREARCOLORIMAGE", 2, 7, 7);
        }
        LogInfo("BECAUSE COLOR BMP IS REQUESTED ONLY COLOR BMP WILL BE CAPTURED");
        return;
    }
    if (needFrontImage1_) {
        LogInfo("front bitonal enabled.");
        set(0, "OIMFRONTIMG1", 0, 2, 2);
    }
    if (needRearImage1_) {
        LogInfo("rear bitonal enabled.");
        set(5, "OIMREARIMG1", 0, 2, 2);
    }
    const int32_t s3 = uniqueReader_.GetInt("Image.OIMFRONTIMG3", "COMPRESSIONTYPE", 0);
    const int32_t snip = uniqueReader_.GetInt("Image.OIMFRONTIMG3", "TREATSNIPPETASIMAGE", 0);
    const bool frontHighFromSnippet = snip != 0 && (s3 == 5 || frontGray200_);
    const bool rearHigh = rg == 5 || rearGray200_;
    const int32_t r3 = configFile_.GetInt("ACTUAL", "Rear3UImageType", 0);
    // PNG and BMP use the colour entry and do not fall back to JPEG when the scanner lacks them;
    // the grey image is then left out. A high resolution JPEG comes from the snippet entry, which
    // leaves entry 1 free for colour or ultraviolet.
    if (needFrontImage2_) {
        if (fg == 21) {
            if (frontGrayBmpFitted_) {
                LogInfo("front grayscale set to png.");
                set(3, "OIMFRONTCOLORIMAGE", 1, 21, 20);
            } else {
                LogInfo("FRONT GRAYSCALE PNG REQUESTED BUT UNSUPPORTED ON SCANNER");
            }
        } else if (fg == 20) {
            if (frontGrayBmpFitted_) {
                LogInfo("front grayscale set to bmp.");
                set(3, "OIMFRONTCOLORIMAGE", 1, 20, 20);
            } else {
                LogInfo("FRONT GRAYSCALE BMP REQUESTED BUT UNSUPPORTED ON SCANNER");
            }
        } else if (frontHighFromSnippet) {
            LogInfo("front grayscale set to high res jpeg.");
            set(2, "OIMFRONTIMG3", 1, 5, 5);
        } else {
            LogInfo("front grayscale set to normal res jpeg.");
            set(1, "OIMFRONTIMG2", 1, 3, 3);
        }
    }
    // Both JPEG resolutions use entry 6 here. High resolution needs the scanner's Rear3UImageType
    // to be other than 0; without it the request drops to normal resolution instead of failing.
    if (needRearImage2_) {
        if (rg == 21) {
            if (rearGrayBmpFitted_) {
                LogInfo("rear grayscale set to png.");
                set(7, "OIMREARCOLORIMAGE", 1, 21, 20);
            } else {
                LogInfo("REAR GRAYSCALE PNG REQUESTED BUT UNSUPPORTED ON SCANNER");
            }
        } else if (rg == 20) {
            if (rearGrayBmpFitted_) {
                LogInfo("rear grayscale set to bmp.");
                set(7, "OIMREARCOLORIMAGE", 1, 20, 20);
            } else {
                LogInfo("REAR GRAYSCALE BMP REQUESTED BUT UNSUPPORTED ON SCANNER");
            }
        } else if (rearHigh && r3 != 0) {
            LogInfo("rear grayscale set to high res jpeg.");
            set(6, "OIMREARIMG2", 1, 5, 5);
        } else {
            if (rearHigh) LogInfo("HIGH RES REAR GRAYSCALE REQUESTED BUT NOT SUPPORTED.");
            LogInfo("rear grayscale set to normal res jpeg.");
            set(6, "OIMREARIMG2", 1, 3, 3);
        }
    }
    // Puts a colour JPEG into the first free one of two entries. With bitonal in 0 and normal grey
    // in 1 the front has none left and the colour image is dropped with a log entry; with the grey
    // taken from the snippet, colour goes to entry 1.
    auto colour = [&](bool need, bool fitted, int first, int second, const char* s1, const char* s2,
                      const char* unsupported, const char* from1, const char* noFree, const char* from2) {
        if (!need || !colourJpeg) return;
        if (!fitted) {
            LogInfo("%s", unsupported);
        } else if (imageMap_[first].compression == 0) {
            LogInfo("%s", from1);
            set(first, s1, 2, 8, 8);
        } else if (imageMap_[second].compression != 0) {
            LogInfo("%s", noFree);
        } else {
            LogInfo("%s", from2);
            set(second, s2, 2, 8, 8);
        }
    };
    colour(needFrontImage3_, frontColorFitted_, 0, 1, "OIMFRONTIMG1", "OIMFRONTIMG2", "SCANNER DOES NOT SUPPORT FRONT COLOR",
           "front color jpeg from front1.", "NO FREE BUFFERS FOR COLOR JPEG front", "front color jpeg from front2.");
    colour(needRearImage3_, rearColorFitted_, 5, 6, "OIMREARIMG1", "OIMREARIMG2", "SCANNER DOES NOT SUPPORT REAR COLOR",
           "rear color jpeg from rear1.", "NO FREE BUFFERS FOR COLOR JPEG rear", "rear color jpeg from rear2.");
    if (!needFrontImage4_) return;
    if (!frontUVFitted_) {
        LogInfo("FRONT UV REQUESTED BUT NOT SUPPORTED BY SCANNER");
        return;
    }
    if (uv == 20) {
        if (configFile_.GetInt("ACTUAL", "Front_UV_ImageFitted", 0) == 0) {
            LogInfo("FRONT UV BMP REQUESTED BUT NOT SUPPORTED BY SCANNER");
        } else {
            LogInfo("front uv bmp from frontUV.");
            set(4, "OIMFRONTUVIMAGE", 3, 20, 20);
        }
    } else if (snip != 0 && s3 == 15) {
        LogInfo("high res front uv from snippet.");
        set(2, "OIMFRONTIMG3", 3, 15, 15);
    } else if (snip != 0 && s3 == 16) {
        LogInfo("high res front uv inverted from snippet.");
        set(2, "OIMFRONTIMG3", 3, 16, 16);
    } else if (uv >= 9 && uv <= 12) {
        // The types 9 to 12 index the names from 0. Type 11 with entry 0 taken and entry 1 free
        // logs "grayscale uv from front2." and sets entry 1 to kind 3 with compression 11.
        const char* renditions[] = {"bitonal uv", "bitonal uv inverted", "grayscale uv", "grayscale uv inverted"};
        const char* rendition = renditions[uv - 9];
        if (imageMap_[0].compression == 0) {
            LogInfo("%s from %s.", rendition, "front1");
            set(0, "OIMFRONTIMG1", 3, uv, uv);
        } else if (imageMap_[1].compression == 0) {
            LogInfo("%s from %s.", rendition, "front2");
            set(1, "OIMFRONTIMG2", 3, uv, uv);
        } else {
            LogInfo("NO SLOT AVAILABLE FOR %s THAT WAS REQUESTED.", rendition);
        }
    }
}

// Fills the reader sections: the first is fixed, the OCR lines follow from the second on, and best
// read may claim the third at the end.
void PluginMain::SetupCodeLineParameters() {
    PluginCallLogger logger("PluginMain::SetupCodeLineParameters()");
    const bool bestRead = optionIsTrue(uniqueReader_.GetXmlValue("/UniqueOptions/MicrOcrBestRead/EnableBestRead"));
    WriteIni(readerIni_, "READER1", "OCREnabled", 0);
    WriteIni(readerIni_, "READER1", "READERID", 11);
    WriteIni(readerIni_, "READER1", "FONTNAME", "MICRFONT.FON");
    int next = 2;
    bool ocrLine = false;
    auto unused = [&](int n) {
        const std::string section = "READER" + std::to_string(n);
        WriteIni(readerIni_, section.c_str(), "READERID", 10);
        WriteIni(readerIni_, section.c_str(), "FONTNAME", "");
    };
    // The section number moves on only when a line is accepted, so the sections fill without gaps.
    // If only OcrReader2 is wanted, the first pass marks READER2 unused and the second pass
    // overwrites it with the wanted line.
    for (int n = 1; n <= ocrReaderCount_; ++n) {
        const std::string prefix = "/GenericOptions/OcrReader" + std::to_string(n) + "/";
        if (!optionIsTrue(genericReader_.GetXmlValue("/GenericOptions/OptionalDevices/NeedOcrReader" + std::to_string(n)))) {
            unused(next);
            continue;
        }
        ocrReaderNeeded_ = true;
        const std::string font = genericReader_.GetXmlValue(prefix + "Font");
        const int32_t right = leadingInt(genericReader_.GetXmlValue(prefix + "Right"));
        const int32_t centre = leadingInt(genericReader_.GetXmlValue(prefix + "VerticalCenter"));
        const int32_t width = leadingInt(genericReader_.GetXmlValue(prefix + "Width"));
        int32_t height = leadingInt(genericReader_.GetXmlValue(prefix + "Height"));
        const std::string section = "READER" + std::to_string(next);
        WriteIni(readerIni_, section.c_str(), "READERID", next == 2 ? 4 : 6);
        std::string file;
        // The font is recognised by how its name begins, while "Numeric" may stand anywhere in it.
        // A name that starts with OCRB and contains "Numeric" gives A2OCRBNS.FON.
        const bool numeric = font.find("Numeric") != std::string::npos;
        if (font.rfind("E13B", 0) == 0)
            file = "A2E13B.FON";
        else if (font.rfind("OCRA", 0) == 0)
            file = numeric ? "A2OCRANS.FON" : "A2OCRAAS.FON";
        else if (font.rfind("OCRB", 0) == 0)
            file = numeric ? "A2OCRBNS.FON" : "A2OCRBAS.FON";
        else if (font.rfind("Barcode", 0) == 0)
            file = "BARCODE.FON";
        if (file.empty()) {
            LogError("Unsupport OCR font requested (%s).  Ignoring this OCR line.", font.c_str());
            unused(next);
            continue;
        }
        if (height < 1) height = 10;
        // The host gives the centre and the height, the reader wants two edges, each divided by
        // 2.54 and cut to a whole number. Centre 50 and height 20 give 40 and 60, so bottom 15 and
        // top 23. Right 10 and width 100 give a left edge of 109, so 42, and a right edge of 3.
        const int32_t bottom = centre - height / 2;
        WriteIni(readerIni_, section.c_str(), "FONTNAME", file);
        WriteIni(readerIni_, section.c_str(), "TOPPOSITION", static_cast<int32_t>((bottom + height) / 2.54));
        WriteIni(readerIni_, section.c_str(), "BOTTOMPOSITION", static_cast<int32_t>(bottom / 2.54));
        WriteIni(readerIni_, section.c_str(), "LEFTPOSITION", static_cast<int32_t>((right + width - 1) / 2.54));
        WriteIni(readerIni_, section.c_str(), "RIGHTPOSITION", static_cast<int32_t>(right / 2.54));
        ocrLine = true;
        ++next;
    }
    for (int n = next; n <= 3; ++n) unused(n);
    // Runs after the loops above, so these values replace whatever READER3 was given there. The
    // reader id depends on whether an OCR line was accepted before.
    if (bestRead) {
        LogInfo("Enabling MICR/OCR best read");
        WriteIni(readerIni_, "READER3", "READERID", ocrLine ? 6 : 4);
        WriteIni(readerIni_, "READER3", "FONTNAME", "MICROCR.FON");
        WriteIni(readerIni_, "READER3", "TOPPOSITION", 5);
        WriteIni(readerIni_, "READER3", "BOTTOMPOSITION", 2);
        WriteIni(readerIni_, "READER3", "LEFTPOSITION", 73);
        WriteIni(readerIni_, "READER3", "RIGHTPOSITION", 2);
    } else {
        WriteIni(readerIni_, "READER3", "FONTNAME", "MICROCR.FON");
    }
}

// The key has the same name in the options and in the INI file. The default is written when the
// option is absent, so a value from earlier options does not survive.
void PluginMain::CopyUniqueOption(IniFile& file, const char* uniqueSection, const char* section, const char* key,
                                  const char* defaultValue, bool font) {
    std::string value = uniqueReader_.GetString(uniqueSection, key, defaultValue);
    // Only a bare font name gets the folder in front. A name with a colon is taken as a full path,
    // and an empty one stays empty.
    if (font && !value.empty() && value.find(':') == std::string::npos) value = fontsFolder() + "\\" + value;
    WriteIni(file, section, key, value);
}

// Needs the finished image map, because the front threshold depends on the kinds in it. What it
// writes can be replaced by the raw INI options near its end.
void PluginMain::CopyDriverOptions() {
    PluginCallLogger logger("PluginMain::CopyDriverOptions()");
    const std::string dpi = uniqueReader_.GetXmlValue("/UniqueOptions/Image.GENERAL/200DPI");
    // Both the resolution and its code are accepted: "240" or "0" gives 0, "300" or "3" gives 3,
    // anything else gives 1. Code 3 falls back to 1 when the scanner is not fitted for it.
    int32_t code = 1;
    if (dpi == "240" || dpi == "0") code = 0;
    if (dpi == "300" || dpi == "3") code = 3;
    if (code == 3 && configFile_.GetInt("ACTUAL", "300DPICompressedGrayFitted", 0) == 0) code = 1;
    WriteIni(imageIni_, "General", "200DPI", code);
    imageResolutionCode_ = code;
    // An absent quality reads as 0, which jpegCompression turns into 47 and so into compression 8.
    // One front value serves all six front sections.
    const int32_t front = jpegCompression(uniqueReader_.GetInt("Image.FRONTIMG2", "JPEGQUALITY", 0));
    for (const char* section : {"FRONTIMG2", "FRONTIMG1", "OIMFRONTIMG2", "OIMFRONTIMG1", "FRONTSNIP1", "OIMFRONTIMG3"})
        WriteIni(imageIni_, section, "JPEGCOMPRESSION", front);
    const int32_t rear = jpegCompression(uniqueReader_.GetInt("Image.REARIMG2", "JPEGQUALITY", 0));
    for (const char* section : {"REARIMG2", "REARIMG1", "OIMREARIMG2", "OIMREARIMG1"})
        WriteIni(imageIni_, section, "JPEGCOMPRESSION", rear);
    const std::pair<const char*, const char*> general[] = {
        {"ALTERNATETHRESHOLD", "0"}, {"GRAYSTRETCH", "0"},          {"JFIF", "0"},
        {"REDFILTER", "0"},          {"PAGERESOLUTION", "0"},       {"PAGEIMAGEORIENTATION", "0"},
        {"PAGEIMAGEMINHEIGHT", "95"}, {"PAGEIMAGEMINWIDTH", "50"},  {"PAGEIMAGEBOTHDIMENSIONS", "0"},
    };
    for (const auto& [key, value] : general) CopyUniqueOption(imageIni_, "Image.GENERAL", "GENERAL", key, value);
    // The front image that carries the ultraviolet rendition takes its
    // threshold from the ultraviolet options.
    const bool uvOnFront1 = imageMap_[0].kind == 3 || imageMap_[1].kind == 3;
    WriteIni(imageIni_, "OIMFRONTIMG1", "THRESHOLD",
             uvOnFront1 ? uniqueReader_.GetString("Image.UV", "THRESHOLD", "8")
                        : uniqueReader_.GetString("Image.OIMFRONTIMG1", "THRESHOLD", "8"));
    CopyUniqueOption(imageIni_, "Image.OIMREARIMG1", "OIMREARIMG1", "THRESHOLD", "8");
    CopyUniqueOption(endorserIni_, "Endorse.MJEREAR", "MJEREAR", "PRINTDENSITY", "1");
    for (int n = 9; n <= 16; ++n)
        CopyUniqueOption(endorserIni_, "Endorse.MJEREAR", "MJEREAR", ("FONTFILE" + std::to_string(n)).c_str(), "", true);
    for (int n = 1; n <= 4; ++n)
        CopyUniqueOption(endorserIni_, "Endorse.MJEREAR", "MJEREAR", ("PRINTDENSITYLOGO" + std::to_string(n)).c_str(),
                         "0");
    CopyUniqueOption(endorserIni_, "Endorse.MJEREAR", "MJEREAR", "PAGEPRESETENDORSEMENT", "0");
    CopyUniqueOption(endorserIni_, "Endorse.MJEREAR", "MJEREAR", "PAGEENDREARPOSITION", "1");
    for (int n = 1; n <= 4; ++n)
        CopyUniqueOption(endorserIni_, "Endorse.MJEREAR", "MJEREAR", ("PAGEENDREARLINE" + std::to_string(n)).c_str(), "");
    CopyUniqueOption(endorserIni_, "Endorse.MJEREAR", "MJEREAR", "PAGELOGO", "");
    CopyUniqueOption(endorserIni_, "Endorse.MJEREAR", "MJEREAR", "PAGEPRINTDENSITYLOGO", "");
    CopyUniqueOption(endorserIni_, "Endorse.MJEREAR", "MJEREAR", "PAGEPRESETFRANK", "0");
    WriteIni(endorserIni_, "MJEREAR", "ENDREAROPTION", 0);
    WriteIni(endorserIni_, "MJEREAR", "PRESETENDORSEMENT", 0);
    // Comes after the copies above so that a raw option wins over the value written for the same
    // key.
    ApplyRawIniOptions();
    // Has to follow the raw options, since they can write a 21 themselves. The library is given 20
    // instead, as in the image map setup; the map is not changed here.
    for (const char* section : {"OIMFRONTCOLORIMAGE", "OIMREARCOLORIMAGE"})
        if (imageIni_.GetInt(section, "COMPRESSIONTYPE", 0) == 21) WriteIni(imageIni_, section, "COMPRESSIONTYPE", 20);
}

// Copies single INI values straight from the unique options. Each element is named file, section
// and key with dots between them: POCKET.A__B.C with the value 5 writes C as 5 into the section "A
// B" of the pocket file. The text is searched by hand, without the XML reader.
void PluginMain::ApplyRawIniOptions() {
    const std::string& text = uniqueText_;
    const std::string open = "<Trivo__INI>";
    size_t start = text.find(open);
    if (start == std::string::npos) return;
    const size_t openEnd = text.find('>', start);
    if (openEnd == std::string::npos) return;
    const size_t close = text.find("</Trivo__INI>", openEnd);
    if (close == std::string::npos) return;
    std::string content = text.substr(openEnd + 1, close - openEnd - 1);
    while (!content.empty()) {
        const size_t lt = content.find('<');
        if (lt == std::string::npos) break;
        const size_t gt = content.find('>', lt);
        if (gt == std::string::npos) break;
        const std::string name = content.substr(lt + 1, gt - lt - 1);
        const std::string closing = "</" + name + ">";
        const size_t end = content.find(closing);
        // An element without its closing tag ends the whole scan, since the start of the next one
        // can no longer be told. The values before it have already been written.
        if (end == std::string::npos || end < gt) break;
        // Unescaped only after it has been cut out, so an escaped bracket in the value cannot be
        // taken for a tag.
        const std::string value = XmlElementInfo::Unescape(content.substr(gt + 1, end - gt - 1));
        // The element is removed before its name is checked. Each "continue" below thus skips just
        // this element, and the loop always gets nearer to its end.
        content = content.substr(end + closing.size());
        const size_t dot = name.find('.');
        if (dot == std::string::npos) continue;
        const std::string fileWord = name.substr(0, dot);
        IniFile* file = nullptr;
        // The file words must match in upper case. An element with another word is passed over
        // without a log entry.
        if (fileWord == "READER") file = &readerIni_;
        else if (fileWord == "IMAGE") file = &imageIni_;
        else if (fileWord == "ENDORSER") file = &endorserIni_;
        else if (fileWord == "POCKET") file = &pocketIni_;
        else if (fileWord == "DEVICE") file = &deviceIni_;
        else if (fileWord == "DDOC") file = &ddocIni_;
        if (file == nullptr) continue;
        const size_t dot2 = name.find('.', dot + 1);
        if (dot2 == std::string::npos) continue;
        std::string section = name.substr(dot + 1, dot2 - dot - 1);
        // Two underscores stand for a blank in a section name; single ones stay. Each replacement
        // shortens the name and adds no underscore, so the loop ends.
        for (size_t p; (p = section.find("__")) != std::string::npos;) section.replace(p, 2, " ");
        // Everything after the second dot is the key, further dots included. An empty key is not
        // written.
        const std::string key = name.substr(dot2 + 1);
        if (!key.empty()) WriteIni(*file, section.c_str(), key.c_str(), value);
    }
}
