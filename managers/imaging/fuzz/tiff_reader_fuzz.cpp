// The TIFF readers over an arbitrary file: the manager's reader of a stored
// image (the first directory, the chain, the image-quality directory) and the
// plug-in's header reader (every directory and tag).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "managers/imaging/tiff_reader.h"
#include "plugin/support/tiff_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so that a read one byte past the file is caught.
    std::vector<uint8_t> file(data, data + size);
    const int32_t length = static_cast<int32_t>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);

    // The constructor reads the header, the chain and the first directory.
    kvmgr::CTIFF60 tiff(file.data(), length);
    for (const auto& entry : tiff.entries) kvmgr::TiffTagName(entry.tag);
    // The reader points only inside the file.
    if (tiff.imageQuality && tiff.imageQuality->address1046 != nullptr &&
        (tiff.imageQuality->address1046 < file.data() || tiff.imageQuality->address1046 >= file.data() + size))
        std::abort();

    TIFF_FileReader reader;
    reader.Read(file.data(), file.size());
    for (size_t n = 1; n <= reader.DirectoryCount(); ++n) {
        const TIFF_ImageFileDirectory* directory = reader.GetDirectory(n);
        if (directory == nullptr) std::abort();
        for (const auto& tag : directory->Tags()) {
            const uint8_t* fields = nullptr;
            tag->GetRawFields(&fields);
            tag->Value();
            directory->FindTag(tag->Tag());
        }
    }
    return 0;
}
