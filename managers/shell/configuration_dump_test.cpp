#include "managers/shell/configuration_dump.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "interface/link/link_records.h"
#include "managers/shell/application_settings.h"
#include "managers/shell/wc_trace.h"
#include "platform/settings_store.h"

namespace kvmgr {
namespace {

constexpr const char* kDumpKey = "SOFTWARE\\MIREVALE\\Quindle";

class StorageSettingsDumpTest : public ::testing::Test {
protected:
    StorageSettingsDumpTest() {
        folder_ = std::filesystem::temp_directory_path() / ("zq_cfgdump_" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "settings.ini") << "";
        ::setenv("ZQ_SETTINGS_FILE", (folder_ / "settings.ini").c_str(), 1);
        ::setenv("ZQ_SECRETS_FILE", (folder_ / "secrets.ini").c_str(), 1);
    }
    ~StorageSettingsDumpTest() override {
        ::unsetenv("ZQ_SETTINGS_FILE");
        ::unsetenv("ZQ_SECRETS_FILE");
        std::filesystem::remove_all(folder_);
    }
    void store(const char* password) {
        namespace settings = platform::settings;
        settings::setString(kDumpKey, "DriveLetter", "D");
        settings::setString(kDumpKey, "StoragePathName", "\\IMAGES");
        settings::setDword(kDumpKey, "NetworkStorage", 1);
        settings::setString(kDumpKey, "UserName", "scan");
        settings::setSecret(kDumpKey, "password", settings::Secret(password));
        settings::setDword(kDumpKey, "DisplayFileOpenClose", 0);
        settings::setDword(kDumpKey, "DisplayFileWrites", 1);
    }
    std::filesystem::path folder_;
};

TEST_F(StorageSettingsDumpTest, ThePasswordShowsOnlyWhetherOneIsStored) {
    store("hunter2");
    StringTraceDumpSink sink;
    EXPECT_EQ(storageSettingsDump(sink), 0);
    EXPECT_EQ(sink.text,
              "DRIVE LETTER     D\r\nSTORAGE PATH     \\IMAGES\r\nNETWORK STORAGE  1\r\nUSER NAME        scan\r\n"
              "PASSWORD         ********\r\nOPENCLOSE FLAG   0\r\nWRITES FLAG      1\r\n");
    EXPECT_EQ(sink.text.find("hunter2"), std::string::npos);

    store("");
    StringTraceDumpSink empty;
    storageSettingsDump(empty);
    EXPECT_NE(empty.text.find("\r\nPASSWORD         \r\nOPENCLOSE"), std::string::npos);
}

TEST_F(StorageSettingsDumpTest, WithoutTheKeyNothingIsWritten) {
    StringTraceDumpSink sink;
    EXPECT_NE(storageSettingsDump(sink), 0);
    EXPECT_TRUE(sink.text.empty());
}

TEST(ConfigurationDumpTest, NotesComeFirstAndTheReadyParametersFollowOnlyAfterAReadyToProcess) {
    auto settings = std::make_unique<ApplicationSettings>();
    std::memset(settings.get(), 0, sizeof *settings);
    settings->TRUNCATIONLENGTH = 12;
    StringTraceDumpSink before;
    dumpConfiguration(before, *settings, {});
    EXPECT_EQ(before.text.rfind("NOTE: The values listed are the Default value and the actual internal value (in that "
                                "order).\r\nNOTE: For example COMPRESSIONTYPE=0, 2 means 2 is the actual set value, and "
                                "0 is what would be set\r\nif nothing was returned when reading the INI file.\r\n",
                                0),
              0u);
    EXPECT_NE(before.text.find("TRUNCATIONLENGTH=0, 12\r\n"), std::string::npos);
    EXPECT_EQ(before.text.find("[i Properties]"), std::string::npos);

    zqlink::MethodReadyToProcess ready{};
    ready.id = zqlink::M_READYTOPROCESS;
    std::strcpy(ready.imageStoragePath, "D:\\IMAGES");
    ready.options = 0x6;
    ready.endorserLines = 0xF;
    std::vector<uint8_t> record(sizeof ready);
    std::memcpy(record.data(), &ready, sizeof ready);
    StringTraceDumpSink after;
    dumpConfiguration(after, *settings, record);
    for (const char* text : {"[i Properties]\r\n", "iImageStoragePath=D:\\IMAGES\r\n", "iEndorserLines=0xf\r\n",
                             "iOptions=0x6\r\n", "//   DoubleDocument Disabled\r\n",
                             "//   NextDoc Endorse Mode = TRUE\r\n", "iOutputXML=0\r\n"})
        EXPECT_NE(after.text.find(text), std::string::npos) << text;
}

TEST(ConfigurationDumpTest, TheSectionsComeInTheirOrderAndEachImageShowsTheWordsOfItsType) {
    auto settings = std::make_unique<ApplicationSettings>();
    std::memset(settings.get(), 0, sizeof *settings);
    settings->readers[1].type = 4;
    std::strcpy(settings->readers[1].FONTNAME, "OCRA.FON");
    settings->TreatImagerAsDownstreamImager = 0;
    settings->images[kFrontImage1].compressionType = 2;
    settings->images[kFrontImage1].bitonal.threshold = 11;
    settings->images[kFrontImage1].bitonal.altThresholdLevel = -5;
    settings->images[kRearImage1].compressionType = 3;
    settings->images[kRearImage1].grey.jpegCompression = 6;
    settings->images[kRearImage2].bitonal.threshold = 8;
    settings->images[kFrontUv].compressionType = kCompressionBitmap;
    settings->PRINTDENSITYLOGO[15] = 2;
    std::strcpy(settings->ENDREARLINE[0], "PAID");
    StringTraceDumpSink sink;
    dumpConfiguration(sink, *settings, {});
    const std::string& t = sink.text;

    std::size_t at = 0;
    for (const char* section :
         {"[READER_INI_GENERAL]", "[READER_INI_PAPERHANDLING]", "[READER_INI_READER1]", "[READER_INI_READER2]",
          "[READER_INI_READER3]", "[IMAGE_INI_GENERAL]", "[IMAGE_INI_OIMFRONTIMG1]", "[IMAGE_INI_OIMFRONTIMG2]",
          "[IMAGE_INI_OIMFRONTIMG3]", "[IMAGE_INI_OIMREARIMG1]", "[IMAGE_INI_OIMREARIMG2]", "[IMAGE_INI_FRONTIMG1]",
          "[IMAGE_INI_FRONTIMG2]", "[IMAGE_INI_FRONTSNIP]", "[IMAGE_INI_FRONT_GRAY_BMP]",
          "[IMAGE_INI_FRONT_UV_GRAYBMP]", "[IMAGE_INI_REARIMG1]", "[IMAGE_INI_REARIMG2]", "[IMAGE_INI_REAR_GRAY_BMP]",
          "[ENDORSER_INI_MJEREAR]"}) {
        const std::size_t found = t.find(std::string("\r\n") + section + "\r\n", at);
        ASSERT_NE(found, std::string::npos) << section;
        at = found + 1;
    }
    const auto in = [&](const char* from, const char* to) {
        const std::size_t begin = t.find(from);
        return t.substr(begin, t.find(to, begin + 1) - begin);
    };
    const std::string reader2 = in("[READER_INI_READER2]", "[READER_INI_READER3]");
    EXPECT_NE(reader2.find("READERID=4, 4\r\nFONTNAME=MICROCR.FON, OCRA.FON\r\nNUMBEROFCHARS=96, 0\r\n"),
              std::string::npos)
        << reader2;
    EXPECT_NE(reader2.find("SWITCHPOS8FONT=0, 0\r\n"), std::string::npos);
    EXPECT_NE(t.find("TreatImagerAsDownstreamImager=1, 0 //0=upstream, 1=downstream\r\n"), std::string::npos);

    struct Expect {
        const char* section;
        const char* next;
        std::vector<const char*> present, absent;
    };
    const std::vector<Expect> images{
        {"[IMAGE_INI_OIMFRONTIMG1]", "[IMAGE_INI_OIMFRONTIMG2]",
         {"COMPRESSIONTYPE=0, 2", "THRESHOLD=8, 11", "SPOTVOID=1, 0", "ALT_THRESHOLD_LEVEL=-8, -5"},
         {"JPEGCOMPRESSION"}},
        {"[IMAGE_INI_OIMREARIMG1]", "[IMAGE_INI_OIMREARIMG2]",
         {"COMPRESSIONTYPE=0, 3", "JPEGCOMPRESSION=8, 6", "BRIGHTNESS=50, 0"},
         {"THRESHOLD"}},
        {"[IMAGE_INI_OIMREARIMG2]", "[IMAGE_INI_FRONTIMG1]",
         {"COMPRESSIONTYPE=0, 0", "// No Compression Selected. Threshold set to 8"},
         {"THRESHOLD=", "JPEGCOMPRESSION"}},
        {"[IMAGE_INI_OIMFRONTIMG3]", "[IMAGE_INI_OIMREARIMG1]", {"COMPRESSIONTYPE=0, 0"}, {"SNIP1X1"}},
        {"[IMAGE_INI_FRONT_UV_GRAYBMP]", "[IMAGE_INI_REARIMG1]", {"COMPRESSIONTYPE=0, 20", "Grayscale UV BMP"}, {}},
    };
    for (const Expect& e : images) {
        const std::string part = in(e.section, e.next);
        for (const char* text : e.present) EXPECT_NE(part.find(text), std::string::npos) << e.section << ": " << text;
        for (const char* text : e.absent) EXPECT_EQ(part.find(text), std::string::npos) << e.section << ": " << text;
    }
    const std::string endorser = in("[ENDORSER_INI_MJEREAR]", "PAGEPRESETFRANK");
    for (const char* text : {"PRINTDENSITY=1, 0\r\n", "ENDREARFONTNUMBER=5, 0\r\n", "ENDREARLINE1=, PAID\r\n",
                             "FONTFILE9=, \r\n", "FONTFILE16=, \r\n", "PRINTDENSITYLOGO16=3, 2\r\n"})
        EXPECT_NE(endorser.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace kvmgr
