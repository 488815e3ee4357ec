// What the storage tests share: a drive root of their own in a temporary
// folder (so "D:\IMAGES" lands there), an empty settings file, the
// fault-injecting file system and a libtiff reader of stored parts.
#pragma once

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stdlib.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "managers/storage/storage_layouts.h"
#include "managers/storage/testing/test_images.h"
#include "platform/file_system.h"
#include "platform/file_system_fault.h"
#include "platform/paths.h"

namespace storage::testing {

class StorageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zqstorageXXXXXX";
        root_ = ::mkdtemp(pattern);
        previousRoot_ = platform::setDriveRoot(root_);
        settings_ = root_ + "/settings.ini";
        writeFile(settings_, {});
        ::setenv("ZQ_SETTINGS_FILE", settings_.c_str(), 1);
        platform::setFileSystem(&files_);
        // Old-style JPEG parts are what storage writes; libtiff's warning about them is expected.
        TIFFSetWarningHandler(nullptr);
    }
    void TearDown() override {
        platform::setFileSystem(nullptr);
        ::unsetenv("ZQ_SETTINGS_FILE");
        platform::setDriveRoot(previousRoot_);
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }
    // The Linux path of a Windows-style one.
    std::string linux(const std::string& path) const { return platform::resolvePath(path); }
    std::vector<uint8_t> bytes(const std::string& path) const { return readFile(linux(path)); }
    bool exists(const std::string& path) const { return std::filesystem::exists(linux(path)); }

    std::string root_;
    std::string previousRoot_;
    std::string settings_;
    platform::FaultInjectingFileSystem files_;
};

// Reads the TIFF part of a group file into libtiff through a scratch file.
struct TiffPart {
    TIFF* tif = nullptr;
    std::string path;
    TiffPart(const std::string& scratch, const std::vector<uint8_t>& file, uint32_t offset, uint32_t length)
        : path(scratch) {
        writeFile(path, std::vector<uint8_t>(file.begin() + offset, file.begin() + offset + length));
        tif = TIFFOpen(path.c_str(), "r");
    }
    ~TiffPart() {
        if (tif) TIFFClose(tif);
    }
    uint32_t u32(ttag_t tag) const {
        uint32_t v = 0;
        TIFFGetField(tif, tag, &v);
        return v;
    }
    uint16_t u16(ttag_t tag) const {
        uint16_t v = 0;
        TIFFGetFieldDefaulted(tif, tag, &v);
        return v;
    }
    float f(ttag_t tag) const {
        float v = 0;
        TIFFGetField(tif, tag, &v);
        return v;
    }
};

}  // namespace storage::testing
