#include "platform/file_system_fault.h"

#include <algorithm>

#include "platform/timing.h"

namespace platform {

void FaultInjectingFileSystem::setWriteBudget(std::optional<uint64_t> bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    budget_ = bytes;
}

void FaultInjectingFileSystem::failOperation(FileOperation operation, uint32_t error, int count, int skip,
                                             std::string pathPart) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_[operation] = Fault{error, count, skip, std::move(pathPart)};
}

void FaultInjectingFileSystem::setDelayMs(FileOperation operation, uint32_t milliseconds) {
    std::lock_guard<std::mutex> guard(lock_);
    delays_[operation] = milliseconds;
}

void FaultInjectingFileSystem::setFreeSpace(std::optional<uint64_t> bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    freeSpace_ = bytes;
}

void FaultInjectingFileSystem::setWriteHook(std::function<void(const std::string&, size_t)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    writeHook_ = std::move(hook);
}

uint64_t FaultInjectingFileSystem::bytesWritten() const {
    std::lock_guard<std::mutex> guard(lock_);
    return written_;
}

int FaultInjectingFileSystem::operationCount(FileOperation operation) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = counts_.find(operation);
    return found == counts_.end() ? 0 : found->second;
}

uint32_t FaultInjectingFileSystem::enter(FileOperation operation, std::string_view path) {
    uint32_t delay = 0;
    uint32_t error = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++counts_[operation];
        if (const auto d = delays_.find(operation); d != delays_.end()) delay = d->second;
        if (auto f = faults_.find(operation); f != faults_.end() && f->second.count > 0 &&
                                              (f->second.pathPart.empty() ||
                                               path.find(f->second.pathPart) != std::string_view::npos)) {
            if (f->second.skip > 0) {
                --f->second.skip;
            } else {
                --f->second.count;
                error = f->second.error;
            }
        }
    }
    if (delay) sleepMs(delay);
    return error;
}

std::string FaultInjectingFileSystem::pathOf(FileHandle handle) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = paths_.find(handle);
    return found == paths_.end() ? std::string() : found->second;
}

uint32_t FaultInjectingFileSystem::open(std::string_view path, const OpenOptions& options, FileHandle& handle) {
    handle = kNoFile;
    if (const uint32_t error = enter(FileOperation::Open, path)) return error;
    const uint32_t result = inner_.open(path, options, handle);
    if (result == 0) {
        std::lock_guard<std::mutex> guard(lock_);
        paths_[handle] = std::string(path);
    }
    return result;
}

uint32_t FaultInjectingFileSystem::close(FileHandle handle) {
    const std::string path = pathOf(handle);
    {
        std::lock_guard<std::mutex> guard(lock_);
        paths_.erase(handle);
    }
    const uint32_t error = enter(FileOperation::Close, path);
    const uint32_t result = inner_.close(handle);
    return error ? error : result;
}

uint32_t FaultInjectingFileSystem::writeAt(FileHandle handle, uint64_t position, const void* data, size_t length,
                                           size_t& written) {
    written = 0;
    const std::string path = pathOf(handle);
    std::function<void(const std::string&, size_t)> hook;
    {
        std::lock_guard<std::mutex> guard(lock_);
        hook = writeHook_;
    }
    if (hook) hook(path, length);
    if (const uint32_t error = enter(FileOperation::Write, path)) return error;
    size_t allowed = length;
    bool full = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (budget_) {
            const uint64_t left = *budget_ > written_ ? *budget_ - written_ : 0;
            if (left < length) {
                allowed = static_cast<size_t>(left);
                full = true;
            }
        }
    }
    uint32_t result = allowed ? inner_.writeAt(handle, position, data, allowed, written) : 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        written_ += written;
    }
    if (result == 0 && full) result = kErrorDiskFull;
    return result;
}

uint32_t FaultInjectingFileSystem::readAt(FileHandle handle, uint64_t position, void* data, size_t length,
                                          size_t& read) {
    read = 0;
    if (const uint32_t error = enter(FileOperation::Read, pathOf(handle))) return error;
    return inner_.readAt(handle, position, data, length, read);
}

uint32_t FaultInjectingFileSystem::size(FileHandle handle, uint64_t& bytes) {
    if (const uint32_t error = enter(FileOperation::Size, pathOf(handle))) return error;
    return inner_.size(handle, bytes);
}

uint32_t FaultInjectingFileSystem::truncate(FileHandle handle, uint64_t bytes) {
    if (const uint32_t error = enter(FileOperation::Write, pathOf(handle))) return error;
    return inner_.truncate(handle, bytes);
}

bool FaultInjectingFileSystem::exists(std::string_view path) { return inner_.exists(path); }

uint32_t FaultInjectingFileSystem::createDirectory(std::string_view path) {
    if (const uint32_t error = enter(FileOperation::CreateDirectory, path)) return error;
    return inner_.createDirectory(path);
}

uint32_t FaultInjectingFileSystem::remove(std::string_view path) {
    if (const uint32_t error = enter(FileOperation::Remove, path)) return error;
    return inner_.remove(path);
}

uint32_t FaultInjectingFileSystem::copy(std::string_view from, std::string_view to) {
    if (const uint32_t error = enter(FileOperation::Copy, to)) return error;
    return inner_.copy(from, to);
}

std::vector<std::string> FaultInjectingFileSystem::list(std::string_view folder) { return inner_.list(folder); }

std::optional<uint64_t> FaultInjectingFileSystem::freeSpace(std::string_view path) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (freeSpace_) return freeSpace_;
    }
    return inner_.freeSpace(path);
}

}  // namespace platform
