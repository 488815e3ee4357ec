/*
 * Checks dump naming, dump writing and rotation against real files. The fixture gives each test
 * its own root below the temp directory, with the trace folder inside it, and deletes the root
 * afterwards. The rotation tests fill the folder to just below or exactly at the limit, call the
 * function directly, then count or read what is left. No dump thread or event takes part.
 */
#include "managers/shell/trace_dump_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace kvmgr {
namespace {
namespace fs = std::filesystem;

class TraceDumpFileTest : public ::testing::Test {
protected:
    TraceDumpFileTest() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep test processes that run at the same time out of
        // each other's folders.
        root_ = fs::temp_directory_path() /
                ("zq_trace_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(root_);
        folder_ = root_ / kTraceFolderName;
        fs::create_directories(folder_);
    }
    ~TraceDumpFileTest() override { fs::remove_all(root_); }

    static void touch(const fs::path& file, const std::string& content = "x") {
        std::ofstream(file, std::ios::binary) << content;
    }
    static void fill(const fs::path& folder, int files) {
        for (int i = 0; i < files; ++i) touch(folder / ("WManager" + std::to_string(i) + ".TXT"));
    }
    // directory_iterator leaves out "." and "..", so a count from here is two below the listing
    // count that decides on rotation.
    static int countEntries(const fs::path& folder) {
        return static_cast<int>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_;
    fs::path folder_;
};

TEST_F(TraceDumpFileTest, BaseNameCarriesMonthDayAndTime) {
    std::tm t{};
    // tm_mon counts from 0, so 11 is December and is printed as 12.
    t.tm_mon = 11;
    t.tm_mday = 16;
    t.tm_hour = 1;
    t.tm_min = 5;
    t.tm_sec = 33;
    EXPECT_EQ(traceDumpBaseName(t), "WManager1216-0105-33");
}

TEST_F(TraceDumpFileTest, DumpFileHoldsTheRenderedDump) {
    // The clock function returns 0 at every call, so rendering the same trace a second time below
    // can give the same text as the file.
    WCTrace trace(TraceTimeBase{[] { return int64_t{0}; }, 1000});
    trace.TraceText("hello", 207);
    ASSERT_TRUE(WriteTraceDumpFile(trace, folder_, "WManager0101-0000-00"));

    StringTraceDumpSink expected;
    trace.writeDump(expected, "WManager0101-0000-00");
    EXPECT_EQ(read(folder_ / "WManager0101-0000-00.TXT"), expected.text);

    // A missing trace folder makes the write fail; it is not created on the way.
    EXPECT_FALSE(WriteTraceDumpFile(trace, root_ / "missing", "WManager0101-0000-00"));
}

// A listing counts "." and "..": 57 files list as 59 entries, 58 as 60.
TEST_F(TraceDumpFileTest, RotationStartsAtSixtyListedEntries) {
    fill(folder_, 57);
    RotateTraceFolder(folder_);
    EXPECT_EQ(countEntries(folder_), 57);
    EXPECT_FALSE(fs::exists(folder_ / kTraceOldFolderName));

    // The 58th file reaches the limit. Its different name shows that rotation moves files whatever
    // they are called.
    touch(folder_ / "TRACE.INI");
    RotateTraceFolder(folder_);
    const fs::path old = folder_ / kTraceOldFolderName;
    EXPECT_EQ(countEntries(folder_), 1);  // only OLD
    EXPECT_EQ(countEntries(old), 58);
    EXPECT_TRUE(fs::exists(old / "TRACE.INI"));
}

TEST_F(TraceDumpFileTest, RotationEmptiesOldAndKeepsFolders) {
    const fs::path old = folder_ / kTraceOldFolderName;
    fs::create_directories(old / "kept");
    touch(old / "stale.TXT");
    touch(old / "WManager0.TXT", "previous");
    fs::create_directory(folder_ / "sub");
    fill(folder_, 56);  // with OLD, sub, "." and "..": 60
    // Overwrites one of the 56 files, so the entry count stays at the limit while the content
    // tells the new file from the "previous" one in OLD.
    touch(folder_ / "WManager0.TXT", "newest");

    RotateTraceFolder(folder_);
    EXPECT_FALSE(fs::exists(old / "stale.TXT"));
    EXPECT_TRUE(fs::is_directory(old / "kept"));
    EXPECT_EQ(read(old / "WManager0.TXT"), "newest");
    EXPECT_EQ(countEntries(old), 57);  // 56 files and "kept"
    EXPECT_TRUE(fs::is_directory(folder_ / "sub"));
    EXPECT_EQ(countEntries(folder_), 2);
}

TEST_F(TraceDumpFileTest, RotationIgnoresTraceFoldersNamedByTheEnvironment) {
    const fs::path elsewhere = root_ / "elsewhere" / "TRACES";
    fs::create_directories(elsewhere);
    // 70 files are well over the limit, so a rotation that followed the variables set below would
    // visibly empty this folder.
    fill(elsewhere, 70);
    ::setenv("VMTRKBASE", (root_ / "elsewhere").c_str(), 1);
    ::setenv("QUINDLETRKBASE", (root_ / "elsewhere").c_str(), 1);

    // 10 files list as 12 entries, so the folder passed in must stay as it is too.
    fill(folder_, 10);
    RotateTraceFolder(folder_);
    ::unsetenv("VMTRKBASE");
    ::unsetenv("QUINDLETRKBASE");

    EXPECT_EQ(countEntries(elsewhere), 70);
    EXPECT_EQ(countEntries(folder_), 10);
}

}  // namespace
}  // namespace kvmgr
