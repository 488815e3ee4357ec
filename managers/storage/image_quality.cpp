#include "managers/storage/image_quality.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform/debug_output.h"
#include "platform/file_system.h"
#include "platform/ini_file.h"
#include "platform/memory_lock.h"
#include "platform/paths.h"
#include "platform/threads.h"
#include "platform/timing.h"

namespace storage {
namespace {

enum QualityFunction : int { kLoadIni, kOpen, kClose, kCloseFiles, kGenerate, kGenerate2 };
constexpr const char* kQualityFunctionNames[] = {"loadINI",    "mvlIQFopenA",      "mvlIQFclose",
                                                 "CloseFiles", "TrivoGenerateIQF", "TrivoGenerateIQF2"};

std::string pathInFolder(const std::string& folder, const char* name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool bit(const uint8_t* set, int n) { return (set[n / 8] >> (n % 8)) & 1; }
void setBit(uint8_t* set, int n) { set[n / 8] = static_cast<uint8_t>(set[n / 8] | (1u << (n % 8))); }
// X9.37 sets hold flags 0 to 6 and 20 to 36 only.
bool validFlag(int mode, int n) { return mode == 2 ? n < 16 : (n <= 6 || (n >= 20 && n <= 36)); }

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// "Image Quality Flags": the enables, by flag number.
constexpr const char* kEnables37[] = {
    "EnablePartialImageFlag", "EnableExcessiveDocumentSkewFlag", "EnablePiggybackImageFlag",
    "EnableImageTooLightOrTooDarkFlag", "EnableImageStreaksOrBandsFlag", "EnableBelowMinimumImageSizeFlag",
    "EnableExceedsMaximumImageSizeFlag",
    // the private flags 20 to 36
    "EnableFeedcheckFlag", "EnableBOLLateFlag", "EnableFramingErrorFlag", "EnableBelowMinimumDocumentHeightFlag",
    "EnableExceedsMaximumDocumentHeightFlag", "EnableBelowMinimumDocumentLengthFlag",
    "EnableExceedsMaximumDocumentLengthFlag", "EnableBelowMinimumSourceDocumentHeightFlag",
    "EnableExceedsMaximumSourceDocumentHeightFlag", "EnableBelowMinimumSourceDocumentLengthFlag",
    "EnableExceedsMaximumSourceDocumentLengthFlag", "EnableTopTruncatedFlag", "EnableBottomTruncatedFlag",
    "EnableBelowMinimumDocumentAspectRatioFlag", "EnableExceedsMaximumDocumentAspectRatioFlag", "EnableTooLightFlag",
    "EnableTooDarkFlag"};
constexpr int flag37(size_t key) { return key < 7 ? static_cast<int>(key) : static_cast<int>(key) + 13; }
constexpr const char* kStop37[] = {"PartialImage",    "ExcessiveImageSkew",    "PiggybackImage",
                                   "TooLightOrTooDark", "StreaksOrBands",      "BelowMinimumImageSize",
                                   "ExceedsMaximumImageSize"};
// "X9.100 Image Quality Flags": groups (with their counter class) and flags,
// 0 to 15 by number, then the five private ones of the detail byte.
constexpr std::pair<const char*, int> kGroups100[] = {{"Front_CCITT", kFrontBitonal},
                                                      {"Front_JPEG", kFrontJpeg},
                                                      {"Front_Snippet", kFrontSnippet},
                                                      {"Rear_CCITT", kRearBitonal},
                                                      {"Rear_JPEG", kRearJpeg}};
constexpr const char* kFlags100[] = {
    "X9100_UndersizeImageFlag", "X9100_FoldedOrTornDocCornersFlag", "X9100_FoldedOrTornDocEdgesFlag",
    "X9100_DocFramingErrorFlag", "X9100_ExcessiveDocSkewFlag", "X9100_OversizeImageFlag", "X9100_PiggybackDocFlag",
    "X9100_ImageTooLightFlag", "X9100_ImageTooDarkFlag", "X9100_HorizontalStreaksFlag",
    "X9100_BelowMinCompressedImgSizeFlag", "X9100_AboveMaxCompressedImgSizeFlag", "X9100_ExcessiveSpotNoiseFlag",
    "X9100_FrontRearImageDimensionMismatchFlag", "X9100_CarbonStripDetectedFlag", "X9100_ImageOutOfFocusFlag",
    "Mirevale_BOLLateErrorDetectedFlag", "Mirevale_HardwareFramerErrorDetectedFlag", "Mirevale_TopTruncatedFlag",
    "Mirevale_BottomTruncatedFlag", "Mirevale_PercentOfVerticalTransitionsFlag"};
constexpr std::pair<const char*, int> kStop100[] = {
    {"Front_Rear_Mismatch", 13},  {"Undersize_Image", 0},       {"Oversize_Image", 5},
    {"Folded_or_Torn_Doc_Corners", 1}, {"Folded_or_Torn_Doc_Edges", 2}, {"Piggyback_Doc", 6},
    {"Excessive_Doc_Skew", 4},    {"Image_Too_Light", 7},       {"Image_Too_Dark", 8},
    {"Horizontal_Streak", 9},     {"Carbon_Strip_Detected", 14}, {"Doc_Framing_Error", 3},
    {"Image_Out_of_Focus", 15},   {"Excessive_Spot_Noise_Image", 12},
    {"Below_Minimum_Compressed_Image_Size", 10}, {"Above_Maximum_Compressed_Image_Size", 11}};

uint8_t byteKey(const char* section, const std::string& key, int defaultValue, const std::string& path) {
    return static_cast<uint8_t>(platform::ini::getInt(section, key, defaultValue, path) & 0xFF);
}

}  // namespace

// ------------------------------------------------------------------ library

QualityLibrary::~QualityLibrary() = default;

bool QualityLibrary::load(const std::string& folder) {
    if (folder.empty()) return false;
    library_ = platform::Library::load(pathInFolder(folder, "mvlIQF.dll"));
    if (!library_) return false;
    for (size_t i = 0; i < std::size(kQualityFunctionNames); ++i) functions_[i] = library_.symbol(kQualityFunctionNames[i]);
    return true;
}

#define ZQ_QUALITY_CALL(index, type, ...)                                \
    do {                                                                 \
        if (!functions_[index]) return kQualityAbsent;                   \
        return reinterpret_cast<type>(functions_[index])(__VA_ARGS__);   \
    } while (0)

int32_t QualityLibrary::loadINI(const char* path) { ZQ_QUALITY_CALL(kLoadIni, QualityLoadIniEntry*, path); }
int32_t QualityLibrary::mvlIQFopenA(const char* path) { ZQ_QUALITY_CALL(kOpen, QualityOpenEntry*, path); }
int32_t QualityLibrary::mvlIQFclose() { ZQ_QUALITY_CALL(kClose, QualityCloseEntry*); }
int32_t QualityLibrary::CloseFiles() { ZQ_QUALITY_CALL(kCloseFiles, QualityCloseFilesEntry*); }
int32_t QualityLibrary::TrivoGenerateIQF(int32_t din, const QualityInput* input, uint8_t* output) {
    ZQ_QUALITY_CALL(kGenerate, QualityGenerateEntry*, din, input, output);
}
int32_t QualityLibrary::TrivoGenerateIQF2(int32_t din, const QualityInput* input, uint8_t* output,
                                          uint8_t* measurements) {
    ZQ_QUALITY_CALL(kGenerate2, QualityGenerate2Entry*, din, input, output, measurements);
}

#undef ZQ_QUALITY_CALL

// ----------------------------------------------------------------- settings

bool readIqfSettings(const std::string& path, IqfSettings& s) {
    s = IqfSettings{};
    if (!platform::fileSystem().exists(path)) return false;
    s.mode = platform::ini::getInt("Image Quality Flags", "CreateImageQualityFlags", 0, path);
    if (s.mode != 1 && s.mode != 2) s.mode = 0;
    uint8_t* stop = s.stopFlow.data();
    auto stopKeys = [&](int flag, const std::string& enableConsecutive, const std::string& consecutive,
                        const std::string& enableRatio, const std::string& ratio, const char* section) {
        const bool consecutiveOn = byteKey(section, enableConsecutive, 0, path) != 0;
        const bool ratioOn = byteKey(section, enableRatio, 0, path) != 0;
        stop[kStopConsecutiveThresholds + static_cast<size_t>(flag)] = byteKey(section, consecutive, 5, path);
        stop[kStopRatioThresholds + static_cast<size_t>(flag)] = byteKey(section, ratio, 10, path);
        if (consecutiveOn) setBit(stop + kStopConsecutiveOn, flag);
        if (ratioOn) setBit(stop + kStopRatioOn, flag);
        if (consecutiveOn || ratioOn) setBit(stop + kStopCounted, flag);
    };
    if (s.mode == 1) {
        std::array<uint8_t, 12> enabled{};
        for (size_t k = 0; k < std::size(kEnables37); ++k)
            if (byteKey("Image Quality Flags", kEnables37[k], 0, path) != 0) setBit(enabled.data(), flag37(k));
        s.enabled.fill(enabled);
        std::memcpy(s.generation.data(), enabled.data(), 12);
        const int window = platform::ini::getInt("Image Quality Stop Flow", "DocumentQualityQueueSize", 1000, path);
        store16(stop, static_cast<uint16_t>(window));
        for (size_t c = 0; c < std::size(kStop37); ++c) {
            const std::string name = kStop37[c];
            stopKeys(static_cast<int>(c), "Enable" + name + "ConsecutiveCount", name + "ConsecutiveCount",
                     "Enable" + name + "RatioCount", name + "RatioCount", "Image Quality Stop Flow");
        }
    } else if (s.mode == 2) {
        uint16_t bitonal = 0, jpeg = 0;
        for (size_t g = 0; g < std::size(kGroups100); ++g) {
            const auto [group, cls] = kGroups100[g];
            uint16_t word = 0;
            uint8_t detail = 0;
            for (size_t f = 0; f < std::size(kFlags100); ++f) {
                const std::string key = std::string(group) + "_Enable_" + kFlags100[f];
                if (byteKey("X9.100 Image Quality Flags", key, 0, path) == 0) continue;
                if (f < 16)
                    word = static_cast<uint16_t>(word | (1u << f));
                else
                    detail = static_cast<uint8_t>(detail | (1u << (f - 16)));
            }
            auto& e = s.enabled[static_cast<size_t>(cls)];
            store16(e.data(), word);
            e[2] = detail;
            store16(s.generation.data() + 2 * g, word);
            if (cls == kFrontBitonal || cls == kRearBitonal) bitonal = static_cast<uint16_t>(bitonal | word);
            if (cls == kFrontJpeg || cls == kRearJpeg || cls == kFrontSnippet) jpeg = static_cast<uint16_t>(jpeg | word);
        }
        store16(s.generation.data() + 12, bitonal);
        store16(s.generation.data() + 14, jpeg);
        const int window =
            platform::ini::getInt("X9.100 Image Quality Stop Flow", "X9100_DocumentQualityQueueSize", 1000, path);
        store16(stop, static_cast<uint16_t>(window));
        for (const auto& [name, flag] : kStop100) {
            const std::string n = name;
            stopKeys(flag, "Enable_" + n + "_Consecutive_Count", n + "_Consecutive_Count", "Enable_" + n + "_Ratio_Count",
                     n + "_Ratio_Count", "X9.100 Image Quality Stop Flow");
        }
    }
    return true;
}

// ----------------------------------------------------------- the monitor block

ImageQuality::~ImageQuality() = default;

std::string ImageQuality::countersFolder() {
    const char* base = std::getenv("YRCBASEDIR");
    std::string folder = base && *base ? base : ".";
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder;
}

uint8_t ImageQuality::enable() {
    if (library_ == nullptr) {
        mode_ = 0;
        static constexpr const char* kMissing = "IQF/Sec Enable Warning:   Quality Library is missing\r\n";
        platform::debugOutput(kMissing);
        trace_.text(kMissing, kEvInfo);
        return 0;
    }
    const char* base = std::getenv("RIVAVEVIRORUZOR");
    const std::string path = std::string(base ? base : "") + "\\bin\\IQF.INI";
    IqfSettings settings;
    const bool read = readIqfSettings(path, settings);
    const uint8_t result = createImageQualityFlags(settings);
    if (read && result == 0) iniPath_ = path;
    char line[400];
    if (mode_ == 1) {
        const int32_t r = library_->loadINI(platform::resolvePath(path).c_str());
        std::snprintf(line, sizeof line, "IQF Enable : X9.37 Load '%s' result=%d", path.c_str(), r);
        trace_.text(line, kEvInfo);
    } else if (mode_ == 2) {
        const std::string file = platform::resolvePath(path);
        int32_t r = library_->mvlIQFopenA(file.c_str());
        if (r == 23) {
            library_->mvlIQFclose();
            r = library_->mvlIQFopenA(file.c_str());
        }
        std::snprintf(line, sizeof line, "IQF Enable2 : X9.100-180 Load '%s' result=%d", path.c_str(), r);
        trace_.text(line, kEvInfo);
    }
    return result;
}

uint8_t ImageQuality::createImageQualityFlags(const IqfSettings& settings) {
    settings_ = settings;
    mode_ = settings.mode;
    char line[160];
    std::snprintf(line, sizeof line, "API_CREATEIMAGEQUALITYFLAGS EnableImageQualityFlags=%d", mode_);
    trace_.text(line, kEvInfo);
    platform::debugPrintf("%s\n", line);
    if (mode_ == 2) {
        std::snprintf(line, sizeof line, "API_CREATEIMAGEQUALITYFLAGS EnablesCCITT=0x%X  EnablesJPEG=0x%X",
                      load16(settings.generation.data() + 12), load16(settings.generation.data() + 14));
        trace_.text(line, kEvInfo);
    }
    if (mode_ != 0 && !view_) {
        const char* failure = nullptr;
        mapping_ = platform::createFileMapping(kIqfBlockBytes, kIqfBlockName);
        if (!mapping_) failure = "Error %d Failure to allocate IQF memory\n";
        if (!failure) {
            view_ = platform::MappedView::map(mapping_, 0, kIqfBlockBytes);
            if (!view_) failure = "Error %d Failure to view IQF memory\n";
        }
        if (!failure) {
            mutex_ = platform::createMutex(false, kIqfMutexName);
            if (!mutex_) failure = "Error %d Failure to create IQF mutex\n";
        }
        const char* names[5] = {kIqfDataAvailable, kIqfPreStop, kIqfStop, kIqfClearStop, kIqfStopCleared};
        for (size_t i = 0; !failure && i < events_.size(); ++i) {
            events_[i] = platform::createEvent(false, false, names[i]);
            if (!events_[i]) failure = "Error %d Failure to create an IQF Event\n";
        }
        if (failure) {
            platform::debugPrintf(failure, 8);
            for (auto& e : events_) e.close();
            mutex_.close();
            view_.unmap();
            mapping_.close();
            mode_ = 0;
            return kStatIqfMemory;
        }
    }
    if (mode_ == 0) return 0;
    if (!countersLoaded_) loadCounters();
    if (platform::waitOne(mutex_, kIqfMutexWaitMs) == platform::kWaitTimeout) {
        trace_.text("IQF monitor mutex not free: block not rebuilt", kEvInfo);
        return 0;
    }
    rebuild(false);
    platform::releaseMutex(mutex_);
    preStop_ = false;
    return 0;
}

void ImageQuality::rebuild(bool keepRun) {
    uint8_t* b = block();
    const uint32_t monitorPid = load32(b + kIqfMonitorPidOffset);
    std::array<uint8_t, kIqfMonitorTextBytes> text{};
    std::array<uint8_t, kSlotCount> classes{};
    std::memcpy(text.data(), b + kIqfMonitorTextOffset, text.size());
    std::memcpy(classes.data(), b + kIqfClassesOffset, classes.size());
    std::memset(b, 0, kIqfBlockBytes);
    std::memcpy(b, settings_.stopFlow.data(), kIqfStopFlowBytes);
    std::memcpy(b + kIqfGenerationOffset, settings_.generation.data(), settings_.generation.size());
    b[kIqfModeOffset] = static_cast<uint8_t>(mode_);
    store32(b + kIqfManagerPidOffset, platform::currentProcessId());
    store32(b + kIqfMonitorPidOffset, monitorPid);
    if (keepRun) {
        std::memcpy(b + kIqfMonitorTextOffset, text.data(), text.size());
        std::memcpy(b + kIqfClassesOffset, classes.data(), classes.size());
    }
    store32(b + kIqfWriteOffset, 0xFFFFFFFFu);
    const uint16_t window = load16(b);
    if (window == 0 || window > kIqfRows) store16(b, static_cast<uint16_t>(kIqfRows));
}

void ImageQuality::describeRun(const std::array<uint8_t, kSlotCount>& classes, const std::string& storageDirectory) {
    classes_ = classes;
    storageDirectory_ = storageDirectory;
    if (mode_ == 0 || !view_) return;
    if (platform::waitOne(mutex_, kIqfMutexWaitMs) == platform::kWaitTimeout) return;
    std::memcpy(block() + kIqfClassesOffset, classes.data(), classes.size());
    std::memset(block() + kIqfMonitorTextOffset, 0, kIqfMonitorTextBytes);
    std::memcpy(block() + kIqfMonitorTextOffset, storageDirectory.data(),
                std::min(storageDirectory.size(), kIqfMonitorTextBytes - 1));
    platform::releaseMutex(mutex_);
}

bool ImageQuality::monitorRunning() const {
    if (!view_) return false;
    const uint32_t pid = load32(block() + kIqfMonitorPidOffset);
    if (pid == 0) return false;
    const platform::Handle process = platform::openProcess(pid);
    return process && platform::waitOne(process, 0) == platform::kWaitTimeout;
}

// ------------------------------------------------------------------ generation

int ImageQuality::classOfSlot(int slot) const {
    if (slot == kSnippet) return kFrontSnippet;
    const bool rear = slot == kRear1 || slot == kRear2;
    const uint8_t c = classes_[static_cast<size_t>(slot)];
    if (c == 2) return rear ? kRearBitonal : kFrontBitonal;
    if (c == 3 || (rear && c == 5)) return rear ? kRearJpeg : kFrontJpeg;
    return -1;
}

bool ImageQuality::classEnables(int cls, int flag) const {
    if (cls < 0 || !validFlag(mode_, flag)) return false;
    return bit(settings_.enabled[static_cast<size_t>(cls)].data(), flag);
}

void ImageQuality::generate(StoreImagePacket& packet, const std::array<QualityInput, kSlotCount>& input) {
    if (mode_ == 0 || library_ == nullptr) return;
    uint8_t output[kQualityOutputBytes] = {};
    uint8_t measurements[kSlotCount * kQualityMeasurementBytes] = {};
    const int32_t din = static_cast<int32_t>(packet.din);
    char line[96];
    if (mode_ == 2) {
        const int32_t r = library_->TrivoGenerateIQF2(din, input.data(), output, measurements);
        if (r != 0) {
            platform::debugPrintf("Error on IQF Generate2=%d din=%d\n", r, din);
            std::snprintf(line, sizeof line, "Error on IQF Generate2=%d din=%d", r, din);
            trace_.text(line, kEvIqfGenerate);
            return;
        }
        // The snippet keeps its document-level flag only when a front image has it too.
        const bool frontHas = (output[kFront1 * 12] & 0x01) || (output[kFront2 * 12] & 0x01);
        if (!frontHas) output[kSnippet * 12] = static_cast<uint8_t>(output[kSnippet * 12] & ~0x01);
    } else {
        const int32_t r = library_->TrivoGenerateIQF(din, input.data(), output);
        if (r != 0) {
            platform::debugPrintf("Error on IQF Generate=%d\n", r);
            std::snprintf(line, sizeof line, "Error on IQF Generate=%d", r);
            trace_.text(line, kEvIqfGenerate);
            return;
        }
        auto documentLevel = [&](int slot) {
            const uint8_t* o = output + slot * 12;
            return (o[0] & 0x01) || (o[2] & 0x80) || (o[3] & 0x2a);
        };
        if (!documentLevel(kFront1) && !documentLevel(kFront2)) {
            uint8_t* s = output + kSnippet * 12;
            s[0] = static_cast<uint8_t>(s[0] & ~0x01);
            s[2] = static_cast<uint8_t>(s[2] & ~0x80);
            s[3] = static_cast<uint8_t>(s[3] & ~0x2a);
        }
    }
    uint16_t word = 0;
    for (int slot = 0; slot < static_cast<int>(kSlotCount); ++slot) {
        if (input[static_cast<size_t>(slot)].length == 0) continue;
        ImageDescriptor& d = packet.images[slot];
        const uint8_t* o = output + slot * 12;
        std::memcpy(d.quality, o, 12);
        if (mode_ == 2) std::memcpy(d.quality + 4, measurements + slot * kQualityMeasurementBytes, 56);
        // Only flags of the rule set count.
        bool any = false;
        if (mode_ == 2) {
            any = load16(o) != 0 || (o[2] & 0x1F) != 0;
        } else {
            for (int n = 0; n < 96 && !any; ++n) any = validFlag(1, n) && bit(o, n);
        }
        if (any) word = static_cast<uint16_t>(word | (1u << slot));
    }
    packet.qualityFlags = word;
}

QualityRow ImageQuality::rowOf(const StoreImagePacket& packet) const {
    QualityRow row;
    row.flagsWord = packet.qualityFlags;
    for (size_t slot = 0; slot < kSlotCount; ++slot) {
        if (!(row.flagsWord & (1u << slot))) continue;
        const uint8_t* q = packet.images[slot].quality;
        if (mode_ == 2) {
            std::memcpy(row.x9100[slot].data(), q, 2);
        } else {
            for (int n = 0; n < 96; ++n)
                if (validFlag(1, n) && bit(q, n)) setBit(row.x937[slot].data(), n);
        }
    }
    return row;
}

void ImageQuality::fillHeaderTags(const StoreImagePacket& packet, int slot, TiffImageInfo& info) const {
    // The quality entry of the record holds the X9.37 view of the slot: reuse it.
    uint8_t record[kRecordBytes] = {};
    std::array<bool, kSlotCount> present{};
    present[static_cast<size_t>(slot)] = true;
    fillRecord(packet, present, record);
    const uint8_t* entry = record + 6 + 33 * slot;
    // "54", ten test fields, 13 blanks, 14 usability fields, 41 blanks.
    std::string text = "54" + std::string(10, '0') + std::string(13, ' ') + std::string(14, '0') + std::string(41, ' ');
    text[2] = static_cast<char>(entry[0]);
    for (int n = 0; n < 7; ++n) text[static_cast<size_t>(5 + n)] = static_cast<char>(entry[1 + n]);
    std::memcpy(info.qualityRecord.data(), text.data(), 80);
    const int cls = classOfSlot(slot);
    std::array<uint8_t, 12> enabled{};
    if (mode_ == 1 && cls >= 0) enabled = settings_.enabled[static_cast<size_t>(cls)];
    for (int n = 0; n < 7 && mode_ == 2; ++n)
        if (entry[1 + n] != '0') setBit(enabled.data(), n);
    info.qualityEnabled = enabled;
    std::memcpy(info.qualityDetected.data(), entry + 21, 12);
    if (mode_ != 2) return;
    // Mode 2: every flag not enabled for the image's class is cleared.
    const std::array<uint8_t, 12> mask = cls >= 0 ? settings_.enabled[static_cast<size_t>(cls)] : std::array<uint8_t, 12>{};
    std::memcpy(info.x9100Enabled.data(), mask.data(), 3);
    const uint8_t* q = packet.images[slot].quality;
    for (size_t i = 0; i < 3; ++i) info.x9100Detected[i] = static_cast<uint8_t>(q[i] & mask[i]);
    for (size_t c = 0; c < 5; ++c) std::memcpy(info.x9100MaskTable.data() + 3 * c, settings_.enabled[c].data(), 3);
    std::memcpy(info.x9100Measurements.data(), q + 3, 57);
}

void ImageQuality::fillRecord(const StoreImagePacket& packet, const std::array<bool, kSlotCount>& present,
                              uint8_t* record) const {
    store16(record + 4, packet.qualityFlags);
    // The first 20 flags of the rule set's numbering stand for the 20 characters.
    static constexpr int kCharacterFlags[20] = {0, 1, 2, 3, 4, 5, 6, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    for (int slot = 0; slot < static_cast<int>(kSlotCount); ++slot) {
        if (!present[static_cast<size_t>(slot)]) continue;
        const ImageDescriptor& d = packet.images[slot];
        const int cls = classOfSlot(slot);
        uint8_t* entry = record + 6 + 33 * slot;
        std::array<uint8_t, 12> detected{};
        std::array<uint8_t, 12> enabled37{};
        if (mode_ == 2) {
            // X9.37 view of the X9.100-180 flags, where the X9.37 flag is enabled.
            const uint16_t mask = cls >= 0 ? load16(settings_.enabled[static_cast<size_t>(cls)].data()) : 0;
            const uint16_t masked = static_cast<uint16_t>(load16(d.quality) & mask);
            const uint8_t lo = static_cast<uint8_t>(masked & 0xFF), hi = static_cast<uint8_t>(masked >> 8);
            const bool map[7] = {(lo & 0x07) != 0, (lo & 0x10) != 0, (lo & 0x60) != 0,
                                 (lo & 0x80) || (hi & 0x11),       (hi & 0x42) != 0, (hi & 0x04) != 0,
                                 (hi & 0x08) != 0};
            const uint8_t enableMap[7] = {0x07, 0x10, 0x60, 0x80, 0x00, 0x00, 0x00};
            const uint8_t enableHi[7] = {0, 0, 0, 0x11, 0x42, 0x04, 0x08};
            for (int n = 0; n < 7; ++n) {
                if ((mask & enableMap[n]) || ((mask >> 8) & enableHi[n])) setBit(enabled37.data(), n);
                if (map[n]) setBit(detected.data(), n);
            }
        } else if (cls >= 0) {
            enabled37 = settings_.enabled[static_cast<size_t>(cls)];
            for (int n = 0; n < 96; ++n)
                if (validFlag(1, n) && bit(d.quality, n) && bit(enabled37.data(), n)) setBit(detected.data(), n);
        }
        bool anyEnabled = false, anyDetected = false;
        for (int n = 0; n < 96; ++n) {
            if (!validFlag(1, n) || !bit(enabled37.data(), n)) continue;
            anyEnabled = true;
            anyDetected |= bit(detected.data(), n);
        }
        for (int i = 0; i < 20; ++i) {
            const int n = kCharacterFlags[i];
            const bool on = bit(enabled37.data(), n);
            const bool seen = on && bit(detected.data(), n);
            entry[1 + i] = static_cast<uint8_t>(!on ? '0' : seen ? '1' : '2');
        }
        entry[0] = static_cast<uint8_t>(!anyEnabled ? '0' : anyDetected ? '1' : '2');
        for (size_t i = 0; i < 12; ++i) entry[21 + i] = static_cast<uint8_t>(detected[i] & enabled37[i]);
        if (mode_ != 2) continue;
        // The X9.100-180 entry, from what generation left in the descriptor.
        uint8_t* x = record + 171 + 60 * slot;
        const auto& e = cls >= 0 ? settings_.enabled[static_cast<size_t>(cls)] : std::array<uint8_t, 12>{};
        const uint16_t maskWord = load16(e.data());
        const uint8_t maskByte = e[2];
        const uint8_t* q = d.quality;  // descriptor offset 20
        uint16_t word = static_cast<uint16_t>(load16(q) & maskWord);
        uint8_t detail = static_cast<uint8_t>(q[2] & maskByte);
        if (!(maskWord & 0x0001)) detail = static_cast<uint8_t>(detail & ~0x0F);
        if (detail & 0x0F) word = static_cast<uint16_t>(word | 0x0001);
        if (!((maskWord & 0x0100) && (maskByte & 0x10))) {
            detail = static_cast<uint8_t>(detail & ~0x10);
        } else if (q[2] & 0x10) {
            word = static_cast<uint16_t>(word | 0x0100);
        }
        store16(x, word);
        x[2] = detail;
        std::memcpy(x + 4, q + 4, 28);    // descriptor bytes 24 to 51
        std::memcpy(x + 32, q + 32, 12);  // words at 52 to 62
        x[44] = q[44];                    // byte 64
        std::memcpy(x + 46, q + 46, 6);   // bytes 66 to 71
        std::memcpy(x + 52, q + 52, 8);   // words at 72, 74 and the value at 76
    }
}

// ------------------------------------------------------------------ the window

bool ImageQuality::begin() {
    if (mode_ == 0 || !view_) return false;
    const uint32_t r = platform::waitOne(mutex_, kIqfMutexWaitMs);
    if (r == platform::kWaitObject0) return true;
    if (r == platform::kWaitAbandoned0) {
        trace_.text("IQF monitor mutex abandoned by its holder: taken over", kEvInfo);
        return true;
    }
    trace_.text("IQF monitor mutex not free in time: document stored without its window row", kEvInfo);
    return false;
}

void ImageQuality::end() { platform::releaseMutex(mutex_); }

uint8_t ImageQuality::makeRoom() {
    uint8_t* b = block();
    const uint32_t window = std::clamp<uint32_t>(load16(b), 1, kIqfRows);
    uint32_t write = load32(b + kIqfWriteOffset);
    uint32_t oldest = load32(b + kIqfOldestOffset);
    uint8_t result = 0;
    if (write == oldest && write != 0xFFFFFFFFu) {
        if (evaluate(oldest, -1) == kStatIqfStopFlow) result = kStatIqfStopFlow;
        oldest = oldest + 1 >= window ? 0 : oldest + 1;
        store32(b + kIqfOldestOffset, oldest);
    }
    if (write == 0xFFFFFFFFu) write = 0;
    store32(b + kIqfWriteOffset, write);
    std::memset(b + kIqfRowsOffset + write * kIqfRowBytes, 0, kIqfRowBytes);
    return result;
}

uint8_t ImageQuality::addRow(const QualityRow* row) {
    uint8_t* b = block();
    const uint32_t window = std::clamp<uint32_t>(load16(b), 1, kIqfRows);
    const uint32_t write = load32(b + kIqfWriteOffset);
    uint8_t result;
    if (row) {
        uint8_t* r = b + kIqfRowsOffset + write * kIqfRowBytes;
        store16(r, row->flagsWord);
        for (size_t slot = 0; slot < kSlotCount; ++slot) {
            std::memcpy(r + kIqfRow37Offset + 12 * slot, row->x937[slot].data(), 12);
            std::memcpy(r + kIqfRow100Offset + 2 * slot, row->x9100[slot].data(), 2);
        }
        result = evaluate(write, +1);
    } else {
        result = evaluate(write, 0);
    }
    store32(b + kIqfWriteOffset, write + 1 >= window ? 0 : write + 1);
    return result;
}

void ImageQuality::dataAvailable() {
    if (!events_[0]) return;
    // One signal per millisecond tick is enough for the monitor.
    const uint32_t now = platform::tickCount();
    if (lastDataTickValid_ && now == lastDataTick_) return;
    lastDataTick_ = now;
    lastDataTickValid_ = true;
    platform::setEvent(events_[0]);
}

uint8_t* ImageQuality::dayRecord() {
    std::vector<uint8_t>& counters = mode_ == 2 ? counters100_ : counters37_;
    const size_t size = mode_ == 2 ? kDayRecord100Bytes : kDayRecord37Bytes;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    uint8_t* record = counters.data() + static_cast<size_t>(local.tm_yday) * size;
    if (load16(record) != static_cast<uint16_t>(local.tm_year + 1900)) std::memset(record, 0, size);
    const uint16_t time[8] = {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                              static_cast<uint16_t>(local.tm_wday), static_cast<uint16_t>(local.tm_mday),
                              static_cast<uint16_t>(local.tm_hour), static_cast<uint16_t>(local.tm_min),
                              static_cast<uint16_t>(local.tm_sec), 0};
    std::memcpy(record, time, sizeof time);
    countersChanged_ = true;
    return record;
}

uint8_t ImageQuality::evaluate(size_t rowIndex, int inc) {
    char line[64];
    std::snprintf(line, sizeof line, "Evaluating IQF Thresholds, inc = %d ", inc);
    trace_.text(line, kEvEvalIqf);
    uint8_t* b = block();
    const uint8_t* row = b + kIqfRowsOffset + rowIndex * kIqfRowBytes;
    if (inc == -1 && load16(row) == 0) return 0;
    uint8_t* day = dayRecord();
    const size_t bank = mode_ == 2 ? 16 : 96;
    auto count = [&](int bankIndex, int flag) {
        uint8_t* c = day + 16 + (static_cast<size_t>(bankIndex) * bank + static_cast<size_t>(flag)) * 4;
        store32(c, load32(c) + 1);
    };
    const int flags = flagCount();
    auto countChecks = [&](int flag) {
        bool any = false;
        for (int cls = 0; cls < 5; ++cls)
            if (classEnables(cls, flag)) {
                count(5 + cls, flag);
                any = true;
            }
        return any;
    };
    auto counter = [&](size_t offset, int flag) { return b + offset + static_cast<size_t>(flag) * 4; };
    if (inc == 0) {
        std::memset(b + kIqfFrontConsecutiveOffset, 0, 384);
        std::memset(b + kIqfRearConsecutiveOffset, 0, 384);
        for (int flag = 0; flag < flags; ++flag) countChecks(flag);
        return 0;
    }
    store32(b + kIqfEvaluatedOffset, load32(b + kIqfEvaluatedOffset) + static_cast<uint32_t>(inc));
    const uint8_t* stop = b;
    auto imageHas = [&](int slot, int flag) {
        if (!validFlag(mode_, flag)) return false;
        return mode_ == 2 ? bit(row + kIqfRow100Offset + 2 * slot, flag) : bit(row + kIqfRow37Offset + 12 * slot, flag);
    };
    uint8_t result = 0;
    for (int flag = 0; flag < flags; ++flag) {
        bool front = false, rear = false;
        if (countChecks(flag)) {
            for (int slot = 0; slot < static_cast<int>(kSlotCount); ++slot) {
                if (!imageHas(slot, flag)) continue;
                (slot == kRear1 || slot == kRear2 ? rear : front) = true;
                if (const int cls = classOfSlot(slot); cls >= 0) count(cls, flag);
            }
        }
        const bool consecutiveOn = bit(stop + kStopConsecutiveOn, flag);
        if (inc == 1 && consecutiveOn) {
            if (!front) store32(counter(kIqfFrontConsecutiveOffset, flag), 0);
            if (!rear) store32(counter(kIqfRearConsecutiveOffset, flag), 0);
        }
        auto add = [&](size_t offset) {
            const int64_t v = static_cast<int64_t>(load32(counter(offset, flag))) + inc;
            store32(counter(offset, flag), static_cast<uint32_t>(std::max<int64_t>(v, 0)));
        };
        if (front) {
            add(kIqfFrontConsecutiveOffset);
            add(kIqfFrontRatioOffset);
        }
        if (rear) {
            add(kIqfRearConsecutiveOffset);
            add(kIqfRearRatioOffset);
        }
        if (preStop_ || !bit(stop + kStopCounted, flag)) continue;
        const bool ratioOn = bit(stop + kStopRatioOn, flag);
        const uint32_t consecutiveThreshold = stop[kStopConsecutiveThresholds + static_cast<size_t>(flag)];
        const uint32_t ratioThreshold = stop[kStopRatioThresholds + static_cast<size_t>(flag)];
        auto reached = [&](size_t consecutive, size_t ratio) {
            return (consecutiveOn && load32(counter(consecutive, flag)) >= consecutiveThreshold) ||
                   (ratioOn && load32(counter(ratio, flag)) >= ratioThreshold);
        };
        for (int side = 0; side < 2 && !preStop_; ++side) {
            const bool isFront = side == 0;
            if (!reached(isFront ? kIqfFrontConsecutiveOffset : kIqfRearConsecutiveOffset,
                         isFront ? kIqfFrontRatioOffset : kIqfRearRatioOffset))
                continue;
            preStop_ = true;
            platform::setEvent(events_[1]);
            uint8_t* bits = mode_ == 2 ? b + kIqfPreStop100Offset + (isFront ? 0 : 2)
                                       : b + kIqfPreStop37Offset + (isFront ? 0 : 12);
            setBit(bits, flag);
            std::snprintf(line, sizeof line, "Setting Pre-StopCondition Event for %s IQF-%d ", isFront ? "Front" : "Rear",
                          flag);
            trace_.text(line, kEvEvalIqf);
            result = kStatIqfStopFlow;
        }
    }
    return result;
}

// ------------------------------------------------------------- ready and stop

void ImageQuality::readyToProcess() {
    if (mode_ == 0 || !view_) return;
    const bool attached = monitorRunning();
    if (preStop_ || attached) {
        const uint32_t r = platform::waitOne(mutex_, kIqfMutexWaitMs);
        if (r == platform::kWaitObject0 || r == platform::kWaitAbandoned0) {
            rebuild(true);
            platform::releaseMutex(mutex_);
        }
        preStop_ = false;
        stopSignalled_ = false;
        if (attached) {
            const platform::Handle process = platform::openProcess(load32(block() + kIqfMonitorPidOffset));
            platform::setEvent(events_[3]);
            if (process)
                platform::waitAny({&events_[4], &process}, kIqfClearWaitMs);
            else
                platform::waitOne(events_[4], kIqfClearWaitMs);
        }
    }
    platform::setEvent(events_[0]);
}

void ImageQuality::stopProcessing() {
    if (mode_ == 0) return;
    trace_.text("STOPPROCESSING: EnableImageQualityFlags true", kEvInfo);
    if (library_) library_->CloseFiles();
    if (events_[0]) platform::setEvent(events_[0]);
    if (!stopSignalled_ && monitorRunning()) {
        platform::setEvent(events_[2]);
        trace_.text("Setting StopCondition Event", kEvInfo);
        stopSignalled_ = true;
    }
    if (countersChanged_) saveCounters();
}

void ImageQuality::loadCounters() {
    counters37_.assign(kDays * kDayRecord37Bytes, 0);
    counters100_.assign(kDays * kDayRecord100Bytes, 0);
    const std::string folder = countersFolder();
    platform::FileSystem& files = platform::fileSystem();
    for (auto [name, counters] : {std::pair{"IQFCounters.dat", &counters37_}, std::pair{"IQFCounters2.dat", &counters100_}}) {
        platform::FileHandle handle = platform::kNoFile;
        if (files.open(folder + "\\" + name, {.mode = platform::OpenMode::OpenExisting, .read = true, .write = false},
                       handle) == 0) {
            // A short file leaves the rest at zero.
            size_t read = 0;
            files.readAt(handle, 0, counters->data(), counters->size(), read);
            files.close(handle);
        }
        platform::lockMemory(counters->data(), counters->size());
    }
    countersLoaded_ = true;
}

void ImageQuality::saveCounters() {
    const std::string folder = countersFolder();
    platform::FileSystem& files = platform::fileSystem();
    for (auto [name, counters] : {std::pair{"IQFCounters.dat", &counters37_}, std::pair{"IQFCounters2.dat", &counters100_}}) {
        platform::FileHandle handle = platform::kNoFile;
        const std::string path = folder + "\\" + name;
        if (files.open(path, {.mode = platform::OpenMode::CreateAlways, .read = false, .write = true}, handle) != 0) {
            trace_.logError(kErrWinNt, 0, "ERROR Saving IQF counters " + path);
            continue;
        }
        size_t written = 0;
        files.writeAt(handle, 0, counters->data(), counters->size(), written);
        files.close(handle);
    }
    countersChanged_ = false;
}

}  // namespace storage
