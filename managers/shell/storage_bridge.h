// The manager's bridge to image storage (`CDownstreamImager`), with the
// operations the method handling and the document completion call. Once
// useImageStorage() has run (the manager does so at start-up) every
// operation goes to image storage (managers/storage/); without it the bridge
// answers each operation with a result that the tests can script.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/shell/application_settings.h"
#include "managers/storage/downstream_imager.h"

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

class CDownstreamImager {
public:
    // Results the next calls give (the tests' script).
    struct Script {
        bool initResult = true;
        int readyResult = kStorageReady;
        int enableResult = 0;
        int imageEofResult = 0;
        int storeResult = 0;
    };

    CDownstreamImager();
    virtual ~CDownstreamImager();

    // From now on the operations go to image storage.
    void useImageStorage(const storage::StorageConfig& config, storage::BridgeHooks hooks);
    storage::DownstreamImager* imageStorage() const { return imageStorage_.get(); }

    virtual bool init(bool fullInitialisation);
    virtual int readyToProcess(const uint8_t* annotation, const char* subFolder, const char* fileName,
                               const char* imageSetupFile);
    virtual int enable(const ApplicationSettings& settings);
    // The network manager's settings arrive as storage's own.
    virtual int enable(const storage::StorageSettings& settings);
    // Network form: the snippet INI file; false when storage refused it.
    virtual bool newSnippet(const std::string& snippetIniPath);
    virtual void stopProcessing();
    virtual void disable();
    virtual int imageEOF(const uint8_t* annotation, bool singleGroup, const char* groupName);
    virtual void setStoragePath(const char* folder);  // API_SETSTORAGEPATH
    virtual void shutdown();
    // One completed document; 0, or the storage status (-1 when storage is not enabled).
    virtual int storeImages(const storage::StorageDocument& document);
    virtual int updateResolutions(uint16_t snippet, uint16_t front1, uint16_t front2, uint16_t rear1, uint16_t rear2);
    virtual int updateThresholds(uint8_t front1, uint8_t front2, uint8_t rear1, uint8_t rear2);
    // The storage's section of the diagnostic report, and its trace dump file.
    std::string dumpContent(bool html) const;
    bool storageTraceDump();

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
    std::unique_ptr<storage::DownstreamImager> imageStorage_;
};

// The storage's numbers for the image formats of the application's settings.
storage::StorageSettings StorageSettingsFrom(const ApplicationSettings& settings);

}  // namespace kvmgr
