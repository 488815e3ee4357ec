// ImageBuffer: the plug-in's growable byte buffer. Every growth allocates the
// requested length plus kImageBufferSlack bytes, zero-filled, so a buffer
// reused for images of similar size reallocates rarely.
//
// ImageConverter: one source image (its bytes, resolution and depth) decoded,
// resampled to a target resolution and encoded in one of the output types.
#pragma once

#include <cstdint>
#include <memory>

inline constexpr int32_t kImageBufferSlack = 10240;

class ImageBuffer {
public:
    ImageBuffer() = default;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;
    virtual ~ImageBuffer() = default;

    // Copies length bytes; a length of 0 or less only empties the buffer.
    void Assign(const uint8_t* bytes, int32_t length);
    // Sets the length and makes room for it. A block too small is released
    // without copying: the buffer then holds length zero bytes.
    void Reserve(int32_t length);

    const uint8_t* Data() const { return data_.get(); }
    uint8_t* Data() { return data_.get(); }
    int32_t Length() const { return length_; }
    int32_t Capacity() const { return capacity_; }

private:
    std::unique_ptr<uint8_t[]> data_;
    int32_t capacity_ = 0;
    int32_t length_ = 0;
};

// Output types of ImageConverter::Convert.
enum ImageOutputType : int32_t {
    kImageOutputBmp = 0,  // also every value not listed
    kImageOutputJpeg = 1,
    kImageOutputTiffNone = 2,
    kImageOutputTiffJpeg = 3,
    kImageOutputTiffLzw = 4,
    kImageOutputPng = 5,
};

class ImageConverter : public ImageBuffer {
public:
    // Depth codes of the source.
    static constexpr int32_t kDepthGrey = 1;

    void SetSource(const uint8_t* bytes, int32_t length, int32_t resolution, int32_t depth);
    // Writes the converted image into output; an undecodable source or a
    // failed encoding leaves output empty. The threshold plays no part for
    // grey images.
    void Convert(ImageBuffer& output, int32_t targetResolution, int32_t type, int32_t depth, int32_t threshold,
                 int32_t jpegQuality) const;

    int32_t SourceResolution() const { return sourceResolution_; }
    int32_t SourceDepth() const { return sourceDepth_; }

private:
    // The kit detects the source format from the data.
    int32_t sourceFormat_ = 0;
    int32_t sourceResolution_ = 0;
    int32_t sourceDepth_ = kDepthGrey;
};
