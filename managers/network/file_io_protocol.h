// The file-transfer connections between a network scanner and the manager
// (ports P+1 and P+4): one 327-byte header per request, the same layout for
// the reply, packed and little-endian. A write request is followed by its
// data; a successful read reply by the file's bytes; nothing else carries
// data.
//
// Both ends (the manager's service and the simulated scanner's client) are
// built on this record alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvomgr::fileio {

enum Opcode : int32_t {
    kReadRequest = 1,
    kReadReply = 2,
    kWriteRequest = 3,
    kWriteReply = 4,
};

inline constexpr size_t kNameBytes = 260;
inline constexpr size_t kReservedBytes = 54;

#pragma pack(push, 1)
struct FileIoHeader {
    int32_t opcode;
    uint8_t append;
    char name[kNameBytes];
    int32_t size;
    int32_t error;
    uint8_t reserved[kReservedBytes];
};
#pragma pack(pop)
static_assert(sizeof(FileIoHeader) == 327, "the file-transfer header is 327 bytes on the wire");
static_assert(offsetof(FileIoHeader, append) == 4 && offsetof(FileIoHeader, name) == 5 &&
                  offsetof(FileIoHeader, size) == 265 && offsetof(FileIoHeader, error) == 269 &&
                  offsetof(FileIoHeader, reserved) == 273,
              "field offsets of the file-transfer header");
inline constexpr int kHeaderBytes = static_cast<int>(sizeof(FileIoHeader));

// The error codes a scanner reads in a reply: those of the system the
// scanner was made for.
inline constexpr int32_t kErrorFileNotFound = 2;
inline constexpr int32_t kErrorPathNotFound = 3;
inline constexpr int32_t kErrorAccessDenied = 5;
inline constexpr int32_t kErrorNotEnoughMemory = 8;
inline constexpr int32_t kErrorSharingViolation = 32;
inline constexpr int32_t kErrorInvalidParameter = 87;
inline constexpr int32_t kErrorInvalidName = 123;
inline constexpr int32_t kErrorFilenameTooLong = 206;
inline constexpr int32_t kErrorFileTooLarge = 223;

// The longest composed path a request may name.
inline constexpr size_t kMaxPathChars = 259;
// The most data one write request may announce (and one read reply carry).
inline constexpr int32_t kMaxTransferBytes = 64 * 1024 * 1024;

}  // namespace kvomgr::fileio
