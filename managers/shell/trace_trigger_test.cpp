#include "managers/shell/trace_trigger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "managers/shell/trace_facility.h"
#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"
#include "platform/process.h"

#ifndef ZQ_STANDIN_FOLDER
#error "ZQ_STANDIN_FOLDER must name the stand-in program's folder"
#endif

namespace kvmgr {
namespace {
namespace fs = std::filesystem;

// A registry for the facility's dump thread.
class TriggerTestThreads final : public ManagerThreads {
public:
    ~TriggerTestThreads() override {
        platform::setEvent(shutdown_);
        for (auto& h : started_) platform::waitOne(h, platform::kInfinite);
    }
    platform::Handle CreateThread(std::string name, std::function<uint32_t()> body, platform::ThreadPriority priority,
                                  uint32_t* threadId) override {
        platform::Handle h = platform::createThread(std::move(name), std::move(body), priority, threadId);
        started_.push_back(h.duplicate());
        return h;
    }
    const platform::Handle& ShutdownEvent() const override { return shutdown_; }

private:
    platform::Handle shutdown_ = platform::createEvent(true, false);
    std::vector<platform::Handle> started_;
};

// The trigger over a runtime root of its own, with the stand-in program
// installed as the trace-dump tool.
class TraceTriggerTest : public ::testing::Test {
protected:
    TraceTriggerTest() {
        root_ = fs::temp_directory_path() / ("zq_trigger_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "Quindle" / "Config");
        fs::create_directories(root_ / "install");
        fs::copy_file(fs::path(ZQ_STANDIN_FOLDER) / "standin_program", root_ / "install" / "Fenwarp");
        platform::setInstallationFolder((root_ / "install").string() + "/");
        ::setenv("ZQ_STANDIN_REPORT", report().c_str(), 1);
        ::setenv("ZQ_STANDIN_SLEEP_MS", "0", 1);
        trigger_ = std::make_unique<TraceTrigger>(
            TraceTriggerOptions{.runtimeRoot = (root_ / "Quindle").string() + "/", .trace = &trace_});
    }
    ~TraceTriggerTest() override {
        ::unsetenv("ZQ_STANDIN_REPORT");
        ::unsetenv("ZQ_STANDIN_SLEEP_MS");
        ::unsetenv("ZQ_STANDIN_DUMP_TRACE");
        platform::setInstallationFolder("");
        facility_.reset();
        platform::ini::clearCache();
        fs::remove_all(root_);
    }

    fs::path report() const { return root_ / "tool-report.txt"; }
    std::string triggerFile() const { return (root_ / "Quindle" / "Config" / "TraceTrigger.ini").string(); }
    void writeTriggers(const std::string& entries) {
        std::ofstream(triggerFile()) << "[TRACE]\r\n" << entries;
        platform::ini::clearCache();
    }
    int32_t count(const std::string& key) {
        platform::ini::clearCache();
        return platform::ini::getInt("TRACE", key, -99, triggerFile());
    }
    // Whether the tool ran since the last look, and with which arguments.
    std::vector<std::string> takeToolRun() {
        std::vector<std::string> lines;
        std::ifstream in(report());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("arg=", 0) == 0) lines.push_back(line.substr(4));
        fs::remove(report());
        return lines;
    }
    std::size_t dumpFiles() const {
        std::size_t n = 0;
        if (!fs::exists(root_ / "TRACES")) return 0;
        for (const auto& e : fs::directory_iterator(root_ / "TRACES"))
            n += e.path().filename().string().rfind("WManager", 0) == 0 ? 1 : 0;
        return n;
    }

    fs::path root_;
    WCTrace trace_;
    TriggerTestThreads threads_;
    std::unique_ptr<TraceFacility> facility_;
    std::unique_ptr<TraceTrigger> trigger_;
};

TEST_F(TraceTriggerTest, CodeTextsRepeatTheLowByteOfTheFiveRepeatedCodesAndWildcardFromTheEnd) {
    struct Case {
        uint32_t code;
        int wildcards;
        const char* text;
    };
    for (const Case& c : {Case{0x0163000E, 0, "00 01 63 00 0e"}, Case{0x03030303, 0, "03 03 03 03 03"},
                          Case{0x0303030A, 0, "00 03 03 03 0a"}, Case{0x05050505, 0, "05 05 05 05 05"},
                          Case{0x0163000E, 2, "00 01 63 xx xx"}, Case{0x0163000E, 4, "00 xx xx xx xx"}})
        EXPECT_EQ(TraceTrigger::codeText(c.code, c.wildcards), c.text) << std::hex << c.code;
}

TEST_F(TraceTriggerTest, EachMatchRunsTheToolForADumpUntilItsCountIsSpent) {
    TraceFacility::Options options;
    options.traceFolder = root_ / "TRACES";
    int second = 0;
    options.localTime = [&second] {
        std::tm tm{};
        tm.tm_mday = 1;
        tm.tm_sec = second++;
        return tm;
    };
    options.environmentWriter = [](const std::string&) {};
    facility_ = std::make_unique<TraceFacility>(trace_, threads_, options);
    ASSERT_TRUE(facility_->start());
    ::setenv("ZQ_STANDIN_DUMP_TRACE", "1", 1);
    writeTriggers("00 01 63 00 0e=2\r\n");

    trigger_->CheckTraceTrigger(0x0163000E);
    EXPECT_EQ(takeToolRun(), (std::vector<std::string>{"WT", "-Y"}));
    EXPECT_EQ(dumpFiles(), 1u);
    EXPECT_EQ(count("00 01 63 00 0e"), 1);
    trigger_->CheckTraceTrigger(0x0163000E);
    EXPECT_EQ(takeToolRun().size(), 2u);
    EXPECT_EQ(dumpFiles(), 2u);
    EXPECT_EQ(count("00 01 63 00 0e"), 0);
    trigger_->CheckTraceTrigger(0x0163000E);
    EXPECT_TRUE(takeToolRun().empty());
    EXPECT_EQ(dumpFiles(), 2u);
}

TEST_F(TraceTriggerTest, AWildcardEntryMatchesOneCodeOfItsRangeAndOnlyPositiveCountsTrigger) {
    writeTriggers("00 01 63 xx xx=1\r\n00 01 64 00 01=0\r\n00 01 64 00 02=-3\r\n");
    trigger_->CheckTraceTrigger(0x01620000);  // outside the range
    EXPECT_TRUE(takeToolRun().empty());
    trigger_->CheckTraceTrigger(0x0164FFFF);
    EXPECT_TRUE(takeToolRun().empty());
    EXPECT_FALSE(trigger_->MatchTraceTrigger("00 01 64 00 01"));
    EXPECT_FALSE(trigger_->MatchTraceTrigger("00 01 64 00 02"));

    trigger_->CheckTraceTrigger(0x0163ABCD);
    EXPECT_EQ(takeToolRun().size(), 2u);
    EXPECT_EQ(count("00 01 63 xx xx"), 0);
    trigger_->CheckTraceTrigger(0x01630000);
    EXPECT_TRUE(takeToolRun().empty());
}

TEST_F(TraceTriggerTest, AToolThatCannotStartStillSpendsTheCountAndAMissingFileMatchesNothing) {
    trigger_->CheckTraceTrigger(0x0163000E);  // no file at all
    fs::remove(root_ / "install" / "Fenwarp");
    writeTriggers("00 01 63 00 0e=1\r\n");
    EXPECT_TRUE(trigger_->MatchTraceTrigger("00 01 63 00 0e"));
    EXPECT_EQ(count("00 01 63 00 0e"), 0);
    EXPECT_TRUE(takeToolRun().empty());
}

}  // namespace
}  // namespace kvmgr
