#include "managers/shell/configuration_dump.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace kvmgr
