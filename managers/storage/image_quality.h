// Image-quality flags: the outside quality library "mvlIQF.dll" that measures
// each stored image, the settings of "IQF.INI", the block "ZQFLAGMONMEM.DAT"
// shared with an outside quality monitor (its mutex "SEMAZQFLAGMON" and five
// events), the window of recent documents whose flags are counted against the
// stop-flow thresholds, and the day counters of "IQFCounters.dat" and
// "IQFCounters2.dat".
//
// Two rule sets: mode 1 (X9.37, flag numbers 0 to 6 and 20 to 36, 12-byte flag
// sets) and mode 2 (X9.100-180, flags 0 to 15 in 2-byte sets, with five
// private flags in a detail byte). Flag n of a set is bit n % 8 of byte n / 8.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "managers/storage/image_quality_entries.h"
#include "managers/storage/storage_layouts.h"
#include "managers/storage/storage_trace.h"
#include "managers/storage/tiff_headers.h"
#include "platform/kernel_objects.h"
#include "platform/library_loader.h"

namespace storage {

inline constexpr int32_t kQualityAbsent = -1;

class QualityLibrary {
public:
    QualityLibrary() = default;
    virtual ~QualityLibrary();
    // Loads "mvlIQF.dll" from the folder (the installation folder only).
    bool load(const std::string& folder);
    bool loaded() const { return library_.valid(); }

    virtual int32_t loadINI(const char* path);
    virtual int32_t mvlIQFopenA(const char* path);
    virtual int32_t mvlIQFclose();
    virtual int32_t CloseFiles();
    virtual int32_t TrivoGenerateIQF(int32_t din, const QualityInput* input, uint8_t* output);
    virtual int32_t TrivoGenerateIQF2(int32_t din, const QualityInput* input, uint8_t* output, uint8_t* measurements);

private:
    platform::Library library_;
    void* functions_[6] = {};
};

// The monitor block.
inline constexpr size_t kIqfBlockBytes = 95097;
inline constexpr size_t kIqfStopFlowBytes = 231;
inline constexpr size_t kIqfGenerationOffset = 231;
inline constexpr size_t kIqfModeOffset = 247;
inline constexpr size_t kIqfManagerPidOffset = 248;
inline constexpr size_t kIqfMonitorPidOffset = 252;
inline constexpr size_t kIqfMonitorTextOffset = 256;
inline constexpr size_t kIqfMonitorTextBytes = 260;
inline constexpr size_t kIqfClassesOffset = 516;
inline constexpr size_t kIqfFrontConsecutiveOffset = 521;
inline constexpr size_t kIqfFrontRatioOffset = 905;
inline constexpr size_t kIqfRearConsecutiveOffset = 1289;
inline constexpr size_t kIqfRearRatioOffset = 1673;
inline constexpr size_t kIqfEvaluatedOffset = 2057;
inline constexpr size_t kIqfPreStop37Offset = 2061;   // front 12 bytes, rear 12 bytes
inline constexpr size_t kIqfPreStop100Offset = 2085;  // front 2 bytes, rear 2 bytes
inline constexpr size_t kIqfOldestOffset = 2089;
inline constexpr size_t kIqfWriteOffset = 2093;
inline constexpr size_t kIqfRowsOffset = 2097;
inline constexpr size_t kIqfRows = 1000;
inline constexpr size_t kIqfRowBytes = 93;
inline constexpr size_t kIqfRow37Offset = 2;    // 12 bytes per image
inline constexpr size_t kIqfRow100Offset = 62;  // 2 bytes per image
// Stop-flow parameters (the block's first 231 bytes).
inline constexpr size_t kStopRatioThresholds = 2;
inline constexpr size_t kStopConsecutiveThresholds = 98;
inline constexpr size_t kStopCounted = 195;
inline constexpr size_t kStopRatioOn = 207;
inline constexpr size_t kStopConsecutiveOn = 219;

inline constexpr const char* kIqfBlockName = "ZQFLAGMONMEM.DAT";
inline constexpr const char* kIqfMutexName = "SEMAZQFLAGMON";
inline constexpr const char* kIqfDataAvailable = "EVENT_IQF_DATA_AVAILABLE";
inline constexpr const char* kIqfPreStop = "EVENT_IQF_PRE_STOP_CONDITION";
inline constexpr const char* kIqfStop = "EVENT_IQF_STOP_CONDITION";
inline constexpr const char* kIqfClearStop = "EVENT_IQF_CLEAR_STOP_CONDITION";
inline constexpr const char* kIqfStopCleared = "EVENT_IQF_STOP_CONDITION_CLEARED";

// The day counters.
inline constexpr size_t kDays = 366;
inline constexpr size_t kDayRecord37Bytes = 16 + 10 * 96 * 4;   // 3856
inline constexpr size_t kDayRecord100Bytes = 16 + 10 * 16 * 4;  // 656

// How long storing waits for the monitor's mutex, and ready-to-process for
// the monitor's answer.
inline constexpr uint32_t kIqfMutexWaitMs = 5000;
inline constexpr uint32_t kIqfClearWaitMs = 15000;

// Image classes of the counters' banks.
enum QualityClass : int { kFrontBitonal = 0, kRearBitonal, kFrontJpeg, kRearJpeg, kFrontSnippet };

struct IqfSettings {
    int32_t mode = 0;
    std::array<uint8_t, kIqfStopFlowBytes> stopFlow{};
    // Flags enabled per counter class: a 12-byte set (mode 1) or the u16
    // flags and the detail byte (mode 2) in its first three bytes.
    std::array<std::array<uint8_t, 12>, 5> enabled{};
    std::array<uint8_t, 16> generation{};  // 12 bytes of enable bits, u16 bitonal and u16 JPEG summaries
};

// Reads the settings of "IQF.INI" for its mode ("CreateImageQualityFlags");
// false when the file cannot be read (mode 0 then).
bool readIqfSettings(const std::string& path, IqfSettings& settings);

// What one document leaves in the window.
struct QualityRow {
    uint16_t flagsWord = 0;  // bit per image with any flag
    std::array<std::array<uint8_t, 12>, kSlotCount> x937{};
    std::array<std::array<uint8_t, 2>, kSlotCount> x9100{};
};

class ImageQuality {
public:
    explicit ImageQuality(StorageTrace& trace) : trace_(trace) {}
    ~ImageQuality();
    ImageQuality(const ImageQuality&) = delete;
    ImageQuality& operator=(const ImageQuality&) = delete;

    void setLibrary(QualityLibrary* library) { library_ = library; }
    QualityLibrary* library() const { return library_; }
    int32_t mode() const { return mode_; }
    const IqfSettings& settings() const { return settings_; }
    const std::string& iniPath() const { return iniPath_; }

    // At enable: reads "IQF.INI" of %RIVAVEVIRORUZOR%\bin and sets the
    // library up; 0, or 67 when the shared objects cannot be made.
    uint8_t enable();
    // The set-up itself; 0 or 67.
    uint8_t createImageQualityFlags(const IqfSettings& settings);
    // At enable, after the location: the slots' image classes and the storage directory.
    void describeRun(const std::array<uint8_t, kSlotCount>& classes, const std::string& storageDirectory);

    // Measures the document's images and puts the flags into the packet
    // (descriptors and the image-quality word).
    void generate(StoreImagePacket& packet, const std::array<QualityInput, kSlotCount>& input);

    // The window, around one stored document. begin() takes the monitor's
    // mutex (false: not taken in time, the document goes without the window).
    bool begin();
    uint8_t makeRoom();
    uint8_t addRow(const QualityRow* row);  // null: a document without flags
    void end();
    void dataAvailable();

    void readyToProcess();
    void stopProcessing();
    bool preStopLatched() const { return preStop_; }

    // The row of a document and the parts of the ".IQF" record, from the packet.
    QualityRow rowOf(const StoreImagePacket& packet) const;
    void fillRecord(const StoreImagePacket& packet, const std::array<bool, kSlotCount>& present,
                    uint8_t* record) const;
    // The quality tags of an image's header.
    void fillHeaderTags(const StoreImagePacket& packet, int slot, TiffImageInfo& info) const;

    // State, for the tests.
    uint8_t* block() const { return static_cast<uint8_t*>(view_.data()); }
    const std::vector<uint8_t>& counters37() const { return counters37_; }
    const std::vector<uint8_t>& counters100() const { return counters100_; }
    static std::string countersFolder();

private:
    uint8_t evaluate(size_t row, int inc);
    void rebuild(bool keepRun);
    bool monitorRunning() const;
    void loadCounters();
    void saveCounters();
    uint8_t* dayRecord();
    bool classEnables(int cls, int flag) const;
    int classOfSlot(int slot) const;
    int flagCount() const { return mode_ == 2 ? 16 : 37; }

    StorageTrace& trace_;
    QualityLibrary* library_ = nullptr;
    int32_t mode_ = 0;
    IqfSettings settings_;
    std::string iniPath_;
    std::array<uint8_t, kSlotCount> classes_{};
    std::string storageDirectory_;
    platform::Handle mapping_;
    platform::MappedView view_;
    platform::Handle mutex_;
    std::array<platform::Handle, 5> events_;  // data available, pre-stop, stop, clear, cleared
    bool preStop_ = false;
    bool stopSignalled_ = false;
    bool countersLoaded_ = false;
    bool countersChanged_ = false;
    bool lastDataTickValid_ = false;
    uint32_t lastDataTick_ = 0;
    std::vector<uint8_t> counters37_;
    std::vector<uint8_t> counters100_;
};

}  // namespace storage
