// Image storage through ZQ against the simulated scanner, as far as it runs
// without documents: ready-to-process opens the group with its files, the
// end of file writes the markers, and a full disk, an uncreatable folder and
// a damaged index reach the application as the warning and exceptions.
#include <cstring>
#include <fstream>
#include <functional>

#include "platform/file_system_fault.h"
#include "platform/paths.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

class ScannerStorage : public ScannerSession {
protected:
    void SetUp() override {
        ScannerSession::SetUp();
        drive_ = write_ / "drive";
        std::filesystem::create_directories(drive_);
        previousRoot_ = platform::setDriveRoot(drive_.string());
        imageIni_ = write_ / "image.ini";
        std::ofstream(imageIni_) << "[GENERAL]\nOUTPUTTYPE=2\nRUNFILENAME=Batch7\n200DPI=1\n"
                                    "[FRONTIMG1]\nCOMPRESSIONTYPE=2\n[REARIMG1]\nCOMPRESSIONTYPE=3\n";
        std::memset(annotation_, 0, sizeof annotation_);
        std::memcpy(annotation_, "e2e annotation", 14);
    }
    void TearDown() override {
        ScannerSession::TearDown();
        platform::setFileSystem(nullptr);
        platform::setDriveRoot(previousRoot_);
    }

    // Powers up and asks for ready-to-process with the storage properties set.
    void getReady() {
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_NO_FATAL_FAILURE(powerUp());
        ASSERT_EQ(setZQiImageStoragePath(handle_, "D:\\IMAGES"), 0);
        ASSERT_EQ(setZQiImgImageDirectory(handle_, "grp 01"), 0);
        ASSERT_EQ(setZQiImgCarSetupFilePath(handle_, imageIni_.c_str()), 0);
        ASSERT_EQ(setZQiImgAnnotate(handle_, annotation_, sizeof annotation_), 0);
        EventRecorder::instance().clear();
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess")) << ::testing::PrintToString(seenEvents());
    }
    std::vector<std::string> seenEvents() const { return EventRecorder::instance().events(); }
    std::string exceptionCode() {
        char code[16] = {};
        getZQepExceptionCode(handle_, code, sizeof code);
        return code;
    }
    std::vector<uint8_t> file(const char* name) {
        std::ifstream in(drive_ / "IMAGES" / "GRP01" / name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path drive_, imageIni_;
    std::string previousRoot_;
    uint8_t annotation_[128];
};

TEST_F(ScannerStorage, ReadyOpensTheGroupAndTheEndOfFileClosesIt) {
    ASSERT_NO_FATAL_FAILURE(getReady());
    for (const char* name : {"BATCH7.FIM", "BATCH7.RIM", "BATCH7.IDX"}) {
        const auto bytes = file(name);
        ASSERT_EQ(bytes.size(), 512u) << name;
        EXPECT_EQ(std::memcmp(bytes.data(), annotation_, 128), 0) << name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[128]), 6), "Batch7") << name;
        EXPECT_EQ(bytes[508], 2) << name;
    }
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);

    ASSERT_EQ(setZQtImgEOFName(handle_, "Batch7"), 0);
    ASSERT_EQ(setZQtImgEOFAnnotation(handle_, "closing the batch"), 0);
    ASSERT_EQ(setZQtImgEOFMode(handle_, 1), 0);
    ASSERT_EQ(ZQImageEndOfFile(handle_), 0);
    // An unknown name comes back as an exception; its arrival also tells the first was handled.
    ASSERT_EQ(setZQtImgEOFName(handle_, "nothere"), 0);
    ASSERT_EQ(ZQImageEndOfFile(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ExceptionInProgress")) << ::testing::PrintToString(seenEvents());
    EXPECT_EQ(getZQepExceptionType(handle_), 1);
    EXPECT_EQ(exceptionCode(), "0202020202");
    const auto eof = file("BATCH7.EOF");
    ASSERT_EQ(eof.size(), 128u);
    EXPECT_STREQ(reinterpret_cast<const char*>(eof.data()), "closing the batch");

    // Unnamed: every group of the folder gets its marker.
    std::ofstream(drive_ / "IMAGES" / "GRP01" / "OTHER.IDX") << std::string(512, '\0');
    ASSERT_EQ(setZQtImgEOFMode(handle_, 0), 0);
    ASSERT_EQ(ZQImageEndOfFile(handle_), 0);
    const auto marker = drive_ / "IMAGES" / "GRP01" / "OTHER.EOF";
    for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 1u);
}

TEST_F(ScannerStorage, StorageFailuresAtReadyReachTheApplication) {
    struct Case {
        const char* name;
        std::function<void(platform::FaultInjectingFileSystem&, const std::filesystem::path&)> arrange;
        bool warning;
        int32_t device;
    };
    const Case cases[] = {
        {"enough space", [](auto& f, auto&) { f.setFreeSpace(10485760); }, false, 0},
        {"one byte short", [](auto& f, auto&) { f.setFreeSpace(10485759); }, true, 4},
        {"uncreatable folder",
         [](auto& f, auto&) { f.failOperation(platform::FileOperation::CreateDirectory, 5, 10, 0, "GRP01"); }, false,
         51},
        {"damaged index",
         [](auto&, const std::filesystem::path& drive) {
             std::filesystem::create_directories(drive / "IMAGES" / "GRP01");
             std::vector<char> index(512 * 5, 1);  // a header and four records that fail their checks
             std::ofstream(drive / "IMAGES" / "GRP01" / "BATCH7.IDX", std::ios::binary).write(index.data(), 2560);
         },
         false, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FaultInjectingFileSystem files;
        c.arrange(files, drive_);
        platform::setFileSystem(&files);
        ASSERT_NO_FATAL_FAILURE(getReady());
        if (c.device != 0) {
            ASSERT_TRUE(EventRecorder::instance().waitFor("ExceptionInProgress"))
                << ::testing::PrintToString(seenEvents());
            EXPECT_EQ(getZQepExceptionDevice(handle_), c.device);
            EXPECT_EQ(exceptionCode(), "0303030303");
        } else {
            EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);
        }
        EXPECT_EQ(EventRecorder::instance().count("Warning"), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(getZQwAlert(handle_), 25);
        }
        close();
        platform::setFileSystem(nullptr);
        std::filesystem::remove_all(drive_ / "IMAGES");
    }
}

}  // namespace
}  // namespace e2e
