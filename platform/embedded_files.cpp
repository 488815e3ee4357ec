#include "platform/embedded_files.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lzma.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace platform {
namespace {

// Enough for the longest message with two paths of full length.
constexpr std::size_t kMessageSize = 2 * 4096 + 128;

template <typename... Args>
void report(const UnpackMessages& messages, const char* format, Args... args) {
    if (!messages) return;
    char text[kMessageSize];
    std::snprintf(text, sizeof text, format, args...);
    messages(text);
}

std::uint64_t readLe(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p; 0 or an errno value.
int makeFolders(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    const std::string parent = folderOf(folder);
    if (parent != folder) {
        if (const int rc = makeFolders(parent); rc != 0) return rc;
    }
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    return 0;
}

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (got == 0) break;
        out.insert(out.end(), chunk, chunk + got);
    }
    ::close(fd);
    return true;
}

struct WriteResult {
    enum Failure { None, Create, Write } failure = None;
    int error = 0;
};

bool holdsExactly(const std::string& path, const std::uint8_t* data, std::size_t size) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) != size)
        return false;
    std::vector<std::uint8_t> present;
    return readWholeFile(path, present) && present.size() == size &&
           (size == 0 || std::memcmp(present.data(), data, size) == 0);
}

// Writes data to a fresh file beside target and renames it over target, so
// a reader sees either the old file or the complete new one. A target that
// already holds exactly these bytes is left alone: every open unpacks the
// resources again, and a flushed rewrite of each costs far more than reading
// it back.
WriteResult replaceFile(const std::string& target, const std::uint8_t* data, std::size_t size) {
    if (holdsExactly(target, data, size)) return {};
    static std::atomic<unsigned> serial{0};
    const std::string temporary = folderOf(target) + "/." + fileNameOf(target) + ".tmp-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(serial++);
    // 0666 so that the umask gives the file the rights a plain fopen("wb") would.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return {WriteResult::Create, errno};

    std::size_t done = 0;
    int error = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = put < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return {WriteResult::Write, error};
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return {WriteResult::Create, saved};
    }
    return {};
}

}  // namespace

const EmbeddedFile* EmbeddedFileTable::find(std::string_view name, std::string_view type) const {
    for (const auto& entry : *this)
        if (name == entry.name && (type.empty() || type == entry.type)) return &entry;
    return nullptr;
}

int decodeEmbeddedFile(const EmbeddedFile& entry, std::vector<std::uint8_t>& out,
                       const UnpackMessages& messages) {
    out.clear();
    if (!entry.compressed) {
        out.assign(entry.data, entry.data + entry.size);
        return kUnpackOk;
    }
    // The three numbers: liblzma's result, input bytes used, bytes produced.
    const auto fail = [&](int result, std::uint64_t in, std::uint64_t produced) {
        report(messages, "Unable to decompress resource %s: %d, %d, %d", entry.name, result,
               static_cast<int>(in), static_cast<int>(produced));
        out.clear();
        return kUnpackDecodeFailed;
    };
    if (entry.size < kLzmaHeaderSize) return fail(LZMA_FORMAT_ERROR, 0, 0);
    // The header must promise a size: a stream of unknown length (all ones)
    // could not be checked for completeness.
    const std::uint64_t unpacked = readLe(entry.data + kLzmaUnpackedSizeOffset, sizeof(std::uint64_t));
    if (unpacked > kMaxUnpackedSize) return fail(LZMA_FORMAT_ERROR, 0, 0);

    // One spare byte: liblzma makes no progress, not even to read the end of
    // an empty stream, without room for output.
    try {
        out.resize(static_cast<std::size_t>(unpacked) + 1);
    } catch (const std::bad_alloc&) {
        return fail(LZMA_MEM_ERROR, 0, 0);
    }
    // The decoder holds a dictionary of the size the header names (8 MiB),
    // yet no match reaches back past the start of the output: the same
    // header naming no more than the unpacked size decodes the stream alike
    // with a dictionary that fits it (liblzma takes at least 4 KiB).
    std::array<std::uint8_t, kLzmaHeaderSize> header;
    std::memcpy(header.data(), entry.data, kLzmaHeaderSize);
    const std::uint64_t enough = std::max<std::uint64_t>(unpacked, 4096);
    if (enough < readLe(entry.data + kLzmaDictionaryOffset, sizeof(std::uint32_t)))
        for (std::size_t i = 0; i < sizeof(std::uint32_t); ++i)
            header[kLzmaDictionaryOffset + i] = static_cast<std::uint8_t>(enough >> (8 * i));
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret rc = lzma_alone_decoder(&stream, UINT64_MAX);
    if (rc != LZMA_OK) return fail(rc, 0, 0);
    stream.next_in = header.data();
    stream.avail_in = header.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    rc = lzma_code(&stream, LZMA_RUN);
    if (rc == LZMA_OK && stream.avail_in == 0) {
        stream.next_in = entry.data + kLzmaHeaderSize;
        stream.avail_in = entry.size - kLzmaHeaderSize;
        rc = lzma_code(&stream, LZMA_FINISH);
    }
    const std::uint64_t in = stream.total_in;
    const std::uint64_t produced = stream.total_out;
    lzma_end(&stream);
    if (rc != LZMA_STREAM_END || produced != unpacked) return fail(rc, in, produced);
    out.resize(static_cast<std::size_t>(unpacked));
    return kUnpackOk;
}

int unpackEmbeddedFile(const EmbeddedFile& entry, const std::string& targetPath,
                       const std::string& patchFolder, const UnpackMessages& messages) {
    const std::string folder = folderOf(targetPath);
    if (const int rc = makeFolders(folder); rc != 0) {
        report(messages, "Unable to CreateDirectory(%s): %d", folder.c_str(), rc);
        return kUnpackTargetNotCreatable;
    }

    if (!patchFolder.empty()) {
        std::string patch = patchFolder;
        if (patch.back() != '/') patch += '/';
        patch += fileNameOf(targetPath);
        // A patch file is found whatever its letter case, as the target is.
        patch = resolvePath(patch);
        struct stat info {};
        if (::stat(patch.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            report(messages, "Patch file %s found, copying to %s", patch.c_str(), targetPath.c_str());
            std::vector<std::uint8_t> bytes;
            int error = 0;
            if (!readWholeFile(patch, bytes)) {
                error = errno;
            } else {
                error = replaceFile(targetPath, bytes.data(), bytes.size()).error;
            }
            if (error != 0) {
                report(messages, "Unable to copy %s to %s: %d", patch.c_str(), targetPath.c_str(), error);
                return kUnpackPatchCopyFailed;
            }
            return kUnpackOk;
        }
    }

    std::vector<std::uint8_t> bytes;
    // Unlike a write of whatever the decoder left, a stream that does not
    // decode leaves the previous target in place.
    if (const int rc = decodeEmbeddedFile(entry, bytes, messages); rc != kUnpackOk) return rc;

    const WriteResult written = replaceFile(targetPath, bytes.data(), bytes.size());
    switch (written.failure) {
    case WriteResult::None:
        return kUnpackOk;
    case WriteResult::Create:
        return kUnpackTargetNotCreatable;
    case WriteResult::Write:
        break;
    }
    report(messages, "Unable to write all data to %s: %d", targetPath.c_str(), written.error);
    return kUnpackShortWrite;
}

}  // namespace platform
