// "enabledump": a program that fails leaves "QuindleDemo.dmp" where it ran,
// for its owner alone and without the contents of its memory; without the
// switch it leaves none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "demo/testing/demo_test_support.h"
#include "platform/process.h"

namespace {

using demo_testing::ProgramFolder;
using demo_testing::readWhole;
using demo_testing::writeFile;

TEST(CrashDump, AFailingProgramLeavesADumpOnlyWhenAskedAndNoMemoryInIt) {
    struct Case {
        const char* commandLine;
        const char* how;
        int signal;
        bool dump;
    };
    const Case cases[] = {
        {"-m engineering enabledump", "fault", SIGSEGV, true},
        {"enabledump", "abort", SIGABRT, true},
        {"-m engineering", "fault", SIGSEGV, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.commandLine << " " << c.how);
        ProgramFolder folder;
        const std::string dump = folder.file("QuindleDemo.dmp");
        // A dump of an earlier crash, readable by all: replaced, not added to.
        if (c.dump) {
            writeFile(dump, "earlier crash\n");
            ::chmod(dump.c_str(), 0644);
        }
        platform::ChildProcess child;
        std::string error;
        ASSERT_TRUE(child.start("demo_crash_child", {c.commandLine, c.how}, folder.path(), &error)) << error;
        ASSERT_TRUE(child.wait(30000));
        EXPECT_NE(child.exitCode().value_or(0), 0);
        if (!c.dump) {
            EXPECT_FALSE(std::filesystem::exists(dump));
            continue;
        }
        EXPECT_EQ(child.exitCode(), 128 + c.signal) << "the signal still ends the program";
        struct stat info {};
        ASSERT_EQ(::stat(dump.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const std::string text = readWhole(dump);
        EXPECT_EQ(text.find("earlier crash"), std::string::npos);
        EXPECT_NE(text.find(std::string("Signal: ") + (c.signal == SIGSEGV ? "SIGSEGV" : "SIGABRT")),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Call stack:\n"), std::string::npos);
        EXPECT_NE(text.find("demo_crash_child"), std::string::npos) << "the module map names the program";
        EXPECT_EQ(text.find("4410072931"), std::string::npos) << "a code line of the program's memory";
    }
}

}  // namespace
