#include "plugin/support/image_buffer.h"

#include <cstring>
#include <vector>

#include "plugin/support/image_kit.h"

namespace {

struct OutputFormat {
    int32_t format;
    uint32_t codecOption;
    bool jpegQuality;
};

OutputFormat outputFormat(int32_t type) {
    switch (type) {
    case kImageOutputJpeg: return {kCxFormatJpeg, 0, true};
    case kImageOutputTiffNone: return {kCxFormatTiff, kCxTiffNone, false};
    case kImageOutputTiffJpeg: return {kCxFormatTiff, kCxTiffJpeg, true};
    case kImageOutputTiffLzw: return {kCxFormatTiff, kCxTiffLzw, false};
    case kImageOutputPng: return {kCxFormatPng, 0, false};
    default: return {kCxFormatBmp, 0, false};
    }
}

}  // namespace

void ImageBuffer::Assign(const uint8_t* bytes, int32_t length) {
    if (length <= 0 || !bytes) {
        length_ = 0;
        return;
    }
    if (capacity_ < length) {
        data_.reset();
        data_ = std::make_unique<uint8_t[]>(static_cast<size_t>(length) + kImageBufferSlack);
        capacity_ = length + kImageBufferSlack;
    }
    std::memcpy(data_.get(), bytes, static_cast<size_t>(length));
    length_ = length;
}

void ImageBuffer::Reserve(int32_t length) {
    if (length < 0) length = 0;
    if (capacity_ < length) {
        data_.reset();
        data_ = std::make_unique<uint8_t[]>(static_cast<size_t>(length) + kImageBufferSlack);
        capacity_ = length + kImageBufferSlack;
    }
    length_ = length;
}

void ImageConverter::SetSource(const uint8_t* bytes, int32_t length, int32_t resolution, int32_t depth) {
    sourceResolution_ = resolution;
    sourceDepth_ = depth;
    Assign(bytes, length);
}

void ImageConverter::Convert(ImageBuffer& output, int32_t targetResolution, int32_t type, int32_t /*depth*/,
                             int32_t /*threshold*/, int32_t jpegQuality) const {
    output.Assign(nullptr, 0);
    const OutputFormat out = outputFormat(type);
    CxImage image;
    if (!image.Decode(Data(), static_cast<size_t>(Length()), sourceFormat_)) return;
    if (targetResolution != sourceResolution_ && targetResolution > 0 && sourceResolution_ > 0) {
        const double scale = static_cast<double>(targetResolution) / sourceResolution_;
        const auto width = static_cast<uint32_t>(image.GetWidth() * scale + 0.5);
        const auto height = static_cast<uint32_t>(image.GetHeight() * scale + 0.5);
        if (!image.Resample(width, height)) return;
    }
    image.SetCodecOption(out.codecOption, out.format);
    if (out.jpegQuality) image.SetJpegQuality(jpegQuality);
    image.SetXDPI(targetResolution);
    image.SetYDPI(targetResolution);
    std::vector<uint8_t> encoded;
    if (!image.Encode(encoded, out.format) || encoded.size() > INT32_MAX) return;
    output.Assign(encoded.data(), static_cast<int32_t>(encoded.size()));
}
