// Storing documents through the bridge, as the USB manager does: group files
// and their headers, index records, parts read back by libtiff, output types,
// group requests, end markers, the location, disk space and damaged indexes.
#include "managers/storage/downstream_imager.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>
#include <set>

#include "managers/storage/testing/storage_fixture.h"
#include "platform/network_share.h"
#include "platform/settings_store.h"

namespace storage {
namespace {

using namespace storage::testing;

constexpr uint16_t kDpi = 200;

class BridgeTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        front_ = makeRendition(64, 32, 4, kDpi, makeG4(root_ + "/g4.tif", 64, 32, &frontPixels_));
        jpeg_ = makeJpeg(48, 24);
        rear_ = makeRendition(48, 24, 6, kDpi, jpeg_, true);
        settings_.front1Kind = 2;
        settings_.rear1Kind = 3;
        settings_.front1Threshold = 7;
        settings_.resolution = kDpi;
        std::memset(annotation_, 0, sizeof annotation_);
        std::memcpy(annotation_, "run annotation", 14);
    }
    void TearDown() override {
        bridge_.reset();
        StorageFixture::TearDown();
    }

    // init, storage path, ready and enable, as the method handling runs them.
    std::pair<int, int> ready(const char* group = "Batch7", const char* sub = "grp 01", uint8_t output = 2,
                              const char* path = "D:\\IMAGES", const char* ini = "") {
        if (!bridge_) bridge_ = std::make_unique<DownstreamImager>(StorageConfig{.form = Form::Usb, .runtimeBase = root_});
        if (bridge_->enabled()) bridge_->stopProcessing();
        bridge_->disable();
        EXPECT_TRUE(bridge_->init(true));
        bridge_->setOutputType(output);
        bridge_->setStoragePath(path);
        const int r = bridge_->readyToProcess(group, annotation_, sub, ini);
        const int e = bridge_->enable(settings_);
        return {r, e};
    }

    StorageDocument document(uint32_t din, bool rear = true) {
        StorageDocument d;
        d.documentId = static_cast<int16_t>(din);
        d.din = din;
        d.images[kDocFront1] = front_.data();
        d.sizes[kDocFront1] = static_cast<uint32_t>(front_.size());
        if (rear) {
            d.images[kDocRear1] = rear_.data();
            d.sizes[kDocRear1] = static_cast<uint32_t>(rear_.size());
        }
        std::snprintf(reinterpret_cast<char*>(d.userData), kUserDataBytes, "user %u", din);
        return d;
    }

    std::string text(const std::string& path) {
        const auto content = bytes(path);
        return std::string(content.begin(), content.end());
    }
    std::vector<uint8_t> idx(const char* path = "D:\\IMAGES\\GRP01\\BATCH7.IDX") { return bytes(path); }

    std::unique_ptr<DownstreamImager> bridge_;
    StorageSettings settings_;
    uint8_t annotation_[kAnnotationBytes];
    std::vector<uint8_t> front_, rear_, jpeg_, frontPixels_;
};

TEST_F(BridgeTest, ReadyCreatesTheGroupFilesWithTheirHeaders) {
    EXPECT_EQ(ready(), std::make_pair(0, 0));
    for (const char* ext : {".FIM", ".RIM", ".IDX"}) {
        const auto file = bytes(std::string("D:\\IMAGES\\GRP01\\BATCH7") + ext);
        ASSERT_EQ(file.size(), 512u) << ext;
        EXPECT_EQ(std::memcmp(file.data(), annotation_, kAnnotationBytes), 0) << ext;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[128]), 6), "Batch7") << ext;
        EXPECT_EQ(at<uint16_t>(file, 508), 2) << ext;
        EXPECT_EQ(at<uint16_t>(file, 510), recordChecksum(file.data())) << ext;
        EXPECT_EQ(file[144 + 8], 2) << ext;  // the enable parameters' output type
    }
    EXPECT_FALSE(exists("D:\\IMAGES\\GRP01\\BATCH7.CAR"));
}

TEST_F(BridgeTest, EachDocumentAddsARecordPointingAtPartsLibtiffReads) {
    ready();
    ASSERT_EQ(bridge_->storeImages(document(1001)), 0);
    ASSERT_EQ(bridge_->storeImages(document(1002)), 0);
    const auto index = idx();
    ASSERT_EQ(index.size(), 512u * 3);
    const auto fim = bytes("D:\\IMAGES\\GRP01\\BATCH7.FIM");
    const auto rim = bytes("D:\\IMAGES\\GRP01\\BATCH7.RIM");
    for (int doc = 0; doc < 2; ++doc) {
        const size_t base = 512u * static_cast<size_t>(doc + 1);
        IdxRecord record;
        std::memcpy(&record, &index[base], sizeof record);
        EXPECT_EQ(static_cast<uint32_t>(record.din), 1001u + static_cast<uint32_t>(doc));
        EXPECT_EQ(static_cast<uint16_t>(record.check), recordChecksum(&record));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.userData)), "user " + std::to_string(1001 + doc));
        EXPECT_EQ(static_cast<uint32_t>(record.userDataLength), kUserDataBytes);
        EXPECT_EQ(record.front1Present, 1);
        EXPECT_EQ(static_cast<uint16_t>(record.front1HeaderSize), 512);
        EXPECT_EQ(static_cast<uint16_t>(record.front1Width), 64);
        EXPECT_EQ(record.front1Threshold, 7);
        EXPECT_EQ(static_cast<uint16_t>(record.front1Kind), 4);
        EXPECT_EQ(static_cast<uint16_t>(record.rear1Kind), 6);
        EXPECT_EQ(static_cast<uint16_t>(record.rear1Resolution), kDpi / 2);  // kind 6 halves
        EXPECT_EQ(static_cast<uint32_t>(record.front2Offset), 0xFFFFFFFFu);

        TiffPart f(root_ + "/f.tif", fim, record.front1Offset, record.front1Length);
        ASSERT_NE(f.tif, nullptr);
        EXPECT_EQ(f.u32(TIFFTAG_IMAGEWIDTH), 64u);
        EXPECT_EQ(f.u32(TIFFTAG_IMAGELENGTH), 32u);
        EXPECT_EQ(f.u16(TIFFTAG_COMPRESSION), COMPRESSION_CCITTFAX4);
        EXPECT_FLOAT_EQ(f.f(TIFFTAG_XRESOLUTION), kDpi);
        std::vector<uint8_t> pixels(frontPixels_.size());
        ASSERT_GT(TIFFReadEncodedStrip(f.tif, 0, pixels.data(), static_cast<tmsize_t>(pixels.size())), 0);
        EXPECT_EQ(pixels, frontPixels_);

        TiffPart r(root_ + "/r.tif", rim, record.rear1Offset, record.rear1Length);
        ASSERT_NE(r.tif, nullptr);
        EXPECT_EQ(r.u16(TIFFTAG_COMPRESSION), COMPRESSION_OJPEG);
        EXPECT_FLOAT_EQ(r.f(TIFFTAG_XRESOLUTION), kDpi / 2);
        std::vector<uint32_t> rgba(48 * 24);
        ASSERT_EQ(TIFFReadRGBAImageOriented(r.tif, 48, 24, rgba.data(), ORIENTATION_TOPLEFT, 0), 1);
        EXPECT_EQ(std::vector<uint8_t>(rim.begin() + record.rear1Offset + 512,
                                       rim.begin() + record.rear1Offset + record.rear1Length),
                  jpeg_);
    }
}

TEST_F(BridgeTest, OutputTypesWriteTheirFiles) {
    settings_.front2Kind = 3;
    struct Case {
        uint8_t output;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {0, {}},
        {2, {"DOC1.FIM", "DOC1.RIM", "DOC1.FI2", "DOC1.IDX"}},
        {5, {"DOC1.FIM", "DOC1.RIM", "DOC1.FI2", "DOC1.IDX"}},
        {6, {"DOC1.FRI", "DOC1.FI2", "DOC1.IDX"}},
        {4, {"DOC1_F1.TIF", "DOC1_R1.JPG", "DOC1_F2.JPG"}},
        {7, {"DOC1_F1.TIF", "DOC1_R1.JPG", "DOC1_F2.JPG"}},
    };
    for (const Case& c : cases) {
        const std::string sub = "OUT" + std::to_string(c.output);
        bridge_.reset();
        const auto [r, e] = ready("", sub.c_str(), c.output);
        ASSERT_EQ(r, 0);
        auto d = document(1);
        std::memcpy(d.groupName, "DOC1", 4);
        d.images[kDocFront2] = rear_.data();
        d.sizes[kDocFront2] = static_cast<uint32_t>(rear_.size());
        if (c.output != 0) {
            ASSERT_EQ(bridge_->storeImages(d), 0) << int(c.output);
        }
        std::set<std::string> found;
        const std::string folder = linux("D:\\IMAGES\\" + sub);
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder)) found.insert(entry.path().filename());
        EXPECT_EQ(found, c.files) << "output type " << int(c.output);
        if (c.output == 6) {
            const auto index = bytes("D:\\IMAGES\\OUT6\\DOC1.IDX");
            const auto fri = bytes("D:\\IMAGES\\OUT6\\DOC1.FRI");
            EXPECT_EQ(at<uint32_t>(index, 512 + 14), at<uint32_t>(index, 512 + 5) + at<uint32_t>(index, 512 + 9));
            EXPECT_EQ(fri.size(), at<uint32_t>(index, 512 + 14) + at<uint32_t>(index, 512 + 18));
        }
        if (c.output == 4 || c.output == 7) {
            const auto jpg = bytes("D:\\IMAGES\\" + sub + "\\DOC1_R1.JPG");
            ASSERT_GE(jpg.size(), 4u);
            if (c.output == 7)
                EXPECT_EQ(std::vector<uint8_t>(jpg.begin(), jpg.begin() + 2), (std::vector<uint8_t>{0xFF, 0xD8}));
            else
                EXPECT_EQ(std::string(jpg.begin(), jpg.begin() + 3), "II*");
        }
    }
}

TEST_F(BridgeTest, ASingleFileOfTheRunIsNotReplaced) {
    ready("", "SINGLES", 4);
    auto d = document(1);
    std::memcpy(d.groupName, "DOC1", 4);
    ASSERT_EQ(bridge_->storeImages(d), 0);
    const auto first = bytes("D:\\IMAGES\\SINGLES\\DOC1_F1.TIF");
    d.din = 2;
    d.images[kDocFront1] = rear_.data();
    d.sizes[kDocFront1] = static_cast<uint32_t>(rear_.size());
    EXPECT_EQ(bridge_->storeImages(d), kStatGroupOpenError);
    EXPECT_EQ(bytes("D:\\IMAGES\\SINGLES\\DOC1_F1.TIF"), first);
    EXPECT_NE(text("c:\\errorstr.log").find("ERROR OPENING FILE GROUP"), std::string::npos);
    std::memcpy(d.groupName, "DOC2", 4);
    EXPECT_EQ(bridge_->storeImages(d), 0);  // storage goes on
}

TEST_F(BridgeTest, GroupRequestsCloseAndEndGroups) {
    ready("", "REQ", 2);
    auto d = document(1);
    std::memcpy(d.groupName, "G1", 2);
    ASSERT_EQ(bridge_->storeImages(d), 0);
    EXPECT_FALSE(exists("D:\\IMAGES\\REQ\\G1.EOF"));
    // 0x20 with a new name ends the previous group.
    std::memcpy(d.groupName, "G2", 2);
    d.newGroup = true;
    ASSERT_EQ(bridge_->storeImages(d), 0);
    EXPECT_TRUE(exists("D:\\IMAGES\\REQ\\G1.EOF"));
    EXPECT_EQ(bytes("D:\\IMAGES\\REQ\\G1.EOF").size(), 128u);
    // 0x10 closes the group with its marker after the document.
    d.newGroup = false;
    d.closeGroup = true;
    ASSERT_EQ(bridge_->storeImages(d), 0);
    const auto eof = bytes("D:\\IMAGES\\REQ\\G2.EOF");
    ASSERT_EQ(eof.size(), 128u);
    EXPECT_EQ(std::memcmp(eof.data(), annotation_, kAnnotationBytes), 0);
}

TEST_F(BridgeTest, TheEndedGroupCheckRefusesOnceAndStoresNothing) {
    platform::settings::setDword(kImagingKey, "CheckEndedGroups", 1);
    ready("", "ENDED", 2);
    auto d = document(1);
    std::memcpy(d.groupName, "G1", 2);
    d.closeGroup = true;
    ASSERT_EQ(bridge_->storeImages(d), 0);
    ASSERT_TRUE(exists("D:\\IMAGES\\ENDED\\G1.EOF"));
    d.closeGroup = false;
    d.din = 2;
    EXPECT_EQ(bridge_->storeImages(d), kStatGroupEnded);
    EXPECT_EQ(bytes("D:\\IMAGES\\ENDED\\G1.IDX").size(), 1024u);
    EXPECT_EQ(bridge_->storeImages(d), 0);
    EXPECT_EQ(bytes("D:\\IMAGES\\ENDED\\G1.IDX").size(), 1536u);
}

TEST_F(BridgeTest, CarTypeTwoWritesEoiAndItsCopy) {
    const std::string ini = root_ + "/image.ini";
    writeFile(ini, {});
    {
        std::ofstream out(ini);
        out << "[CAR]\nCARENABLE=1\nCARTYPE=2\n";
    }
    settings_.snippetKind = 5;
    ready("", "car", 2, "D:\\IMAGES", ini.c_str());
    EXPECT_TRUE(exists("D:\\IMAGES\\EOIDIR"));
    EXPECT_TRUE(exists("D:\\IMAGES\\DOCTYPE"));
    EXPECT_TRUE(exists("D:\\IMAGES\\SNIPPET"));
    auto d = document(5);
    d.documentType = 7;
    d.images[kDocSnippet] = rear_.data();
    d.sizes[kDocSnippet] = static_cast<uint32_t>(rear_.size());
    std::memcpy(d.groupName, "CARS", 4);
    d.closeGroup = true;
    ASSERT_EQ(bridge_->storeImages(d), 0);
    const auto eoi = bytes("D:\\IMAGES\\CAR\\CARS.EOI");
    ASSERT_EQ(eoi.size(), 128u);
    EXPECT_STREQ(reinterpret_cast<const char*>(eoi.data()), "CAR\\CARS.IDX");
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(linux("D:\\IMAGES\\EOIDIR")))
        copies.push_back(entry.path().filename());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].find("_CARS.EOI"), std::string::npos);
    // CAR record: DIN and the override document type (500 by default).
    const auto car = bytes("D:\\IMAGES\\CAR\\CARS.CAR");
    ASSERT_EQ(car.size(), 1024u);
    EXPECT_EQ(at<uint32_t>(car, 512), 5u);
    EXPECT_EQ(at<uint32_t>(car, 516), 500u);
    const auto index = bytes("D:\\IMAGES\\CAR\\CARS.IDX");
    EXPECT_EQ(index[512 + 383], 1);                              // snippet present
    EXPECT_EQ(at<uint32_t>(index, 512 + 388), at<uint32_t>(index, 512 + 384) + 128);
    // An existing ".EOF" suppresses the ".EOI".
    writeFile(linux("D:\\IMAGES\\CAR\\OLD.EOF"), std::vector<uint8_t>(128, 1));
    std::memcpy(d.groupName, "OLD\0", 4);
    ASSERT_EQ(bridge_->storeImages(d), 0);
    EXPECT_FALSE(exists("D:\\IMAGES\\CAR\\OLD.EOI"));
}

TEST_F(BridgeTest, ACarTypePastTheTableIsTakenAsOne) {
    const std::string ini = root_ + "/image.ini";
    {
        std::ofstream out(ini);
        out << "[CAR]\nCARENABLE=1\nCARTYPE=7\n";
    }
    settings_.snippetKind = 5;
    ready("", "car7", 2, "D:\\IMAGES", ini.c_str());
    auto d = document(5);
    std::memcpy(d.groupName, "C7", 2);
    d.closeGroup = true;
    ASSERT_EQ(bridge_->storeImages(d), 0);
    EXPECT_TRUE(exists("D:\\IMAGES\\CAR7\\C7.EOF"));
    EXPECT_EQ(bytes("D:\\IMAGES\\CAR7\\C7.CAR").size(), 1024u);
}

TEST_F(BridgeTest, StorageDirectoryFromPathAndSubDirectory) {
    struct Case {
        const char* path;
        const char* sub;
        const char* directory;
    };
    const Case cases[] = {{"D:IMAGES", "grp 01", "D:\\IMAGES\\GRP01"},
                          {"D:\\IMAGES\\", "grp 01", "D:\\IMAGES\\GRP01"},
                          {"D:\\IMAGES", "", "D:\\IMAGES"},
                          {"D:\\images", "a b", "D:\\IMAGES\\AB"}};
    for (const Case& c : cases) {
        bridge_.reset();
        EXPECT_EQ(ready("", c.sub, 2, c.path).second, 0) << c.path;
        EXPECT_EQ(bridge_->imageStorage().storageDirectory(), c.directory) << c.path;
        EXPECT_TRUE(std::filesystem::is_directory(linux(c.directory))) << c.path;
    }
    EXPECT_EQ(bridge_->imageStorage().driveLetter(), "D");
    EXPECT_EQ(bridge_->imageStorage().storagePath(), "\\images");
    // Output type 0 creates nothing.
    bridge_.reset();
    ready("", "NONE", 0, "D:\\ZERO");
    EXPECT_FALSE(exists("D:\\ZERO"));
}

TEST_F(BridgeTest, NamesLeavingTheStorageDirectoryAreRefused) {
    for (const char* sub : {"..", "a\\b", "c:x", "a/b"}) {
        bridge_.reset();
        EXPECT_EQ(ready("Batch7", sub).second, kStatDirectoryError) << sub;
    }
    bridge_.reset();
    ASSERT_EQ(ready("", "SAFE").second, 0);
    auto d = document(1);
    std::memcpy(d.groupName, "..\\x", 4);
    EXPECT_EQ(bridge_->storeImages(d), kStatGroupOpenError);
    EXPECT_FALSE(exists("D:\\IMAGES\\X.IDX"));
}

TEST_F(BridgeTest, AnUncreatableDirectoryGives51) {
    files_.failOperation(platform::FileOperation::CreateDirectory, platform::kErrorAccessDenied, 10, 0, "GRP01");
    EXPECT_EQ(ready().second, kStatDirectoryError);
    EXPECT_NE(text("c:\\errorstr.log").find("CreateDirectory ERROR creating D:\\IMAGES\\GRP01 last error=5"),
              std::string::npos);
}

TEST_F(BridgeTest, FreeSpaceBelowTenMegabytesKeepsStorageOff) {
    files_.setFreeSpace(kMinimumFreeBytes);
    EXPECT_EQ(ready(), std::make_pair(0, 0));
    files_.setFreeSpace(kMinimumFreeBytes - 1);
    EXPECT_EQ(ready(), std::make_pair(int(kStatDiskFull), int(kStatHalted)));
    EXPECT_EQ(bridge_->storeImages(document(1)), -1);
}

TEST_F(BridgeTest, RemainingSpaceFallingBelowTheLimitGivesDiskFullAfterTheDocument) {
    files_.setFreeSpace(kMinimumFreeBytes + 100);
    ready();
    EXPECT_EQ(bridge_->storeImages(document(1)), kStatDiskFull);
    EXPECT_EQ(idx().size(), 1024u);  // stored all the same
}

TEST_F(BridgeTest, DiskFullInsideAPartLeavesNoRecordAndTheNextRunAppends) {
    ready();
    ASSERT_EQ(bridge_->storeImages(document(1)), 0);
    files_.setWriteBudget(files_.bytesWritten() + 600);  // runs out inside the rear image
    EXPECT_EQ(bridge_->storeImages(document(2)), kStatDiskFull);
    auto index = idx();
    ASSERT_EQ(index.size(), 1024u);
    EXPECT_EQ(at<uint32_t>(index, 512), 1u);
    files_.setWriteBudget(std::nullopt);
    ASSERT_EQ(ready(), std::make_pair(0, 0));
    EXPECT_EQ(bridge_->imageStorage().lastStoredDin(), 1);
    ASSERT_EQ(bridge_->storeImages(document(3)), 0);
    index = idx();
    ASSERT_EQ(index.size(), 1536u);
    EXPECT_EQ(at<uint32_t>(index, 1024), 3u);
    // The new record points at whole parts, past the torn one.
    const auto fim = bytes("D:\\IMAGES\\GRP01\\BATCH7.FIM");
    TiffPart f(root_ + "/f.tif", fim, at<uint32_t>(index, 1024 + 5), at<uint32_t>(index, 1024 + 9));
    EXPECT_NE(f.tif, nullptr);
}

TEST_F(BridgeTest, AKilledProcessLosesOnlyTheDocumentBeingWritten) {
    ready();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        for (uint32_t din = 1; din <= 3; ++din)
            if (bridge_->storeImages(document(din)) != 0) ::_exit(2);
        // The fourth document stops for good inside its rear image.
        files_.setWriteHook([&](const std::string& path, size_t) {
            if (path.find(".RIM") == std::string::npos) return;
            const char c = 'x';
            (void)!::write(pipeFds[1], &c, 1);
            for (;;) ::pause();
        });
        bridge_->storeImages(document(4));
        ::_exit(3);
    }
    char c = 0;
    ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_TRUE(WIFSIGNALED(status));

    bridge_.reset();
    ASSERT_EQ(ready(), std::make_pair(0, 0));
    EXPECT_EQ(bridge_->imageStorage().lastStoredDin(), 3);
    ASSERT_EQ(bridge_->storeImages(document(5)), 0);
    const auto index = idx();
    ASSERT_EQ(index.size(), 512u * 5);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at<uint32_t>(index, 512 * (i + 1)), i + 1);
    EXPECT_EQ(at<uint32_t>(index, 512 * 4), 5u);
}

TEST_F(BridgeTest, AnIndexEndingInFourBadRecordsIsRefused) {
    ready();
    for (uint32_t din = 1; din <= 5; ++din) ASSERT_EQ(bridge_->storeImages(document(din)), 0);
    bridge_->stopProcessing();
    auto index = idx();
    for (size_t r = 2; r <= 5; ++r) index[512 * r + 510] ^= 0xFF;
    writeFile(linux("D:\\IMAGES\\GRP01\\BATCH7.IDX"), index);
    EXPECT_EQ(ready().second, kStatBadIdxFile);
    EXPECT_EQ(idx(), index);  // nothing appended
    EXPECT_EQ(bridge_->storeImages(document(6)), -1);
    EXPECT_NE(text("c:\\errorstr.log").find("APPENDING TO BAD IDX FILE D:\\IMAGES\\GRP01\\BATCH7.IDX"),
              std::string::npos);
}

TEST_F(BridgeTest, ATornTailIsOverwrittenAndNotCountedAmongTheRecordsTried) {
    ready();
    for (uint32_t din = 1; din <= 2; ++din) ASSERT_EQ(bridge_->storeImages(document(din)), 0);
    bridge_->stopProcessing();
    auto index = idx();
    index[512 * 2 + 510] ^= 0xFF;                           // the last whole record is bad
    index.insert(index.end(), 300, 0xAB);                  // and a partial one follows
    writeFile(linux("D:\\IMAGES\\GRP01\\BATCH7.IDX"), index);
    ASSERT_EQ(ready().second, 0);
    EXPECT_EQ(bridge_->imageStorage().lastStoredDin(), 1);
    ASSERT_EQ(bridge_->storeImages(document(9)), 0);
    const auto after = idx();
    ASSERT_EQ(after.size(), 512u * 3 + 300);  // the torn tail past the new record stays unread
    EXPECT_EQ(at<uint32_t>(after, 1024), 9u);
}

TEST_F(BridgeTest, AnIndexWithOnlyItsHeaderReopensWithDinZero) {
    ready();
    bridge_->stopProcessing();
    ASSERT_EQ(ready().second, 0);
    EXPECT_EQ(bridge_->imageStorage().lastStoredDin(), 0);
    EXPECT_EQ(idx().size(), 512u);
}

TEST_F(BridgeTest, EndOfFileNamedUnknownAndUnnamed) {
    ready();
    ASSERT_EQ(bridge_->storeImages(document(1)), 0);
    uint8_t eofAnnotation[kAnnotationBytes] = {};
    std::memcpy(eofAnnotation, "end of batch", 12);
    EXPECT_EQ(bridge_->imageEOF(eofAnnotation, true, "Batch7"), 0);
    const auto eof = bytes("D:\\IMAGES\\GRP01\\BATCH7.EOF");
    ASSERT_EQ(eof.size(), 128u);
    EXPECT_EQ(std::memcmp(eof.data(), eofAnnotation, 128), 0);
    EXPECT_EQ(bridge_->imageEOF(eofAnnotation, true, "Batch7"), 2);
    EXPECT_EQ(bridge_->imageEOF(eofAnnotation, true, "nothere"), 1);
    // Unnamed: every group of the folder.
    auto d = document(2);
    std::memcpy(d.groupName, "OTHER", 5);
    ASSERT_EQ(bridge_->storeImages(d), 0);
    writeFile(linux("D:\\IMAGES\\GRP01\\LOOSE.IDX"), std::vector<uint8_t>(512));
    EXPECT_EQ(bridge_->imageEOF(eofAnnotation, false, ""), 1);
    EXPECT_TRUE(exists("D:\\IMAGES\\GRP01\\OTHER.EOF"));
    EXPECT_TRUE(exists("D:\\IMAGES\\GRP01\\LOOSE.EOF"));
}

TEST_F(BridgeTest, ImagesThatAreNoLittleEndianTiffAreLeftOutAlone) {
    ready();
    std::vector<uint8_t> bigEndian = front_;
    bigEndian[0] = bigEndian[1] = 'M';
    std::vector<uint8_t> truncated(front_.begin(), front_.begin() + 20);
    std::vector<uint8_t> outOfRange = front_;
    const uint32_t far = 1u << 30;
    std::memcpy(&outOfRange[8 + 2 + 12 * 3 + 8], &far, 4);
    std::vector<uint8_t> badIfd = front_;
    std::memcpy(&badIfd[4], &far, 4);
    for (const auto* bad : {&bigEndian, &truncated, &outOfRange, &badIfd}) {
        auto d = document(1);
        d.images[kDocFront1] = bad->data();
        d.sizes[kDocFront1] = static_cast<uint32_t>(bad->size());
        ASSERT_EQ(bridge_->storeImages(d), 0);
        const auto index = idx();
        const size_t last = index.size() - 512;
        EXPECT_EQ(index[last + 4], 0);   // front 1 absent
        EXPECT_EQ(index[last + 13], 1);  // rear 1 stored
    }
}

TEST_F(BridgeTest, BridgeEdges) {
    bridge_ = std::make_unique<DownstreamImager>(StorageConfig{.form = Form::Usb, .runtimeBase = root_});
    EXPECT_EQ(bridge_->storeImages(document(1)), -1);  // before enable
    ready("LONGNAME9", "SUBDIR123");
    EXPECT_TRUE(exists("D:\\IMAGES\\SUBDIR12\\LONGNAME.IDX"));
    const auto header = bytes("D:\\IMAGES\\SUBDIR12\\LONGNAME.IDX");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[128]), 8), "LONGNAME");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[136]), 8), "SUBDIR12");
    bridge_->disable();
    EXPECT_EQ(bridge_->storeImages(document(1)), -1);  // after disable
}

TEST_F(BridgeTest, CombinedModeStoresEveryImageAsFrontOne) {
    settings_.front1Kind = 97;
    ready("", "COMB");
    // The manager has placed every image one after the other in front 1's buffer.
    std::vector<uint8_t> combined = front_;
    combined.insert(combined.end(), rear_.begin(), rear_.end());
    auto d = document(3);
    d.images[kDocFront1] = combined.data();
    std::memcpy(d.groupName, "ALL", 3);
    ASSERT_EQ(bridge_->storeImages(d), 0);
    const auto index = bytes("D:\\IMAGES\\COMB\\ALL.IDX");
    EXPECT_EQ(index[512 + 4], 1);
    EXPECT_EQ(index[512 + 13], 0);
    // The part holds the header and everything after front 1's data offset, over both sizes.
    const uint32_t dataOffset = static_cast<uint32_t>(8 + 2 + 12 * 7 + 4 + 16);
    EXPECT_EQ(at<uint32_t>(index, 512 + 9), 512 + front_.size() + rear_.size() - dataOffset);
}

TEST_F(BridgeTest, ResolutionUpdatesReachTheNextHeaders) {
    ready();
    EXPECT_EQ(bridge_->updateResolutions(0, 300, 0, 240, 0), 0);
    ASSERT_EQ(bridge_->storeImages(document(1)), 0);
    const auto index = idx();
    EXPECT_EQ(at<uint16_t>(index, 512 + 467), 300);
    EXPECT_EQ(at<uint16_t>(index, 512 + 480), 120);  // kind 6 at 240 dpi: 120
    EXPECT_EQ(bridge_->updateThresholds(9, 0, 0, 0), 0);
    ASSERT_EQ(bridge_->storeImages(document(2)), 0);
    EXPECT_EQ(idx()[1024 + 464], 9);
}

TEST_F(BridgeTest, GroupsNeverCloseInsideADocument) {
    ready();
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        uint8_t annotation[kAnnotationBytes] = {};
        while (!done) {
            bridge_->imageEOF(annotation, false, "");
            (void)bridge_->dumpContent(false);
            bridge_->updateResolutions(0, 200, 0, 200, 0);
        }
    });
    for (uint32_t din = 1; din <= 40; ++din) EXPECT_EQ(bridge_->storeImages(document(din)), 0) << din;
    done = true;
    flusher.join();
    const auto index = idx();
    ASSERT_EQ(index.size(), 512u * 41);
    const auto fim = bytes("D:\\IMAGES\\GRP01\\BATCH7.FIM");
    for (uint32_t r = 1; r <= 40; ++r) {
        EXPECT_EQ(at<uint32_t>(index, 512 * r), r);
        EXPECT_EQ(at<uint16_t>(index, 512 * r + 510), recordChecksum(&index[512 * r]));
        EXPECT_EQ(at<uint32_t>(index, 512 * r + 5) + at<uint32_t>(index, 512 * r + 9) <= fim.size(), true);
    }
}

// A share that answers as scripted and records the calls.
class ScriptedShare : public platform::NetworkShare {
public:
    uint32_t getConnection(std::string_view, std::string& remote) override {
        calls.push_back("get");
        remote = connectedTo;
        return getResult;
    }
    uint32_t addConnection(std::string_view, std::string_view remote, std::string_view user,
                           const platform::settings::Secret& password) override {
        calls.push_back("add " + std::string(remote) + " " + std::string(user) + " " + password.reveal());
        if (addResults.empty()) return 0;
        const uint32_t r = addResults.front();
        addResults.erase(addResults.begin());
        return r;
    }
    uint32_t cancelConnection(std::string_view) override {
        calls.push_back("cancel");
        return cancelResult;
    }
    std::string connectedTo;
    uint32_t getResult = platform::kShareNotConnected;
    std::vector<uint32_t> addResults;
    uint32_t cancelResult = 0;
    std::vector<std::string> calls;
};

TEST_F(BridgeTest, NetworkShareConnection) {
    namespace settings = platform::settings;
    settings::setString(kImagingKey, "DriveLetter", "N");
    settings::setDword(kImagingKey, "NetworkStorage", 1);
    settings::setSecret(kImagingKey, "password", settings::Secret("s3cret"));
    settings::setString(kImagingKey, "StoragePathName", "\\\\server\\share");
    settings::setString(kImagingKey, "UserName", "scan");
    settings::setDword(kImagingKey, "DisplayFileOpenClose", 0);
    settings::setDword(kImagingKey, "DisplayFileWrites", 0);
    // The calls while readying; enabling prepares the location again the same way.
    struct Case {
        const char* name;
        std::string connectedTo;
        uint32_t getResult;
        std::vector<uint32_t> addResults;
        uint32_t cancelResult;
        std::pair<int, int> results;
        std::vector<std::string> calls;
    };
    const std::string add = "add \\\\SERVER\\SHARE scan s3cret";
    const int fails = kStatNetworkError, halted = kStatHalted;
    const std::vector<Case> cases = {
        {"connected here", "\\\\SERVER\\SHARE", 0, {}, 0, {0, 0}, {"get"}},
        {"not connected", "", platform::kShareNotConnected, {}, 0, {0, 0}, {"get", add}},
        {"connected elsewhere", "\\\\OTHER\\X", 0, {platform::kShareAlreadyAssigned, 0}, 0, {0, 0},
         {"get", add, "cancel", add}},
        {"in use", "", platform::kShareNotConnected, {platform::kShareAlreadyAssigned}, platform::kShareDeviceInUse,
         {fails, halted}, {"get", add, "cancel"}},
        {"query fails", "", 1222, {}, 0, {fails, halted}, {"get"}},
    };
    for (const Case& c : cases) {
        ScriptedShare share;
        share.connectedTo = c.connectedTo;
        share.getResult = c.getResult;
        share.addResults = c.addResults;
        share.cancelResult = c.cancelResult;
        platform::setNetworkShare(&share);
        bridge_ = std::make_unique<DownstreamImager>(StorageConfig{.form = Form::Usb, .runtimeBase = root_});
        bridge_->init(true);
        bridge_->setOutputType(2);
        const int r = bridge_->readyToProcess("NET", annotation_, "", "");
        std::vector<std::string> calls = share.calls;
        const int e = bridge_->enable(settings_);
        EXPECT_EQ(std::make_pair(r, e), c.results) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
        if (e == 0) {
            EXPECT_TRUE(exists("N:\\NET.IDX")) << c.name;
        }
        bridge_.reset();
        platform::setNetworkShare(nullptr);
    }
    // The password never reaches the error log.
    const std::string log = text("c:\\errorstr.log");
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_NE(log.find("ERROR Canceling storage_path_name_str"), std::string::npos);
}

}  // namespace
}  // namespace storage

namespace storage {
namespace {

TEST_F(BridgeTest, ResolutionAndThresholdUpdatesReachEveryTypeThatCarriesThemAndNoOther) {
    settings_.front2Kind = 9;   // a bitonal type of the 8 to 14 range
    settings_.snippetKind = 16;
    settings_.rear2Kind = 0;    // none: nothing to update
    ready();
    EXPECT_EQ(bridge_->updateResolutions(150, 0, 240, 0, 240), 0);
    EXPECT_EQ(bridge_->updateThresholds(0, 11, 0, 12), 0);
    const std::string dump = bridge_->dumpContent(false);
    EXPECT_NE(dump.find("Front2ImageResolution: 240\r\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("REAR2_IMAGEResolution: 0 \r\n"), std::string::npos);
    EXPECT_NE(dump.find("Front2Threshold: 11\r\n"), std::string::npos);
    EXPECT_NE(dump.find("Rear2Threshold: 0\r\n"), std::string::npos);
}

}  // namespace
}  // namespace storage
