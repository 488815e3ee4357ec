// Image storage: the entry points a manager's storage bridge calls (one
// instance per manager process), turning each document into the files of its
// image group under the storage directory: image files, the binary index
// ".IDX", the CAR file and the end markers. Everything runs in the caller's
// thread; the bridge serialises the calls under its lock.
//
// Paths are kept in the original platform's form ("D:\IMAGES\GRP01") for the
// traces and the markers, and reach the disk through platform::fileSystem().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "managers/storage/image_quality.h"
#include "managers/storage/image_security.h"
#include "managers/storage/storage_layouts.h"
#include "managers/storage/storage_trace.h"
#include "managers/storage/tiff_headers.h"
#include "platform/debug_output.h"
#include "platform/file_system.h"
#include "platform/settings_store.h"

namespace storage {

inline constexpr size_t kFileKinds = 11;
enum FileKind : int {
    kKindFront1 = 0, kKindRear1, kKindFront2, kKindRear2, kKindSnippet, kKindIdx, kKindCar, kKindFri, kKindXml,
    kKindIqf, kKindExtra,
};
// A group's storage mode: every kind in group files, each image a file of its
// own, or front and rear 1 interleaved in one file.
inline constexpr int kModeGroups = 2, kModeSingles = 4, kModeInterleaved = 6;

// Storage settings of the USB manager's registry key (and ours beside them).
inline constexpr const char* kImagingKey = "SOFTWARE\\MIREVALE\\Quindle";

struct StorageConfig {
    Form form = Form::Usb;
    std::string runtimeBase;     // where "\Traces\storageTrace.txt" goes
    std::string libraryFolder;   // where "vorlask.dll" and "Tremlow.dll" are looked for; empty: not loaded
    // Network form: [GENERAL] WritePrivateMirevaleTIFFTags and [DEBUG] PreserveTIFFHeaders of the manager INI.
    int32_t writePrivateTiffTags = 1;
    int32_t preserveTiffHeaders = 0;
};

class ImageStorage {
    // Index recovery over arbitrary files (fuzz/storage_fuzz.cpp).
    friend class IndexRecoveryFuzzer;

public:
    explicit ImageStorage(StorageConfig config);
    ~ImageStorage();
    ImageStorage(const ImageStorage&) = delete;
    ImageStorage& operator=(const ImageStorage&) = delete;

    // Entry points.
    void API_INITIALIZE(uint8_t full);
    void API_SETSTORAGEPATH(const char* path);
    uint8_t API_CREATEIMAGESECURITY();
    void switchSecurityOff();
    // Signing off for the run: the signature buffer released, the flags
    // cleared; always 0.
    uint8_t API_DISABLEIMAGESECURITY();
    uint8_t API_READYTOPROCESS();
    // Keeps and prints the free space of the storage drive.
    void API_RemainingDiskSpace();
    uint8_t API_ENABLE(const ImageParameterTable& table, EnableParameters& parameters);
    uint8_t API_NEWSNIPPET(const std::string& snippetIniPath);
    // The packet and its extra data; buffers holds each slot's image buffer
    // (the descriptors' data offsets are relative to them).
    uint8_t API_STOREIMAGE(const StoreImagePacket& packet, const uint8_t* extraData,
                           const std::array<const uint8_t*, kSlotCount>& buffers);
    void API_FLUSH(const uint8_t* annotation, const EnableParameters& parameters);
    uint8_t API_FLUSH_SINGLE(const char* groupName, const uint8_t* annotation);
    void API_STOPPROCESSING();
    void API_DISABLE();

    // The annotation of the run, copied into the file headers.
    void setAnnotation(const uint8_t* annotation);
    // USB form: the five image-control words changed between documents, and the
    // per-image thresholds.
    void refreshImageControlWords(const ImageParameterTable& table);
    void setThresholds(uint8_t front1, uint8_t front2, uint8_t rear1, uint8_t rear2);

    StorageTrace& trace() { return trace_; }
    bool dumpTrace();

    // Installed for tests in place of the loaded libraries (borrowed).
    void setSecurityLibrary(SecurityLibrary* library) { security_ = library; }
    void setAlertLibrary(AlertLibrary* library) { alerts_ = library; }
    void setQualityLibrary(QualityLibrary* library) { quality_.setLibrary(library); }
    ImageQuality& quality() { return quality_; }

    // State, for the bridge's dump and the tests.
    int32_t state() const { return storageState_; }
    const std::string& storageDirectory() const { return storageDir_; }
    const std::string& eoiDirectory() const { return eoiDir_; }
    std::string openGroupName() const { return group_.name; }
    int32_t lastStoredDin() const { return lastStoredDin_; }
    double remainingBytes() const { return remainingBytes_; }
    bool imageSecurityOn() const { return imageSecurityOn_; }
    std::string fileName(int kind) const { return group_.files[static_cast<size_t>(kind)].fileName; }
    bool xmlIndexOn() const { return enabled_[kKindXml]; }
    uint32_t nextItemNumber() const { return itemNumber_; }
    const std::string& driveLetter() const { return driveLetter_; }
    const std::string& storagePath() const { return storagePath_; }

private:
    struct GroupFile {
        platform::FileHandle handle = platform::kNoFile;
        uint32_t position = 0;
        std::string fileName;
        bool refused = false;  // singles: a file of this run that must not be replaced
    };
    // Where this document's parts went.
    struct DocumentParts {
        std::array<uint32_t, kSlotCount> offset{};
        std::array<uint32_t, kSlotCount> length{};
        std::array<uint16_t, kSlotCount> headerSize{};
        uint32_t snippetHeaderOffset = 0;
        uint32_t carOffset = 0;
        uint32_t extraOffset = 0;
    };
    struct GroupRecord {
        std::string name;  // up to 8 characters; empty when no group is open
        std::string referenceName;
        std::string path;
        int mode = 2;  // 2 groups, 4 singles, 6 front and rear 1 interleaved
        uint32_t lastDin = 0;
        std::array<GroupFile, kFileKinds> files;
    };

    // Location.
    void readImagingRegistry();
    uint8_t prepareStorageLocation();
    uint8_t buildStorageDirectory(const char* subDirectory);
    void measureFreeSpace();
    std::string makeEndMarkerCopyPrefix() const;
    uint32_t createFolder(const std::string& path);

    // Groups.
    void resetGroupState();
    int findGroup(const std::string& name) const;
    uint8_t openGroup(const std::string& name, int mode);
    void closeGroup(bool writeEndMarker, const uint8_t* annotation);
    void endLastOpenGroup();
    uint8_t checkGroupEnded();
    int openGroupFile(int mode, int kind, bool readWrite);
    uint32_t writeFileHeader(int kind);
    int findLastGoodRecord(platform::FileHandle handle, uint32_t& position, uint32_t& lastDin);
    bool kindEnabled(int kind) const { return enabled_[static_cast<size_t>(kind)]; }
    std::string endMarkerExtension() const;
    void writeEndMarker(const std::string& groupPath, const std::string& groupName, const uint8_t* annotation,
                        bool copyOnlyWhenMissing);
    bool writeMarkerFile(const std::string& path, const uint8_t* content);

    // XML index.
    uint8_t openXmlIndex();
    void writeCompanionFiles();
    void writeXmlPrologue();
    void startXmlItems();
    uint8_t writeXmlItem(const StoreImagePacket& packet);
    void appendXml(std::string_view text);
    uint32_t flushXmlBuffer();
    std::string referenceOf(int kind) const;
    void writeImageParameters(int slot);

    // Storing.
    uint8_t writeDocumentPart(const StoreImagePacket& packet, int kind, bool withSnippetHeader,
                              const std::array<const uint8_t*, kSlotCount>& buffers, const uint8_t* extraData);
    uint16_t buildSlotHeader(const StoreImagePacket& packet, int slot, const uint8_t* image, uint8_t* header);
    void generateImageQualityFlags(StoreImagePacket& packet, const std::array<bool, kSlotCount>& present,
                                   const std::array<const uint8_t*, kSlotCount>& buffers);
    uint8_t writeIqfRecord(const StoreImagePacket& packet, const std::array<bool, kSlotCount>& present);
    uint8_t writeBytes(int fileKind, const void* data, size_t length, uint32_t din, const char* failureText);
    uint8_t signImage(const StoreImagePacket& packet, int slot, const uint8_t* data);
    void buildIdxRecord(const StoreImagePacket& packet, IdxRecord& record);
    int targetFile(int kind) const;

    void print(const std::string& text);
    template <typename... Args>
    void consoleText(const char* format, Args... args) {
        platform::debugPrintf(format, args...);
    }
    void securityAlert(int32_t code);
    uint8_t securityStatus(int32_t result) const;

    StorageConfig config_;
    StorageTrace trace_;
    platform::FileSystem& files() const { return platform::fileSystem(); }

    // Storage state.
    int32_t storageState_ = 0;
    bool imageSecurityOn_ = false;
    uint8_t outputType_ = 0;
    bool singleFiles_ = false;
    bool jpegSingles_ = false;
    int32_t indexFormat_ = 0;
    uint8_t carType_ = 0;
    std::array<uint8_t, kSlotCount> imageClass_{};
    std::array<bool, kFileKinds> enabled_{};
    int32_t lastStoredDin_ = 0;
    double remainingBytes_ = 0;
    double threshold_ = 0;
    std::string previousGroupName_;
    std::string currentGroupName_;
    std::array<uint8_t, kAnnotationBytes> annotation_{};
    std::string icrDir_;
    GroupFileHeader fileHeader_{};
    EnableParameters parameters_{};
    std::array<ImageParameter, kSlotCount> slotTable_{};
    std::array<uint8_t, 4> thresholds_{};  // front 1, front 2, rear 1, rear 2
    uint16_t headerSize_ = kTiffHeaderBytes;

    // Location state.
    std::string driveLetter_;
    std::string driveSpec_;
    std::string storagePath_;
    uint32_t networkStorage_ = 0;
    std::string networkBase_;
    std::string networkUser_;
    platform::settings::Secret networkPassword_;
    uint32_t displayFileOpenClose_ = 0;
    uint32_t displayFileWrites_ = 0;
    uint32_t indexFormatOverride_ = 0;
    uint32_t writeThrough_ = 0;
    uint32_t checkEndedGroups_ = 0;
    std::string subDirectory_;
    std::string storageDir_;
    std::string docTypeDir_, snippetDir_, eoiDir_;
    uint8_t locationStatus_ = 0;
    double freeMegabytes_ = 0;

    // Groups.
    GroupRecord group_;
    std::mutex closeMutex_;
    std::string closingName_;
    std::array<std::string, 10> endedGroups_;
    size_t nextEnded_ = 0;
    std::set<std::string> filesOfRun_;  // singles written since the last ready

    // XML index: the text not written yet and where it goes.
    std::string xmlPending_;
    uint64_t xmlPendingAt_ = 0;
    uint32_t itemNumber_ = 1;
    std::string singlesXmlName_;          // all singles of a run share one index
    std::set<std::string> xmlChecked_;    // indexes parsed whole since the last enable
    bool xmlTorn_ = false;                // a failed item write may have left bytes past the closing text
    int32_t iqfMode_ = 0;                 // image-quality flags: 0 off, 1 X9.37, 2 X9.100-180
    uint32_t iqfRecordOffset_ = 0;        // this document's record in ".IQF"

    // Security.
    std::unique_ptr<SecurityLibrary> ownSecurity_;
    std::unique_ptr<AlertLibrary> ownAlerts_;
    SecurityLibrary* security_ = nullptr;
    AlertLibrary* alerts_ = nullptr;
    std::vector<uint8_t> signature_;
    std::vector<uint8_t> certificate_;
    uint32_t certificateLength_ = 0;
    uint8_t certificateInfo_ = 0;
    std::array<uint32_t, kSlotCount> signatureLength_{};
    DocumentParts parts_;

    // Image-quality flags.
    std::unique_ptr<QualityLibrary> ownQuality_;
    ImageQuality quality_{trace_};
    uint8_t iqfState_ = 0;  // of this document: 0 off, 1 record written, 2 on without flags
};

}  // namespace storage
