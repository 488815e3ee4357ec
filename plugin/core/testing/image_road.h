// The images of the item road over the fake manager, shared by the plug-in's
// tests and benchmark: the manager's image rings with images put into them,
// a Group 4 TIFF as libtiff writes it, and the option set that asks for three
// images per item.
#pragma once

#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "interface/link/image_slots.h"
#include "interface/link/link_objects.h"
#include "interface/link/link_records.h"
#include "managers/storage/testing/test_images.h"
#include "platform/kernel_objects.h"

namespace plugintest {

namespace fs = std::filesystem;
namespace images = storage::testing;


// The image rings and slot table, as a manager creates them.
struct ImageRings {
    static constexpr uint64_t kSlotSize = 1 << 20;
    platform::Handle mappings[zqlink::kImageTypeCount];
    platform::MappedView views[zqlink::kImageTypeCount];
    platform::Handle tableMapping;
    platform::MappedView tableView;

    ImageRings() {
        for (uint32_t type : zqlink::kImageRingOrder) {
            mappings[type] = platform::createFileMapping(2 * kSlotSize, zqlink::imageRingName(type));
            views[type] = platform::MappedView::map(mappings[type]);
        }
        tableMapping = platform::createFileMapping(zqlink::kOimSlotTableSize, zqlink::kOimSlotTableName);
        tableView = platform::MappedView::map(tableMapping);
    }
    // Puts an image into slot 1 of its ring and names it in the record.
    void put(zqlink::EventDocImageComplete& record, uint32_t type, const std::vector<uint8_t>& bytes) {
        auto* table = static_cast<zqlink::ImageSlotTable*>(tableView.data());
        table->entry[1][type] = {static_cast<uint32_t>(bytes.size()), kSlotSize, {}};
        std::memcpy(static_cast<uint8_t*>(views[type].data()) + kSlotSize, bytes.data(), bytes.size());
        zqlink::setDocImageRef(record, type, {1, static_cast<uint32_t>(bytes.size())});
    }
};

// A Group 4 TIFF written by libtiff: one strip, 200 dpi, and its pixels
// (black 0, white 255).
std::vector<uint8_t> groupFourTiff(const fs::path& scratch, int width, int height, std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> bits;
    const std::vector<uint8_t> strip = images::makeG4(scratch.string(), width, height, &bits);
    TIFF* tif = TIFFOpen(scratch.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFWriteRawStrip(tif, 0, const_cast<uint8_t*>(strip.data()), static_cast<tmsize_t>(strip.size()));
    TIFFClose(tif);
    const int rowBytes = (width + 7) / 8;
    pixels.assign(static_cast<size_t>(width) * height, 255);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (bits[static_cast<size_t>(y * rowBytes + x / 8)] & (0x80 >> (x % 8))) pixels[static_cast<size_t>(y * width + x)] = 0;
    return images::readFile(scratch.string());
}

// A one-strip grey TIFF with JPEG compression written by libtiff, its strip a
// whole JPEG stream (returned in stream) as the scanner's grey renditions hold.
std::vector<uint8_t> greyTiffJpeg(const fs::path& scratch, int width, int height, std::vector<uint8_t>& stream) {
    TIFF* tif = TIFFOpen(scratch.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 240.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 240.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) row[static_cast<size_t>(x)] = static_cast<uint8_t>((x * 3 + y) & 0xFF);
        TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(tif);
    tif = TIFFOpen(scratch.c_str(), "r");
    stream.assign(static_cast<size_t>(TIFFRawStripSize(tif, 0)), 0);
    TIFFReadRawStrip(tif, 0, stream.data(), static_cast<tmsize_t>(stream.size()));
    TIFFClose(tif);
    return images::readFile(scratch.string());
}

// Front bitonal with its header rebuilt, front grey stripped, rear bitonal
// converted to PNG by the plug-in.
constexpr const char* kThreeImagesGeneric =
    "<GenericOptions><OptionalDevices><NeedImaging>True</NeedImaging><NeedFrontImage1>True</NeedFrontImage1>"
    "<NeedFrontImage2>True</NeedFrontImage2><NeedRearImage1>True</NeedRearImage1></OptionalDevices></GenericOptions>";
constexpr const char* kThreeImagesUnique =
    "<UniqueOptions><Image.GENERAL><RebuildFrontBitonalTiffHeader>true</RebuildFrontBitonalTiffHeader>"
    "<StripFrontGrayScaleTiffHeader>true</StripFrontGrayScaleTiffHeader></Image.GENERAL>"
    "<Image.Override><front1.compression>2</front1.compression><front2.compression>3</front2.compression>"
    "<rear1.compression>21</rear1.compression></Image.Override></UniqueOptions>";

}  // namespace plugintest
