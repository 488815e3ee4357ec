// The manager's storage bridge in front of image storage: the application's
// image formats become storage kinds, and a run stores its documents with the
// bridge's trace ids.
#include "managers/shell/storage_bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/paths.h"

namespace kvmgr {
namespace {

// Each row puts one compression type on one image and checks the storage kind it becomes. The
// result depends on the image too: type 4 gives kind 2 on the second front image but 0 on the
// first rear one, while types 2 and 13 both give 2 on the first front image.
TEST(StorageSettingsFrom, ImageFormatsBecomeStorageKinds) {
    struct Case {
        int image;
        int32_t type;
        // A pointer to member, so that each row names the settings field it checks and one loop
        // serves them all.
        uint8_t storage::StorageSettings::*kind;
        uint8_t expected;
    };
    const Case cases[] = {
        {kFrontImage1, 2, &storage::StorageSettings::front1Kind, 2},
        {kFrontImage1, 13, &storage::StorageSettings::front1Kind, 2},
        {kFrontImage1, 3, &storage::StorageSettings::front1Kind, 3},
        {kFrontImage1, 97, &storage::StorageSettings::front1Kind, 97},
        {kFrontImage1, kCompressionBitmap, &storage::StorageSettings::front1Kind, 0},
        {kFrontImage2, 4, &storage::StorageSettings::front2Kind, 2},
        {kFrontImage3, 5, &storage::StorageSettings::snippetKind, 5},
        {kFrontImage3, 16, &storage::StorageSettings::snippetKind, 5},
        {kRearImage1, 2, &storage::StorageSettings::rear1Kind, 2},
        {kRearImage1, 4, &storage::StorageSettings::rear1Kind, 0},
        {kRearImage2, 5, &storage::StorageSettings::rear2Kind, 5},
    };
    for (const Case& c : cases) {
        // Fresh settings for each row, so a format set by an earlier row cannot influence this
        // one.
        auto settings = std::make_unique<ApplicationSettings>();
        settings->images[c.image].compressionType = c.type;
        settings->images[c.image].bitonal.threshold = 11;
        settings->imageResolution = 240;
        const storage::StorageSettings s = StorageSettingsFrom(*settings);
        EXPECT_EQ(s.*c.kind, c.expected) << c.image << " " << c.type;
        EXPECT_EQ(s.resolution, 240);
    }
}

TEST(StorageBridge, WithImageStorageAReadyRunStoresDocuments) {
    // mkdtemp replaces the X's in place, so this has to be a writable array, not a string literal.
    char pattern[] = "/tmp/zqbridgeXXXXXX";
    const std::string root = ::mkdtemp(pattern);
    const std::string previous = platform::setDriveRoot(root);
    ::setenv("ZQ_SETTINGS_FILE", (root + "/settings.ini").c_str(), 1);
    // Stands outside the block because the hook appends to it by reference and the ids are checked
    // after the bridge is gone.
    std::vector<int> ids;
    {
        CDownstreamImager bridge;
        storage::BridgeHooks hooks;
        hooks.traceEvent = [&](int id, uint32_t, uint32_t, uint32_t) { ids.push_back(id); };
        bridge.useImageStorage({.form = storage::Form::Usb, .runtimeBase = root}, std::move(hooks));
        ASSERT_TRUE(bridge.init(true));
        bridge.setOutputSwitch(2);
        bridge.setStoragePath("D:\\IMAGES");
        uint8_t annotation[kStorageAnnotationBytes] = {};
        // The names reach the disk changed: "grp 01" becomes the folder GRP01, without its blank,
        // and "Batch7" becomes BATCH7.
        EXPECT_EQ(bridge.readyToProcess(annotation, "grp 01", "Batch7", ""), kStorageReady);
        EXPECT_TRUE(bridge.processing());
        auto settings = std::make_unique<ApplicationSettings>();
        settings->images[kFrontImage1].compressionType = 2;
        settings->imageResolution = 200;
        EXPECT_EQ(bridge.enable(*settings), 0);
        // A rendition: "II*", one directory with its data offset, and the data.
        std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x11, 1, 4, 0, 1, 0, 0, 0, 26, 0, 0, 0,
                                     0, 0, 0, 0, 1, 2, 3, 4};
        storage::StorageDocument document;
        document.din = 77;
        // The document takes a bare pointer, so the buffer must stay alive and unmoved during
        // storeImages. Its directory entry holds 26, the offset of the last four of the 30 bytes.
        document.images[storage::kDocFront1] = tiff.data();
        document.sizes[storage::kDocFront1] = static_cast<uint32_t>(tiff.size());
        EXPECT_EQ(bridge.storeImages(document), 0);
        EXPECT_EQ(bridge.imageEOF(annotation, true, "Batch7"), 0);
        EXPECT_NE(bridge.dumpContent(false).find("DIN: 77"), std::string::npos);
        bridge.shutdown();
    }
    const std::string folder = root + "/IMAGES/GRP01/";
    EXPECT_EQ(std::filesystem::file_size(folder + "BATCH7.IDX"), 1024u);
    // The final 4 equals the data bytes of the rendition, 30 less the 26 in front of them.
    EXPECT_EQ(std::filesystem::file_size(folder + "BATCH7.FIM"), 512u + 512 + 4);
    EXPECT_TRUE(std::filesystem::exists(folder + "BATCH7.EOF"));
    // Checks presence only; order, repeats and further ids do not matter.
    for (int id : {245, 247, 248, 250, 267, 251, 254, 270, 255, 256, 243, 244})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    ::unsetenv("ZQ_SETTINGS_FILE");
    // Puts back the root that the first call returned, before the temporary folder goes.
    platform::setDriveRoot(previous);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kvmgr
