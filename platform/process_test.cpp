/*
 * Drives ChildProcess, isProgramRunning() and the installation folder setting against a real
 * helper program, which is steered through environment variables and reports its working folder
 * and arguments in a file. The fixture supplies a fresh temporary folder and clears the steering
 * variables; a test wanting other behaviour sets them before start(), because the child takes its
 * environment from this process. Tests wait for the report where they need the program to be up.
 * The environment and the installation folder are process-wide, so TearDown restores the default
 * folder.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr char kStandin[] = "standin_program";
// Bound for the stand-in to come up or for a process to vanish; only
// reached when something is broken.
constexpr auto kSettleTimeout = std::chrono::seconds(10);
// Serves both as a wait bound and as a close grace. It is generous so that a slow machine does not
// push requestClose() on to SIGKILL, which would turn an expected status of 143 into 137.
constexpr std::uint32_t kEndTimeoutMs = 10000;

// Polls every 10 ms until kSettleTimeout has passed. After a sleep the condition is tried before
// the clock is read, so a change during the last sleep still counts as success.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kSettleTimeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zq_process_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Resolved because the tests compare this path with the working folder the child reports,
        // which would be spelled differently if /tmp were a link.
        dir_ = fs::canonical(pattern);
        report_ = dir_ / "report.txt";
        platform::setInstallationFolder(ZQ_STANDIN_FOLDER);
        ::setenv("ZQ_STANDIN_REPORT", report_.c_str(), 1);
        ::unsetenv("ZQ_STANDIN_IGNORE_TERM");
        ::unsetenv("ZQ_STANDIN_SLEEP_MS");
        ::unsetenv("ZQ_STANDIN_EXIT_CODE");
    }
    void TearDown() override {
        platform::setInstallationFolder("");
        ::unsetenv("ZQ_STANDIN_REPORT");
        fs::remove_all(dir_);
    }

    bool reportWritten() const {
        return eventually([&] { return fs::exists(report_); });
    }

    fs::path dir_;
    fs::path report_;
};

TEST_F(ProcessTest, StartsWithArgumentsAndWorkingFolderAndClosesOnRequest) {
    // A shell would split the third argument at its blank and, in the fourth, act on the quotes,
    // $HOME, the semicolon and the star. Each argument has to come back as one untouched report
    // line.
    const std::vector<std::string> args{"WT", "-Y", "two words", "'quoted' \"$HOME\" ; *"};
    platform::ChildProcess child;
    std::string error;
    // A name as the Windows programs carry it finds the program without ".exe".
    ASSERT_TRUE(child.start("standin_program.exe", args, dir_.string(), &error)) << error;
    EXPECT_TRUE(child.isRunning());
    ASSERT_TRUE(reportWritten());
    EXPECT_EQ(readText(report_), "cwd=" + dir_.string() +
                                     "\narg=WT\narg=-Y\narg=two words\narg='quoted' \"$HOME\" ; *\n");

    EXPECT_TRUE(platform::isProgramRunning(kStandin));
    EXPECT_TRUE(platform::isProgramRunning("STANDIN_PROGRAM.EXE"));
    EXPECT_FALSE(child.wait(10));  // bounded: it still runs
    EXPECT_FALSE(child.exitCode());

    EXPECT_TRUE(child.requestClose(kEndTimeoutMs));
    EXPECT_FALSE(child.isRunning());
    EXPECT_EQ(child.exitCode(), 128 + SIGTERM);
}

TEST_F(ProcessTest, ProgramIgnoringTheCloseRequestIsEndedAfterTheGraceTime) {
    ::setenv("ZQ_STANDIN_IGNORE_TERM", "1", 1);
    platform::ChildProcess child;
    ASSERT_TRUE(child.start(kStandin, {}, "", nullptr));
    ASSERT_TRUE(reportWritten());  // from here on it ignores SIGTERM
    EXPECT_EQ(readText(report_), "cwd=" + fs::canonical(ZQ_STANDIN_FOLDER).string() + "\n");

    // SIGTERM is ignored, so the 100 ms run out and SIGKILL (9) follows, giving 128 + 9 = 137.
    // Without the wait for the report, SIGTERM could arrive before the program ignores it and the
    // status would be 143.
    EXPECT_TRUE(child.requestClose(100));
    EXPECT_EQ(child.exitCode(), 128 + SIGKILL);
}

TEST_F(ProcessTest, WaitGivesTheExitCode) {
    ::setenv("ZQ_STANDIN_SLEEP_MS", "0", 1);
    ::setenv("ZQ_STANDIN_EXIT_CODE", "7", 1);
    platform::ChildProcess child;
    ASSERT_TRUE(child.start(kStandin, {}, dir_.string(), nullptr));
    EXPECT_TRUE(child.wait(kEndTimeoutMs));
    EXPECT_EQ(child.exitCode(), 7);
    // The status has been collected by now, so a second wait has to answer from what the object
    // remembers, even with no time allowed.
    EXPECT_TRUE(child.wait(0));
    EXPECT_TRUE(child.requestClose(0));  // already ended: nothing is signalled
    EXPECT_EQ(child.exitCode(), 7);
}

TEST_F(ProcessTest, NamesThatAreNotPlainFileNamesAreRefused) {
    // Leads out of the installation folder and straight back to the real program, so the refusal
    // has to come from the form of the name, not from a missing file.
    const fs::path escape = fs::path("..") / fs::path(ZQ_STANDIN_FOLDER).filename() / kStandin;
    for (const std::string& name : {escape.string(), std::string("../standin_program"),
                                   std::string("./standin_program"), std::string(ZQ_STANDIN_FOLDER "/standin_program"),
                                   std::string(".."), std::string("."), std::string(""),
                                   std::string("..\\standin_program")}) {
        SCOPED_TRACE(name);
        platform::ChildProcess child;
        std::string error;
        EXPECT_FALSE(child.start(name, {}, dir_.string(), &error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(child.started());
    }
    EXPECT_FALSE(fs::exists(report_));
}

TEST_F(ProcessTest, ProgramsOutsideTheInstallationFolderAreNotStarted) {
    // An installation folder holding a link to the stand-in, a copy without
    // the execute right, and nothing else.
    const fs::path install = dir_ / "install";
    fs::create_directory(install);
    fs::create_symlink(fs::path(ZQ_STANDIN_FOLDER) / kStandin, install / "linked");
    fs::copy_file(fs::path(ZQ_STANDIN_FOLDER) / kStandin, install / "plainfile");
    // copy_file() carries the execute right over; taking it away leaves a regular file inside the
    // folder that fails on that right alone.
    fs::permissions(install / "plainfile", fs::perms::owner_read | fs::perms::owner_write);
    platform::setInstallationFolder(install.string());

    // "sh" stands in the search path but not in the installation folder.
    for (const char* name : {"linked", "plainfile", "sh", kStandin}) {
        // kStandin is in the list because it exists in the folder SetUp had set: after the change,
        // that earlier folder must no longer be searched.
        SCOPED_TRACE(name);
        platform::ChildProcess child;
        std::string error;
        EXPECT_FALSE(child.start(name, {}, dir_.string(), &error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(fs::exists(report_));
}

TEST_F(ProcessTest, RunningProgramIsFoundByNameUntilItEnds) {
    // A name of this test process alone, so that runs side by side do not meet.
    const std::string name = "zqsi" + std::to_string(::getpid());
    fs::copy_file(fs::path(ZQ_STANDIN_FOLDER) / kStandin, dir_ / name);
    platform::setInstallationFolder(dir_.string());
    EXPECT_FALSE(platform::isProgramRunning(name));

    platform::ChildProcess child;
    ASSERT_TRUE(child.start(name, {}, dir_.string(), nullptr));
    ASSERT_TRUE(reportWritten());
    EXPECT_TRUE(platform::isProgramRunning(name));
    EXPECT_TRUE(platform::isProgramRunning(name + ".EXE"));
    EXPECT_FALSE(platform::isProgramRunning(name + "x"));

    // A second start on the same object while the first runs is refused.
    std::string error;
    EXPECT_FALSE(child.start(name, {}, dir_.string(), &error));
    EXPECT_FALSE(error.empty());

    ASSERT_TRUE(child.requestClose(kEndTimeoutMs));
    // Looked up without polling: once requestClose() has returned true, the name must already be
    // gone.
    EXPECT_FALSE(platform::isProgramRunning(name));
}

TEST_F(ProcessTest, DestroyingTheObjectLeavesTheProgramRunningAndItIsReapedLater) {
    pid_t pid = -1;
    {
        platform::ChildProcess child;
        ASSERT_TRUE(child.start(kStandin, {}, dir_.string(), nullptr));
        pid = child.pid();
        ASSERT_TRUE(reportWritten());
    }
    // Signal 0 delivers nothing and just tells whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the program was ended with its object";
    // The test ends it itself; the platform layer must then collect it, so
    // that no zombie is left.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // A zombie keeps its /proc entry until it is collected, so the entry going away proves the
    // reaping and not just the death.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST(InstallationFolder, DefaultsToTheFolderOfThePlatformLibrary) {
    platform::setInstallationFolder("");
    const std::string folder = platform::installationFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(fs::exists(folder + "libzqplatform.so"));
}

}  // namespace
