// The manager's bridge to image storage (`CDownstreamImager`), with the
// operations the method handling calls. Image storage itself is not part of
// the manager yet: this bridge keeps the bridge's own state (processing flag,
// storage folder) and answers each operation with a result that the tests
// can script.
// \todo Image storage (the storage operations and `ApiMemBlock`) goes behind
// these operations.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "managers/shell/application_settings.h"

namespace kvmgr {

inline constexpr size_t kStorageFolderBytes = 260;
inline constexpr size_t kStorageNameChars = 8;  // sub-folder and file name, longer ones are cut
inline constexpr size_t kStorageAnnotationBytes = 128;

// readyToProcess results.
inline constexpr int kStorageReady = 0;
inline constexpr int kStorageDiskFull = 1;
inline constexpr int kStorageHalted = 4;
// enable: the result reported with exception bytes 5.
inline constexpr int kStorageEnableSpecialCode = 100;

// One document's images as the controller hands them to storage: front 1,
// front 2, front 3 (snippet), rear 1, rear 2; a null address is no image.
struct StoredImage {
    const uint8_t* address = nullptr;
    uint32_t size = 0;
};
struct StoredDocument {
    uint32_t din = 0;
    uint32_t imageOptions = 0;
    std::array<StoredImage, 5> images{};
};

class CDownstreamImager {
public:
    // Results the next calls give (the tests' script).
    struct Script {
        bool initResult = true;
        int readyResult = kStorageReady;
        int enableResult = 0;
        int imageEofResult = 0;
        // Results of the next storeImages calls, in order; 0 once used up.
        std::deque<int> storeResults;
    };

    virtual ~CDownstreamImager() = default;

    virtual bool init(bool fullInitialisation);
    virtual int readyToProcess(const uint8_t* annotation, const char* subFolder, const char* fileName,
                               const char* imageSetupFile);
    virtual int enable(const ApplicationSettings& settings);
    virtual void stopProcessing();
    virtual void disable();
    virtual int imageEOF(const uint8_t* annotation, bool singleGroup, const char* groupName);
    virtual void setStoragePath(const char* folder);  // API_SETSTORAGEPATH
    // One document's images (the controller's document completion).
    virtual int storeImages(const StoredDocument& document, const ApplicationSettings& settings);
    virtual void updateResolutions(int32_t front, int32_t rear);
    virtual void updateThresholds(const ApplicationSettings& settings);
    virtual void shutdown();

    bool processing() const;
    std::string storageFolder() const;
    void setOutputSwitch(uint8_t value);

    void setScript(const Script& script);
    // Every call in order, by name ("init", "readyToProcess", ...).
    std::vector<std::string> calls() const;

private:
    void record(const char* call);

    mutable std::mutex lock_;
    Script script_;
    std::vector<std::string> calls_;
    bool processing_ = false;
    bool enabled_ = false;
    uint8_t outputSwitch_ = 0;
    std::string storageFolder_;
};

}  // namespace kvmgr
