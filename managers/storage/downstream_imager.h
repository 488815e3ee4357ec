// The storage bridge: the one object through which a device manager uses
// image storage. It owns the parameter block "APIMEM.DAT", turns the run's
// settings into the enable parameters, builds one store packet per document
// and calls the storage entry points with pointers into the block. One
// library, two forms: the USB manager's (shorter packet, its own trace ids,
// per-document resolution and threshold updates) and the network manager's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "managers/storage/image_storage.h"
#include "managers/storage/storage_layouts.h"
#include "platform/kernel_objects.h"

namespace storage {

inline constexpr const char* kBlockName = "APIMEM.DAT";

// What the bridge needs of a run's settings. Image kinds are the storage's
// numbers (0 none, 2 bitonal, 3 grey JPEG, 5 full-resolution JPEG, 8 colour
// JPEG, 96 to 99 combined front 1); the manager maps its own formats to them.
struct StorageSettings {
    uint8_t front1Kind = 0, front2Kind = 0, snippetKind = 0, rear1Kind = 0, rear2Kind = 0;
    uint8_t front1Threshold = 0, front2Threshold = 0, rear1Threshold = 0, rear2Threshold = 0;
    uint16_t resolution = 0;  // the single image resolution of the run
    uint8_t indexFormat = 0;
    bool micrTraceFiles = false;
};

// One document as the manager hands it over.
struct StorageDocument {
    int16_t documentId = 0;
    uint32_t din = 0;
    int16_t documentType = 0;
    char groupName[kGroupNameChars] = {};
    uint8_t userData[kUserDataBytes] = {};
    uint8_t userDataForm = 0;
    uint8_t userDataLength = 0;
    // front 1, front 2, front snippet, rear 1, rear 2
    std::array<const uint8_t*, 5> images{};
    std::array<uint32_t, 5> sizes{};
    std::array<int32_t, 8> snippetCorners{};
    bool closeGroup = false;
    bool newGroup = false;
};
enum DocumentImage : int { kDocFront1 = 0, kDocFront2, kDocSnippet, kDocRear1, kDocRear2 };

struct BridgeHooks {
    std::function<void(int id, uint32_t, uint32_t, uint32_t)> traceEvent;
    std::function<void(int id, const std::string&)> traceText;
    // An error for the event log: message and code.
    std::function<void(const std::string&, uint32_t)> reportEvent;
};

class DownstreamImager {
public:
    DownstreamImager(StorageConfig config, BridgeHooks hooks = {});
    ~DownstreamImager();
    DownstreamImager(const DownstreamImager&) = delete;
    DownstreamImager& operator=(const DownstreamImager&) = delete;

    bool init(bool full);
    void setStoragePath(const char* path);  // API_SETSTORAGEPATH, and storageDirectory_
    void setOutputType(uint8_t outputType);
    void setCarDocTypeOverride(uint32_t value) { carDocTypeOverrideSetting_ = value; }
    int readyToProcess(const char* groupName, const uint8_t* annotation, const char* subDirectory,
                       const char* iniPath, bool imageSecurityEnabled = false);
    int enable(const StorageSettings& settings);
    // Network form: the snippet INI that names the ICR folder.
    bool newSnippet(const std::string& snippetIniPath);
    int storeImages(const StorageDocument& document);
    int imageEOF(const uint8_t* annotation, bool named, const char* groupName);
    void stopProcessing();
    void disable();
    void shutdown();
    std::string dumpContent(bool html) const;

    // USB form: changes between documents without enabling again.
    int updateResolutions(uint16_t snippet, uint16_t front1, uint16_t front2, uint16_t rear1, uint16_t rear2);
    int updateThresholds(uint8_t front1, uint8_t front2, uint8_t rear1, uint8_t rear2);

    bool enabled() const;
    bool notReady() const { return notReady_; }
    std::string storageDirectory() const;
    ImageStorage& imageStorage() { return storage_; }
    // The description unpackImage gives of a TIFF buffer (zero when it does not hold one).
    static ImageDescriptor unpackImage(const uint8_t* buffer, uint32_t size, bool& valid);

private:
    bool createSharedMemory();
    uint8_t* block() const { return static_cast<uint8_t*>(view_.data()); }
    StoreImagePacket& packet() const { return *reinterpret_cast<StoreImagePacket*>(block() + kBlockReserved); }
    EnableParameters& parameters() const {
        return *reinterpret_cast<EnableParameters*>(block() + layout_.enable);
    }
    ImageParameterTable& table() const { return *reinterpret_cast<ImageParameterTable*>(block() + layout_.table); }
    void refreshControlWords();
    void traceId(int usbId, int networkId, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) const;
    void traceText(const std::string& text) const;
    void traceError(const std::string& text) const;
    void openMicrTraceFiles();
    void closeMicrTraceFiles();
    bool describe(int slot, const uint8_t* buffer, uint32_t size);

    StorageConfig config_;
    BridgeHooks hooks_;
    BlockLayout layout_;
    ImageStorage storage_;
    mutable std::mutex lock_;
    platform::Handle mapping_;
    platform::MappedView view_;
    bool notReady_ = false;
    bool enabled_ = false;
    uint8_t outputType_ = 0;
    std::string storageDirectory_;
    std::string subDirectory_;
    std::string fileName_;
    std::string appIniPath_;
    std::string snippetPath_;
    uint32_t carDocTypeOverride_ = 0;
    uint32_t carDocTypeOverrideSetting_ = 500;
    uint32_t carType_ = 0;
    bool micrTraceFiles_ = false;
    platform::FileHandle micrIndex_ = platform::kNoFile;
    platform::FileHandle micrData_ = platform::kNoFile;
    uint64_t traceDataLength_ = 0;
    std::array<uint16_t, kSlotCount> lastResolution_{};  // by table slot
    std::array<uint8_t, 4> lastThreshold_{};             // front 1, front 2, rear 1, rear 2
    std::array<const uint8_t*, kSlotCount> buffers_{};
};

}  // namespace storage
