#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform;

namespace {

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/zq_paths_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        fs::create_directories(root_ + "/bin");
        std::ofstream(root_ + "/bin/device.ini") << "x";
        std::ofstream(root_ + "/QuindleCfg.ini") << "x";
        previous_ = setDriveRoot(root_);
    }
    void TearDown() override {
        setDriveRoot("");
        fs::remove_all(root_);
    }
    std::string root_;
    std::string previous_;
};

TEST_F(PathsTest, ResolvesWindowsSpellingsToExistingFiles) {
    const std::string device = root_ + "/bin/device.ini";
    struct Case {
        std::string given;
        std::string expected;
    } cases[] = {
        {root_ + "\\BIN\\Device.ini", device},
        {root_ + "\\\\bin\\\\device.ini", device},
        {root_ + "/Bin//DEVICE.INI", device},
        {"C:\\bin\\device.ini", device},
        {"c:\\BIN\\Device.ini", device},
        {"C:\\QuindleCfg.Ini", root_ + "/QuindleCfg.ini"},
        {"C:\\bin\\", root_ + "/bin/"},
        // Missing parts keep the spelling given, below the part that exists.
        {"C:\\BIN\\New\\File.INI", root_ + "/bin/New/File.INI"},
        {"C:\\.\\bin\\.\\device.ini", device},
        {"C:\\bin\\..\\QuindleCfg.ini", root_ + "/bin/../QuindleCfg.ini"},
        {"C:\\BIN\\..\\quindlecfg.INI", root_ + "/bin/../QuindleCfg.ini"},
        // Spelled exactly as on disk: given back as it is, unless it needs tidying.
        {device, device},
        {root_ + "/bin/", root_ + "/bin/"},
        {root_ + "/./bin/device.ini", device},
        {root_ + "//bin//device.ini", device},
    };
    for (const Case& c : cases) EXPECT_EQ(resolvePath(c.given), c.expected) << c.given;
    EXPECT_EQ(resolvePath(""), "");
}

TEST_F(PathsTest, RelativePathsResolveFromTheWorkingFolder) {
    std::string saved = fs::current_path();
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    EXPECT_EQ(resolvePath("BIN\\Device.ini"), "bin/device.ini");
    EXPECT_EQ(resolvePath("QuindleCfg.Ini"), "QuindleCfg.ini");
    EXPECT_EQ(resolvePath("./bin/device.ini"), "bin/device.ini");
    ASSERT_EQ(::chdir(saved.c_str()), 0);
}

TEST_F(PathsTest, CheckedJoinKeepsNamesInsideTheBase) {
    EXPECT_EQ(checkedJoin(root_, "BIN\\Device.ini"), root_ + "/bin/device.ini");
    EXPECT_EQ(checkedJoin(root_ + "\\", "group01"), root_ + "/group01");
    for (const char* refused : {"..\\x", "../x", "a/../../x", "a\\..", "/etc/passwd", "\\etc\\passwd", "C:\\x", "", ".."})
        EXPECT_FALSE(checkedJoin(root_, refused).has_value()) << refused;
    EXPECT_FALSE(checkedJoin(root_, std::string_view("a\0b", 3)).has_value());
}

TEST_F(PathsTest, CreateFolderPathMakesEveryLevelOnce) {
    EXPECT_TRUE(createFolderPath("C:\\BIN\\Quindle\\Traces\\"));
    EXPECT_TRUE(fs::is_directory(root_ + "/bin/Quindle/Traces"));
    EXPECT_FALSE(fs::exists(root_ + "/BIN"));
    EXPECT_TRUE(createFolderPath("C:\\bin\\quindle\\traces"));  // exists: no error, no twin
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/bin/Quindle"), fs::directory_iterator()), 1);
    EXPECT_FALSE(createFolderPath("C:\\QuindleCfg.ini\\sub"));  // a file is in the way
}

}  // namespace
