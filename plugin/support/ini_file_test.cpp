/*
 * Tests IniFile against real files in a temporary folder and PluginIniFileReader against short XML
 * texts. The IniFileTest fixture gives each test a fresh folder and drops the platform's INI cache
 * whenever the file is replaced behind its back. The access checks run in a forked child that
 * gives up its privileges, so the parent keeps its own and can still clean up. Results come back
 * from the child as an exit status.
 */
#include "plugin/support/ini_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/ini_file.h"

namespace {

namespace fs = std::filesystem;

// The unprivileged user the access checks are tried as: root passes them.
constexpr uid_t kNobody = 65534;

std::string readAll(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs check in a child process that has dropped to an unprivileged user;
// the child's exit status is check's result.
int runUnprivileged(const std::function<int()>& check) {
    // The child ends with _exit, so it never returns into the test framework or runs the parent's
    // exit handlers.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. This needs a parent allowed to switch users; otherwise the child ends with
        // 100, which no check returns.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 101 stands for a child that did not exit normally, for example one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number keeps test runs going on at the same time out of each other's folder;
        // remove_all clears what an earlier run with the same number left.
        folder_ = fs::temp_directory_path() / ("plugin_ini_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // Others may list and enter the folder but not write to it. The mode is set explicitly so
        // that it does not depend on the umask.
        fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        path_ = (folder_ / "Options.ini").string();
        platform::ini::clearCache();
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Replaces the whole file. The temporary stream is closed at the end of its statement, so the
    // text is on disk before the cache is dropped.
    void write(const std::string& text) {
        std::ofstream(path_) << text;
        platform::ini::clearCache();
    }

    fs::path folder_;
    std::string path_;
};

// Covers the cases that give the default and those that do not: "12ab" parses to 12, and "abc"
// gives 0, not the default 3, because the key has a value. Section and key names match in any
// letter case.
TEST_F(IniFileTest, DefaultsForMissingFileMissingKeyAndEmptyValue) {
    IniFile missing(path_.c_str());
    EXPECT_EQ(missing.GetString("S", "k", "dflt"), "dflt");
    EXPECT_EQ(missing.GetInt("S", "k", 17), 17);
    write("[S]\nempty=\nvalue=12ab\nnegative=-5\ntext=abc\n");
    IniFile file(path_.c_str());
    EXPECT_EQ(file.GetString("S", "empty", "dflt"), "dflt");
    EXPECT_EQ(file.GetString("S", "absent", "dflt"), "dflt");
    EXPECT_EQ(file.GetString("s", "VALUE", "dflt"), "12ab");
    EXPECT_EQ(file.GetInt("S", "value", 0), 12);
    EXPECT_EQ(file.GetInt("S", "negative", 0), -5);
    EXPECT_EQ(file.GetInt("S", "text", 3), 0);
    EXPECT_EQ(file.GetInt("S", "empty", 3), 3);
}

TEST_F(IniFileTest, ListsSectionsAndKeysWithATrailingComma) {
    write("[A]\na=1\nb=2\n[B]\nc=3\n");
    IniFile file(path_.c_str());
    EXPECT_EQ(file.GetString("A", nullptr, ""), "a,b,");
    EXPECT_EQ(file.GetString(nullptr, nullptr, ""), "A,B,");
}

TEST_F(IniFileTest, AValueLongerThanTheFileAtTheFirstReadIsNotCut) {
    write("[S]\nk=1\n");
    IniFile file(path_.c_str());
    EXPECT_EQ(file.GetString("S", "k", ""), "1");
    // The value is far longer than the file was at the first read, and also longer than the 4096
    // bytes a list read starts with.
    const std::string longValue(5000, 'x');
    ASSERT_EQ(file.WriteString("S", "k", longValue.c_str()), 0);
    EXPECT_EQ(file.GetString("S", "k", ""), longValue);
    ASSERT_EQ(file.WriteString("S", "list", "1"), 0);
    std::string keys;
    // The names with their separators take 10*5 + 90*6 + 500*7 = 4090 characters, which still fits
    // the first list buffer of 4096.
    for (int i = 0; i < 600; ++i) {
        const std::string key = "key" + std::to_string(i);
        ASSERT_EQ(file.WriteInt("T", key.c_str(), i), 0);
        keys += key + ",";
    }
    EXPECT_EQ(file.GetString("T", nullptr, ""), keys);
}

TEST_F(IniFileTest, WriteAndReadBack) {
    IniFile file;
    file.SetFileName(path_.c_str());
    // A null path is ignored, so the name set just before must survive.
    file.SetFileName(nullptr);
    EXPECT_EQ(file.GetFileName(), path_);
    EXPECT_EQ(file.WriteString("S", "k", "v"), 0);
    EXPECT_EQ(file.WriteInt("S", "n", -42), 0);
    EXPECT_EQ(file.GetString("S", "k", ""), "v");
    EXPECT_EQ(file.GetInt("S", "n", 0), -42);
}

TEST_F(IniFileTest, UnprivilegedProcessCannotWriteAndReadsDefaultsFromAnUnreadableFolder) {
    write("[S]\nk=original\n");
    const std::string before = readAll(path_);
    // The folder is root's and not writable by others.
    EXPECT_EQ(runUnprivileged([&] {
                  // Each step has its own exit status, so a failure shows which one went wrong: 1
                  // the read, 2 the string write, 3 the integer write.
                  IniFile file(path_.c_str());
                  if (file.GetString("S", "k", "") != "original") return 1;
                  if (file.WriteString("S", "k", "changed") == 0) return 2;
                  if (file.WriteInt("S", "n", 1) == 0) return 3;
                  return 0;
              }),
              0);
    EXPECT_EQ(readAll(path_), before);

    // With group and others shut out, the child fails the read check although the file itself has
    // not changed, and both reads must fall back to their defaults.
    fs::permissions(folder_, fs::perms::owner_all);
    EXPECT_EQ(runUnprivileged([&] {
                  IniFile file(path_.c_str());
                  return file.GetString("S", "k", "dflt") == "dflt" && file.GetInt("S", "k", 9) == 9 ? 0 : 1;
              }),
              0);
}

TEST_F(IniFileTest, BareFileNameIsCheckedInTheFolderTheProfileFunctionsReadFrom) {
    write("[S]\nk=here\n");
    const fs::path previous = fs::current_path();
    fs::current_path(folder_);
    IniFile file("Options.ini");
    EXPECT_EQ(file.GetString("S", "k", ""), "here");
    // The current folder belongs to the whole process, so it is put back before TearDown removes
    // the folder it points to.
    fs::current_path(previous);
}

TEST(PluginIniFileReaderTest, ReadsValuesCaseInsensitivelyUnderTheRoot) {
    PluginIniFileReader reader;
    reader.SetXml("<UniqueOptions><General><HostIpAddress>x</HostIpAddress></General></UniqueOptions>",
                  "UniqueOptions");
    EXPECT_EQ(reader.GetString("general", "HOSTIPADDRESS", "d"), "x");
    EXPECT_EQ(reader.GetString("General", "Missing", "d"), "d");
}

TEST(PluginIniFileReaderTest, LowerCasesOnlyTheRootElementsTags) {
    PluginIniFileReader reader;
    reader.SetXml("<?xml version=\"1.0\"?><!-- Keep -->\n<Root><Image.GENERAL><JPEGQUALITY>85</JPEGQUALITY>"
                  "<Flag>TRUE</Flag><Off>no</Off><Empty></Empty><Text>A &amp; B</Text><Two__Words>2</Two__Words>"
                  "</Image.GENERAL></Root>\nTail",
                  "Root");
    // The declaration, the comment, the values and the tail keep their case; the tags inside the
    // root are lowered along with the root's own.
    EXPECT_EQ(reader.Text(),
              "<?xml version=\"1.0\"?><!-- Keep -->\n<root><image.general><jpegquality>85</jpegquality>"
              "<flag>TRUE</flag><off>no</off><empty></empty><text>A &amp; B</text><two__words>2</two__words>"
              "</image.general></root>\nTail");
    EXPECT_EQ(reader.GetInt("Image.GENERAL", "JPEGQUALITY", 0), 85);
    EXPECT_TRUE(reader.GetBool("image.general", "flag"));
    EXPECT_FALSE(reader.GetBool("image.general", "off"));
    EXPECT_FALSE(reader.GetBool("image.general", "empty"));
    EXPECT_FALSE(reader.GetBool("image.general", "missing"));
    EXPECT_EQ(reader.GetInt("image.general", "empty", 7), 7);
    // "no" is a value without digits, so it gives 0; the empty element above gives the default 7.
    EXPECT_EQ(reader.GetInt("image.general", "off", 7), 0);
    EXPECT_EQ(reader.GetString("image.general", "text", ""), "A & B");
    // A space in the key finds the tag that has a double underscore in its place.
    EXPECT_EQ(reader.GetString("image.general", "Two Words", ""), "2");
    EXPECT_EQ(reader.GetXmlValue("/ROOT/Image.General/JpegQuality"), "85");
}

}  // namespace
