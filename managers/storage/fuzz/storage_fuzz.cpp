// Storage over arbitrary files: the recovery of a group's index (and CAR
// file) from whatever a crash or another program left, the description of
// an image buffer that storage will cut its parts from, and the scan for the
// JPEG tables of a stream. The index is served from memory.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "managers/storage/downstream_imager.h"
#include "managers/storage/image_storage.h"
#include "managers/storage/storage_layouts.h"
#include "managers/storage/tiff_headers.h"
#include "platform/file_system.h"

namespace {

// One read-only file, the input; every other operation succeeds and does
// nothing, so error logs and traces go nowhere.
class InputFileSystem : public platform::FileSystem {
public:
    const uint8_t* data = nullptr;
    size_t length = 0;

    uint32_t open(std::string_view, const platform::OpenOptions&, platform::FileHandle& handle) override {
        handle = 2;
        return 0;
    }
    uint32_t close(platform::FileHandle) override { return 0; }
    uint32_t writeAt(platform::FileHandle, uint64_t, const void*, size_t length, size_t& written) override {
        written = length;
        return 0;
    }
    uint32_t readAt(platform::FileHandle handle, uint64_t position, void* out, size_t length,
                    size_t& read) override {
        read = 0;
        if (handle != 1) return platform::kErrorInvalidHandle;
        if (position >= this->length) return 0;
        read = std::min<size_t>(length, this->length - position);
        std::memcpy(out, data + position, read);
        return 0;
    }
    uint32_t size(platform::FileHandle handle, uint64_t& bytes) override {
        bytes = handle == 1 ? length : 0;
        return 0;
    }
    bool exists(std::string_view) override { return false; }
    uint32_t createDirectory(std::string_view) override { return 0; }
    uint32_t remove(std::string_view) override { return 0; }
    uint32_t copy(std::string_view, std::string_view) override { return 0; }
    std::vector<std::string> list(std::string_view) override { return {}; }
    std::optional<uint64_t> freeSpace(std::string_view) override { return std::nullopt; }
};

}  // namespace

namespace storage {

class IndexRecoveryFuzzer {
public:
    static void run(const uint8_t* data, size_t size) {
        static InputFileSystem* files = [] {
            auto* f = new InputFileSystem;
            platform::setFileSystem(f);
            return f;
        }();
        static ImageStorage* storage = new ImageStorage(StorageConfig{});
        files->data = data;
        files->length = size;

        uint32_t position = static_cast<uint32_t>(size);
        uint32_t lastDin = 0xFFFFFFFF;
        const int failed = storage->findLastGoodRecord(1, position, lastDin);
        if (failed != 0) return;
        // Appending resumes at a record boundary inside the file, after the
        // record whose DIN it reports.
        if (position > size) std::abort();
        if (position <= kRecordBytes) {
            if (lastDin != 0) std::abort();
            return;
        }
        if (position % kRecordBytes != 0) std::abort();
        const uint8_t* record = data + position - kRecordBytes;
        uint16_t check;
        std::memcpy(&check, record + 510, 2);
        uint32_t din;
        std::memcpy(&din, record, 4);
        if (check != recordChecksum(record) || din != lastDin) std::abort();
    }
};

}  // namespace storage

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so that a read one byte past the input is caught.
    const std::vector<uint8_t> file(data, data + size);
    storage::IndexRecoveryFuzzer::run(file.data(), file.size());

    bool valid = false;
    const storage::ImageDescriptor d =
        storage::DownstreamImager::unpackImage(file.data(), static_cast<uint32_t>(file.size()), valid);
    // Storage copies length bytes from the data offset.
    if (valid && (d.dataOffset >= size || d.length > size - d.dataOffset)) std::abort();

    const storage::JpegTables tables = storage::scanJpegTables(file.data(), file.size());
    // A table found lies wholly inside the stream: its tag will point at it.
    for (const int32_t at : tables.quantization)
        if (at < -1 || (at >= 0 && static_cast<size_t>(at) + 64 > size)) std::abort();
    for (const auto* list : {&tables.dc, &tables.ac})
        for (const int32_t at : *list)
            if (at < -1 || (at >= 0 && static_cast<size_t>(at) + 16 > size)) std::abort();
    return 0;
}
