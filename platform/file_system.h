// Files as the image storage uses them: Windows-style paths (resolved through
// the path resolver, so "D:\IMAGES" lands under ZQ_DRIVE_ROOT), handles with
// an explicit position, and system errors given as the original platform's
// numbers (2 not found, 3 path not found, 5 access denied, 80 exists,
// 112 disk full, 183 already exists), which the storage prints and acts on.
//
// FileSystem is the seam: fileSystem() is the real one, and tests install a
// FaultInjectingFileSystem (file_system_fault.h) in its place to run out of
// space after a byte budget, fail chosen operations, or report a free space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorHandleDiskFull = 39;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorInvalidHandle = 6;

// The original platform's number for an errno value.
uint32_t systemErrorFromErrno(int error);

enum class OpenMode : uint8_t {
    OpenAlways,    // open, or create when missing
    CreateAlways,  // create, replacing an existing file
    CreateNew,     // create; fails with 80 when the file exists
    OpenExisting,  // open; fails with 2 when missing
};

struct OpenOptions {
    OpenMode mode = OpenMode::OpenAlways;
    bool read = false;
    bool write = true;
    bool writeThrough = false;
};

using FileHandle = int64_t;
inline constexpr FileHandle kNoFile = -1;

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Each returns 0 or the system error.
    virtual uint32_t open(std::string_view path, const OpenOptions& options, FileHandle& handle) = 0;
    virtual uint32_t close(FileHandle handle) = 0;
    // Writes at the given position; written tells how many bytes landed.
    virtual uint32_t writeAt(FileHandle handle, uint64_t position, const void* data, size_t length,
                             size_t& written) = 0;
    virtual uint32_t readAt(FileHandle handle, uint64_t position, void* data, size_t length, size_t& read) = 0;
    virtual uint32_t size(FileHandle handle, uint64_t& bytes) = 0;
    // Cuts the file (open for writing) to bytes; 50 where not supported.
    virtual uint32_t truncate(FileHandle handle, uint64_t bytes) {
        (void)handle;
        (void)bytes;
        return 50;
    }

    virtual bool exists(std::string_view path) = 0;
    // 0, or 183 when the folder exists already, or another error.
    virtual uint32_t createDirectory(std::string_view path) = 0;
    virtual uint32_t remove(std::string_view path) = 0;
    // Copies over an existing target.
    virtual uint32_t copy(std::string_view from, std::string_view to) = 0;
    // Names (not paths) of the plain files in a folder.
    virtual std::vector<std::string> list(std::string_view folder) = 0;
    // Bytes free to the caller on the volume of path; nullopt when unknown.
    virtual std::optional<uint64_t> freeSpace(std::string_view path) = 0;
};

// The process's file system: the real one unless a test installed another.
FileSystem& fileSystem();
// Installs a file system for the process (tests); null restores the real one.
// The caller keeps the object alive until it is replaced.
void setFileSystem(FileSystem* replacement);
// The real one, for doubles that wrap it.
FileSystem& realFileSystem();

}  // namespace platform
