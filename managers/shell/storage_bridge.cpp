/*
 * Gives the rest of the program one locked entry to image storage. Most calls note their name and
 * go on to the storage object if useImageStorage() has installed one; otherwise they answer from a
 * script or with a fixed value. The object also keeps its own view of whether it is enabled and
 * processing, taken from the results of those calls. One mutex guards all of this and stays held
 * during the storage call, so calls from several threads run one after another.
 */
#include "managers/shell/storage_bridge.h"

namespace kvmgr {

CDownstreamImager::CDownstreamImager() = default;
CDownstreamImager::~CDownstreamImager() = default;

// A second call replaces the earlier storage object and destroys it. The enabled and processing
// flags are not reset, and the new object has seen none of the earlier calls, so it needs its own
// init and enable. If a hook runs inside a storage call, it must not call back into this object on
// the same thread, because the lock is not recursive.
void CDownstreamImager::useImageStorage(const storage::StorageConfig& config, storage::BridgeHooks hooks) {
    std::lock_guard<std::mutex> guard(lock_);
    imageStorage_ = std::make_unique<storage::DownstreamImager>(config, std::move(hooks));
}

// Translates the application's compression numbers into the smaller set of kinds that storage
// knows, where 0 is the result for a number without a match.
storage::StorageSettings StorageSettingsFrom(const ApplicationSettings& settings) {
    auto type = [&](int image) { return settings.images[image].compressionType; };
    // Several numbers share one kind: 9 gives 2 and 12 gives 3.
    auto front = [](int32_t t) -> uint8_t {
        if (t == 2 || t == 4 || t == 9 || t == 10 || t == 13) return 2;
        if (t == 3 || t == kCompressionColourGrey || t == kCompressionColourGreyHigh || t == 11 || t == 12 ||
            t == 14)
            return 3;
        return 0;
    };
    // Accepts fewer numbers than the front mapping, but keeps 5 as a kind of its own.
    auto rear = [](int32_t t) -> uint8_t {
        if (t == 2) return 2;
        if (t == 3 || t == kCompressionColourGreyHigh) return 3;
        if (t == 5) return 5;
        return 0;
    };
    storage::StorageSettings s;
    // The car-only range is tested first and passed through unchanged; front() would reduce such a
    // number to one of its few kinds.
    const int32_t front1 = type(kFrontImage1);
    s.front1Kind = front1 >= kCompressionCarOnlyFirst && front1 <= kCompressionCarOnlyLast
                       ? static_cast<uint8_t>(front1)
                       : front(front1);
    s.front2Kind = front(type(kFrontImage2));
    const int32_t snippet = type(kFrontImage3);
    // The snippet has one kind only: 5 and 15 to 17 all give 5, while 14 gives 0.
    s.snippetKind = snippet == 5 || (snippet >= 15 && snippet <= 17) ? 5 : 0;
    s.rear1Kind = rear(type(kRearImage1));
    s.rear2Kind = rear(type(kRearImage2));
    // Cast to 8 bits, so only thresholds from 0 to 255 arrive unchanged.
    auto threshold = [&](int image) { return static_cast<uint8_t>(settings.images[image].bitonal.threshold); };
    s.front1Threshold = threshold(kFrontImage1);
    s.front2Threshold = threshold(kFrontImage2);
    s.rear1Threshold = threshold(kRearImage1);
    s.rear2Threshold = threshold(kRearImage2);
    s.resolution = static_cast<uint16_t>(settings.imageResolution);
    // A value outside 0 to 2 falls back to 0, so both -1 and 3 give 0.
    s.indexFormat = static_cast<uint8_t>(settings.outputXML >= 0 && settings.outputXML <= 2 ? settings.outputXML : 0);
    return s;
}

// Callers already hold lock_. Locking it here again would block, as it is a plain mutex.
void CDownstreamImager::record(const char* call) { calls_.emplace_back(call); }

bool CDownstreamImager::init(bool fullInitialisation) {
    std::lock_guard<std::mutex> guard(lock_);
    record(fullInitialisation ? "init(1)" : "init(0)");
    if (imageStorage_) return imageStorage_->init(fullInitialisation);
    // Only a full initialisation reports a failed block; the other is traced.
    return fullInitialisation ? script_.initResult : true;
}

// The storage object takes the file name first, so the arguments change places. Only kStorageReady
// sets processing_; any other result leaves it as it was.
int CDownstreamImager::readyToProcess(const uint8_t* annotation, const char* subFolder, const char* fileName,
                                      const char* imageSetupFile) {
    std::lock_guard<std::mutex> guard(lock_);
    record("readyToProcess");
    const int result = imageStorage_ ? imageStorage_->readyToProcess(fileName, annotation, subFolder, imageSetupFile)
                                     : script_.readyResult;
    if (result == kStorageReady) processing_ = true;
    return result;
}

int CDownstreamImager::enable(const ApplicationSettings& settings) {
    std::lock_guard<std::mutex> guard(lock_);
    record("enable");
    const int result = imageStorage_ ? imageStorage_->enable(StorageSettingsFrom(settings)) : script_.enableResult;
    // A failed call also clears the flag set by an earlier successful one.
    enabled_ = result == 0;
    return result;
}

// For callers that already have storage settings. It is noted under the same name as the other
// overload, so calls() cannot tell them apart.
int CDownstreamImager::enable(const storage::StorageSettings& settings) {
    std::lock_guard<std::mutex> guard(lock_);
    record("enable");
    const int result = imageStorage_ ? imageStorage_->enable(settings) : script_.enableResult;
    enabled_ = result == 0;
    return result;
}

bool CDownstreamImager::newSnippet(const std::string& snippetIniPath) {
    std::lock_guard<std::mutex> guard(lock_);
    record("newSnippet");
    return imageStorage_ ? imageStorage_->newSnippet(snippetIniPath) : true;
}

// Ends processing but leaves the object enabled; disable() does the reverse and does not touch
// processing_.
void CDownstreamImager::stopProcessing() {
    std::lock_guard<std::mutex> guard(lock_);
    record("stopProcessing");
    if (imageStorage_) imageStorage_->stopProcessing();
    processing_ = false;
}

void CDownstreamImager::disable() {
    std::lock_guard<std::mutex> guard(lock_);
    record("disable");
    if (imageStorage_) imageStorage_->disable();
    enabled_ = false;
}

int CDownstreamImager::imageEOF(const uint8_t* annotation, bool singleGroup, const char* groupName) {
    std::lock_guard<std::mutex> guard(lock_);
    record("imageEOF");
    if (imageStorage_) return imageStorage_->imageEOF(annotation, singleGroup, groupName);
    // Without storage, a disabled object answers 0, and an enabled one gives the scripted result
    // for a single group and 1 otherwise.
    if (!enabled_) return 0;
    return singleGroup ? script_.imageEofResult : 1;
}

void CDownstreamImager::setStoragePath(const char* folder) {
    std::lock_guard<std::mutex> guard(lock_);
    record("setStoragePath");
    if (imageStorage_) imageStorage_->setStoragePath(folder);
    // The copy kept here treats null as empty and is cut to leave room for a terminating zero
    // within kStorageFolderBytes. The storage object gets the pointer as passed.
    storageFolder_ = std::string(folder ? folder : "").substr(0, kStorageFolderBytes - 1);
}

void CDownstreamImager::shutdown() {
    std::lock_guard<std::mutex> guard(lock_);
    record("shutdown");
    if (imageStorage_) imageStorage_->shutdown();
    processing_ = false;
    enabled_ = false;
}

bool CDownstreamImager::processing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return processing_;
}

// Returns a copy, so the caller can use the text after the lock is released.
std::string CDownstreamImager::storageFolder() const {
    std::lock_guard<std::mutex> guard(lock_);
    return storageFolder_;
}

// The value is kept even without storage, but a storage object installed later does not receive it
// from here. The call is not noted.
void CDownstreamImager::setOutputSwitch(uint8_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    outputSwitch_ = value;
    if (imageStorage_) imageStorage_->setOutputType(value);
}

int CDownstreamImager::storeImages(const storage::StorageDocument& document) {
    std::lock_guard<std::mutex> guard(lock_);
    record("storeImages");
    if (imageStorage_) return imageStorage_->storeImages(document);
    // Only this scripted path checks enabled_; with storage installed the decision is left to the
    // storage object.
    return enabled_ ? script_.storeResult : -1;
}

// Without storage there is nothing to update, and 0 is returned.
int CDownstreamImager::updateResolutions(uint16_t snippet, uint16_t front1, uint16_t front2, uint16_t rear1,
                                         uint16_t rear2) {
    std::lock_guard<std::mutex> guard(lock_);
    record("updateResolutions");
    return imageStorage_ ? imageStorage_->updateResolutions(snippet, front1, front2, rear1, rear2) : 0;
}

int CDownstreamImager::updateThresholds(uint8_t front1, uint8_t front2, uint8_t rear1, uint8_t rear2) {
    std::lock_guard<std::mutex> guard(lock_);
    record("updateThresholds");
    return imageStorage_ ? imageStorage_->updateThresholds(front1, front2, rear1, rear2) : 0;
}

std::string CDownstreamImager::dumpContent(bool html) const {
    std::lock_guard<std::mutex> guard(lock_);
    return imageStorage_ ? imageStorage_->dumpContent(html) : std::string();
}

bool CDownstreamImager::storageTraceDump() {
    std::lock_guard<std::mutex> guard(lock_);
    return imageStorage_ ? imageStorage_->imageStorage().dumpTrace() : false;
}

// Replaces all scripted results at once. They matter only while no storage object is installed.
void CDownstreamImager::setScript(const Script& script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = script;
}

// Hands out a copy in call order; the list is never emptied here, so it covers the whole life of
// the object.
std::vector<std::string> CDownstreamImager::calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

}  // namespace kvmgr
