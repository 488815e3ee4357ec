/*
 * Checks the settings store through real files: values are written, read back by type and looked
 * for in the raw file text, the file mode and the dump. The fixture points ZQ_SETTINGS_FILE into a
 * fresh temporary folder and clears ZQ_SECRETS_FILE, so the secrets file lands beside the
 * settings. This works because the store reads both variables on each call, which also lets a test
 * redirect the secrets file midway.
 */
#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/ini_file.h"

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::settings;

namespace {

constexpr const char* kKey = "SOFTWARE\\MIREVALE\\Quindle";
// Holds a Latin-1 byte that is not valid UTF-8 here, so the round trip also shows that bytes come
// back unchanged.
constexpr const char* kPassword = "s3cr\xE9t-Pa55";

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/zq_settings_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        ::setenv("ZQ_SETTINGS_FILE", (dir_ + "/settings.ini").c_str(), 1);
        ::unsetenv("ZQ_SECRETS_FILE");
    }
    void TearDown() override {
        ::unsetenv("ZQ_SETTINGS_FILE");
        fs::remove_all(dir_);
    }
    std::string fileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

TEST_F(SettingsTest, ValuesKeepTheirTypes) {
    EXPECT_FALSE(keyExists(kKey));
    ASSERT_TRUE(setString(kKey, "DriveLetter", "D"));
    ASSERT_TRUE(setString(kKey, "StoragePathName", "\\images\\store"));
    ASSERT_TRUE(setDword(kKey, "NetworkStorage", 0xFFFFFFFFu));
    // Both the root prefix and the letter case differ from how the key was written.
    EXPECT_TRUE(keyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\MIREVALE\\QUINDLE"));
    EXPECT_FALSE(keyExists("SOFTWARE\\MIREVALE\\ZQIMAGING"));

    std::string text;
    EXPECT_EQ(queryString(kKey, "driveletter", text), kOk);
    EXPECT_EQ(text, "D");
    uint32_t word = 0;
    EXPECT_EQ(queryDword(kKey, "NetworkStorage", word), kOk);
    EXPECT_EQ(word, 0xFFFFFFFFu);
    EXPECT_EQ(queryDword(kKey, "DriveLetter", word), kWrongType);
    EXPECT_EQ(queryString(kKey, "NetworkStorage", text), kWrongType);
    EXPECT_EQ(queryDword(kKey, "XML", word), kNotFound);

    // A registry-style read into a fixed buffer: text and NUL must fit.
    char two[2] = {'x', 'x'};
    // One letter and the NUL fill the two bytes exactly, the longest text this capacity takes.
    EXPECT_EQ(queryString(kKey, "DriveLetter", two, sizeof two), kOk);
    EXPECT_STREQ(two, "D");
    char small[4] = "abc";
    // The text has 13 characters, 14 bytes with its NUL, so it does not fit in 4 and the old
    // content has to survive.
    EXPECT_EQ(queryString(kKey, "StoragePathName", small, sizeof small), kMoreData);
    EXPECT_STREQ(small, "abc");

    EXPECT_TRUE(deleteValue(kKey, "DriveLetter"));
    EXPECT_EQ(queryString(kKey, "DriveLetter", text), kNotFound);
}

TEST_F(SettingsTest, SecretIsKeptApartAndNeverPrinted) {
    ASSERT_TRUE(setString(kKey, "UserName", "scanner"));
    EXPECT_FALSE(setString(kKey, "Password", kPassword));  // only as a Secret
    ASSERT_TRUE(setSecret(kKey, "password", Secret(kPassword)));

    Secret read;
    EXPECT_EQ(querySecret(kKey, "PASSWORD", read), kOk);
    EXPECT_EQ(read.reveal(), kPassword);
    std::string text;
    // The secret exists, yet a plain read answers as if it did not, because the name is turned
    // away before a file is read.
    EXPECT_EQ(queryString(kKey, "password", text), kNotFound);

    const std::string secrets = secretsFile();
    EXPECT_EQ(secrets, dir_ + "/secrets.ini");
    struct stat st;
    ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Rewriting keeps the mode and the secret stays out of the plain file.
    ASSERT_TRUE(setSecret(kKey, "password", Secret("other")));
    ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_TRUE(setSecret(kKey, "password", Secret(kPassword)));
    EXPECT_EQ(fileText(settingsFile()).find(kPassword), std::string::npos);

    std::ostringstream printed;
    printed << read;
    EXPECT_EQ(printed.str(), "***");
    const std::string listing = dump();
    EXPECT_NE(listing.find("UserName = \"scanner\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("password = ***"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(kPassword), std::string::npos) << listing;

    // A password put into the plain file by hand is not shown either.
    ini::writeString(kKey, "password", std::string("sz:") + kPassword, settingsFile());
    // Masking rests on the name alone here, since the value sits in the file whose other values
    // dump() shows.
    EXPECT_EQ(dump().find(kPassword), std::string::npos);

    EXPECT_TRUE(deleteValue(kKey, "password"));
    EXPECT_EQ(querySecret(kKey, "password", read), kNotFound);
}

TEST_F(SettingsTest, SecretsFileCanBeNamed) {
    ::setenv("ZQ_SECRETS_FILE", (dir_ + "/elsewhere.ini").c_str(), 1);
    ASSERT_TRUE(setSecret(kKey, "password", Secret("x")));
    EXPECT_TRUE(fs::exists(dir_ + "/elsewhere.ini"));
    // No plain value was set in this test, so the key is found through the named secrets file.
    EXPECT_TRUE(keyExists(kKey));
}

}  // namespace
