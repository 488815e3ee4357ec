#include "managers/shell/storage_bridge.h"

namespace kvmgr {

void CDownstreamImager::record(const char* call) { calls_.emplace_back(call); }

bool CDownstreamImager::init(bool fullInitialisation) {
    std::lock_guard<std::mutex> guard(lock_);
    record(fullInitialisation ? "init(1)" : "init(0)");
    // Only a full initialisation reports a failed block; the other is traced.
    return fullInitialisation ? script_.initResult : true;
}

int CDownstreamImager::readyToProcess(const uint8_t*, const char*, const char*, const char*) {
    std::lock_guard<std::mutex> guard(lock_);
    record("readyToProcess");
    if (script_.readyResult == kStorageReady) processing_ = true;
    return script_.readyResult;
}

int CDownstreamImager::enable(const ApplicationSettings&) {
    std::lock_guard<std::mutex> guard(lock_);
    record("enable");
    enabled_ = script_.enableResult == 0;
    return script_.enableResult;
}

void CDownstreamImager::stopProcessing() {
    std::lock_guard<std::mutex> guard(lock_);
    record("stopProcessing");
    processing_ = false;
}

void CDownstreamImager::disable() {
    std::lock_guard<std::mutex> guard(lock_);
    record("disable");
    enabled_ = false;
}

int CDownstreamImager::imageEOF(const uint8_t*, bool singleGroup, const char*) {
    std::lock_guard<std::mutex> guard(lock_);
    record("imageEOF");
    if (!enabled_) return 0;
    return singleGroup ? script_.imageEofResult : 1;
}

void CDownstreamImager::setStoragePath(const char* folder) {
    std::lock_guard<std::mutex> guard(lock_);
    record("setStoragePath");
    storageFolder_ = std::string(folder ? folder : "").substr(0, kStorageFolderBytes - 1);
}

int CDownstreamImager::storeImages(const StoredDocument&, const ApplicationSettings&) {
    std::lock_guard<std::mutex> guard(lock_);
    record("storeImages");
    if (script_.storeResults.empty()) return 0;
    const int result = script_.storeResults.front();
    script_.storeResults.pop_front();
    return result;
}

void CDownstreamImager::updateResolutions(int32_t, int32_t) {
    std::lock_guard<std::mutex> guard(lock_);
    record("updateResolutions");
}

void CDownstreamImager::updateThresholds(const ApplicationSettings&) {
    std::lock_guard<std::mutex> guard(lock_);
    record("updateThresholds");
}

void CDownstreamImager::shutdown() {
    std::lock_guard<std::mutex> guard(lock_);
    record("shutdown");
    processing_ = false;
    enabled_ = false;
}

bool CDownstreamImager::processing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return processing_;
}

std::string CDownstreamImager::storageFolder() const {
    std::lock_guard<std::mutex> guard(lock_);
    return storageFolder_;
}

void CDownstreamImager::setOutputSwitch(uint8_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    outputSwitch_ = value;
}

void CDownstreamImager::setScript(const Script& script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = script;
}

std::vector<std::string> CDownstreamImager::calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

}  // namespace kvmgr
