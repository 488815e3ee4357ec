/*
 * Runs a real monitor against a fresh folder per test and checks what it leaves there: the ini
 * text, the named events, the trace and the records kept in memory. A test starts the monitor,
 * calls its change methods, waits for the update event that the writer thread sets after a write,
 * and only then reads the file. Changes that belong together are made under the file mutex, so
 * that they land in one write. Further tests use a second process as a reader holding the mutex,
 * and an external program as the exception handler.
 */
#include "managers/shell/status_monitor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "platform/timing.h"

namespace kvmgr {
namespace {

namespace fs = std::filesystem;

// Bound of every wait for the writer; a healthy round takes milliseconds.
constexpr uint32_t kWriteWaitMs = 10000;
// How long a test watches for a write that must not happen.
constexpr uint32_t kQuietMs = 600;

// Supplies the monitor with threads and a shutdown event, and keeps a handle to each thread so
// that the fixture can wait for its end.
class TestThreads final : public ManagerThreads {
public:
    // Joins here too, so that no thread outlives the event it may be waiting on; a second call
    // finds an empty list and returns at once.
    ~TestThreads() override { shutdownAll(); }
    platform::Handle CreateThread(std::string name, std::function<uint32_t()> body,
                                  platform::ThreadPriority priority, uint32_t* threadId) override {
        // The body is moved away here, so it must not be used after this line.
        platform::Handle h = platform::createThread(std::move(name), std::move(body), priority, threadId);
        // A duplicate is kept because the original handle goes to the caller, who may close it
        // before shutdownAll() waits.
        started_.push_back(h.duplicate());
        return h;
    }
    const platform::Handle& ShutdownEvent() const override { return shutdown_; }
    void shutdownAll() {
        // The event has to be set before the waits: they have no time limit, and a thread that
        // waits for this event would never end without it.
        platform::setEvent(shutdown_);
        for (auto& h : started_) platform::waitOne(h, platform::kInfinite);
        started_.clear();
    }

private:
    // Nothing in this class resets the event, so threads created after shutdownAll() see it set
    // from the start.
    platform::Handle shutdown_ = platform::createEvent(true, false);
    std::vector<platform::Handle> started_;
};

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Polls for conditions that no event announces. The condition is tested before the deadline, so it
// is tested at least once and once more after the last sleep.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteWaitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The 29 keys of a sorter section in the order the writer must produce them. Tests compare the
// whole list, so a moved, missing or additional key fails them.
const std::vector<std::string> kSectionKeys = {
    "SorterId", "SerialNumber", "MBSerialNumber", "BasePlateNumber", "InkCartridgeSerialNumber",
    "InkCartridgeTypeID", "InkCartridgeType", "IP", "State", "WriteToErrorLog", "FlashMajorVersion",
    "FlashMinorVersion", "FlashPatchVersion", "FlashBuildNumber", "TrackControlwareMajorVersion",
    "TrackControlwareMinorVersion", "TrackControlwareBuildVersion", "TrackControlwareRevisionVersion",
    "Exception", "ExceptionTime", "Stat1", "Stat2", "Stat3", "Stat4", "Stat5", "Stat6", "Stat7", "Stat8",
    "Stat9"};

// Owns everything a monitor test needs. The constructor only prepares the folder; a test starts
// the monitor itself, so it can first place files or fork.
class StatusMonitorTest : public ::testing::Test {
protected:
    StatusMonitorTest() {
        // Process id and test name make the folder unique, so tests running in parallel processes
        // do not share a file.
        root_ = fs::temp_directory_path() /
                ("zq_monitor_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes what an earlier run with the same process id may have left, since init would
        // load its records.
        fs::remove_all(root_);
        runtime_ = root_ / "Quindle";
        fs::create_directories(runtime_);
        file_ = (runtime_ / "LatestEvents.ini").string();
        trace_.setStopped(false);
        platform::ini::clearCache();
    }
    ~StatusMonitorTest() override {
        // The order matters: the monitor stops first, then the remaining threads are joined, and
        // only then does the folder they write to disappear.
        monitor_.shutdown();
        threads_.shutdownAll();
        fs::remove_all(root_);
    }

    // Both switches are off by default, so a test sees the optional keys, events and program only
    // if it asks for them.
    StatusMonitorSettings settings(bool exceptionHandler = false, bool hexwicks = false) {
        StatusMonitorSettings s;
        s.runtimeRoot = runtime_.string() + "\\";
        s.trace = &trace_;
        s.threads = &threads_;
        s.enableExceptionHandler = exceptionHandler;
        s.enableHexwicks = hexwicks;
        s.exceptionHandlerProgram = "no_such_program";
        s.handlerCloseGraceMs = 2000;
        // A fixed clock makes the time text predictable. Years count from 1900 and months from 0,
        // so 124, 2 and 5 become "2024/03/05", and the full text ends in "07:08:09".
        s.localTime = [] {
            std::tm tm{};
            tm.tm_year = 124;
            tm.tm_mon = 2;
            tm.tm_mday = 5;
            tm.tm_hour = 7;
            tm.tm_min = 8;
            tm.tm_sec = 9;
            return tm;
        };
        return s;
    }

    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with empty
    // handles.
    void start(bool exceptionHandler = false, bool hexwicks = false, int scanners = 1) {
        std::string error;
        ASSERT_TRUE(monitor_.init(settings(exceptionHandler, hexwicks), scanners, &error)) << error;
        // The events can be opened only after init, because the monitor creates them; before that
        // openEvent() finds nothing under these names.
        openEvents();
    }
    void openEvents() {
        update_ = platform::openEvent(kUpdateMonitorEventName);
        detected_ = platform::openEvent(kExceptionDetectedEventName);
        kviDetected_ = platform::openEvent(kKviExceptionDetectedEventName);
        cleared_ = platform::openEvent(kExceptionClearedEventName);
        kviCleared_ = platform::openEvent(kKviExceptionClearedEventName);
        warning_ = platform::openEvent(kWarningDetectedEventName);
        ASSERT_TRUE(update_ && detected_ && kviDetected_ && cleared_ && kviCleared_ && warning_);
    }

    // Makes the changes of body while holding the file mutex as a reader
    // would, so that the writer takes them all in one round.
    void batch(const std::function<void()>& body) {
        // Opened by name, this is the same mutex the writer takes. It is created without
        // ownership, so the wait below is what acquires it.
        platform::Handle m = platform::createMutex(false, kUpdateMonitorMutexName);
        ASSERT_EQ(platform::waitOne(m, kWriteWaitMs), platform::kWaitObject0);
        // An ASSERT that fails inside body leaves only the lambda, so the mutex is still released.
        body();
        platform::releaseMutex(m);
    }

    // A successful wait consumes the event. Each call therefore stands for one new write, and a
    // test must call it once per round before it can check that nothing more is written.
    bool written(uint32_t timeoutMs = kWriteWaitMs) { return platform::waitOne(update_, timeoutMs) == platform::kWaitObject0; }
    // The writer sets the update event first and the decision events after.
    static bool fired(const platform::Handle& event) {
        return platform::waitOne(event, kWriteWaitMs) == platform::kWaitObject0;
    }
    // Looks without waiting, but still consumes an event that is set.
    static bool isSet(const platform::Handle& event) { return platform::waitOne(event, 0) == platform::kWaitObject0; }

    // The default text tells an absent key from one that is present but empty, which some tests
    // expect.
    std::string value(const std::string& section, const std::string& key) {
        return platform::ini::getString(section, key, "<missing>", file_);
    }
    std::vector<std::string> keys(const std::string& section) { return platform::ini::getKeyNames(section, file_); }
    std::string traceText() {
        StringTraceDumpSink sink;
        trace_.writeRecords(sink);
        return sink.text;
    }

    fs::path root_;
    fs::path runtime_;
    std::string file_;
    WCTrace trace_;
    TestThreads threads_;
    // Declared after trace_ and threads_, whose addresses it receives in the settings, so it is
    // destroyed before them.
    MonitorRegulator monitor_;
    // Filled by openEvents(); a later start() replaces them with handles to the events of the new
    // run.
    platform::Handle update_, detected_, kviDetected_, cleared_, kviCleared_, warning_;
};

// Covers the formatting of each kind of value as well as the key order, all from one write.
TEST_F(StatusMonitorTest, NewStateWritesTheSectionWithItsKeysInOrder) {
    start();
    EXPECT_EQ(value("GENERAL", "UpdateInterval"), "20000");
    EXPECT_EQ(value("GENERAL", "MaxNumberOfScanners"), "1");

    // Without the batch the writer could wake after the first change, and the single wait below
    // might then see a half-filled section.
    batch([&] {
        monitor_.changeSerialNumber(0, "SN123");
        monitor_.changeInkCartridge(0, 0xAB12, 5, 77);
        // The ninth value, 99, differs from the 77 given with the cartridge, so the check of Stat9
        // shows which of the two is written.
        const uint32_t stats[kStatisticsValues] = {1, 2, 3, 4, 5, 6, 7, 8, 99};
        monitor_.changeStatistics(0, stats);
        const uint8_t exception[kMonitorExceptionBytes] = {0x00, 0x01, 0x63, 0x00, 0x0e};
        monitor_.changeException(0, exception);
        monitor_.changeFlashVersion(0, 3, 2, 1, 40);
        monitor_.changeState(0, 4);
    });
    ASSERT_TRUE(written());

    EXPECT_EQ(keys("Quindle0"), kSectionKeys);
    EXPECT_EQ(value("Quindle0", "SorterId"), "0");
    EXPECT_EQ(value("Quindle0", "SerialNumber"), "SN123");
    // The serial number is written as eight upper-case hex digits with leading zeros, the type as
    // two digits, and the type name is derived from the type number.
    EXPECT_EQ(value("Quindle0", "InkCartridgeSerialNumber"), "0000AB12");
    EXPECT_EQ(value("Quindle0", "InkCartridgeTypeID"), "05");
    EXPECT_EQ(value("Quindle0", "InkCartridgeType"), "TM1_Standard");
    EXPECT_EQ(value("Quindle0", "State"), "4");
    EXPECT_EQ(value("Quindle0", "WriteToErrorLog"), "1");
    EXPECT_EQ(value("Quindle0", "FlashBuildNumber"), "40");
    // Five bytes become two-digit lower-case hex separated by spaces, so 0x0e appears as "0e".
    EXPECT_EQ(value("Quindle0", "Exception"), "00 01 63 00 0e");
    EXPECT_EQ(value("Quindle0", "ExceptionTime"), "2024/03/05 @ 07:08:09");
    EXPECT_EQ(value("Quindle0", "Stat8"), "8");
    EXPECT_EQ(value("Quindle0", "Stat9"), "77");  // the cartridge value, not the ninth statistic
    // Switches off: no global event for any record.
    EXPECT_FALSE(isSet(detected_));
    EXPECT_FALSE(isSet(warning_));
}

// Repeating a value must neither wake the writer nor touch the file. The first write is awaited so
// that its event is used up before the quiet period begins.
TEST_F(StatusMonitorTest, UnchangedStateWritesNothing) {
    start();
    monitor_.changeState(0, 4);
    ASSERT_TRUE(written());
    const auto before = fs::last_write_time(file_);

    monitor_.changeState(0, 4);
    monitor_.changeLastGoodCodeline(0, 1, 1, "12345");  // neither marks nor wakes
    monitor_.changeCodelineFlag(0, 0);                  // equal flag
    EXPECT_FALSE(written(kQuietMs));
    // The file time is a second proof, independent of the event: a write that failed to set the
    // event would still show here.
    EXPECT_EQ(fs::last_write_time(file_), before);
}

// The switch adds eight keys after the usual ones: three lines for pocket 1, three for pocket 2,
// then the two warning keys.
TEST_F(StatusMonitorTest, CodelinesAndWarningKeysOnlyWithTheExceptionHandlerSwitch) {
    start(/*exceptionHandler=*/true);
    batch([&] {
        monitor_.changeLastGoodCodeline(0, 1, 1, "12345  ");
        // The literal is split because a hex escape would otherwise take the B as a further digit.
        // Byte 0x1A must come out as "p".
        monitor_.changeLastGoodCodeline(0, 3, 2, "A\x1A" "B");
        // Three lines are kept per pocket, so line number 4 has no place and must leave no key.
        monitor_.changeLastGoodCodeline(0, 4, 1, "ignored");
        monitor_.changeWarningCode(0, 18);
        monitor_.changeCodelineFlag(0, 1);
    });
    ASSERT_TRUE(written());
    std::vector<std::string> expected = kSectionKeys;
    for (const char* key : {"LastGoodCodeline1-Pocket1", "LastGoodCodeline2-Pocket1", "LastGoodCodeline3-Pocket1",
                            "LastGoodCodeline1-Pocket2", "LastGoodCodeline2-Pocket2", "LastGoodCodeline3-Pocket2",
                            "WarningFlag", "WarningCode"})
        expected.push_back(key);
    EXPECT_EQ(keys("Quindle0"), expected);
    EXPECT_EQ(value("Quindle0", "LastGoodCodeline1-Pocket1"), "12345");
    EXPECT_EQ(value("Quindle0", "LastGoodCodeline3-Pocket2"), "ApB");
    // A line that was never set still gets its key, with an empty value.
    EXPECT_EQ(value("Quindle0", "LastGoodCodeline2-Pocket1"), "");
    EXPECT_EQ(value("Quindle0", "WarningCode"), "18");
    // Setting a warning code does not raise the flag; that takes changeProcessingWarningFlag().
    EXPECT_EQ(value("Quindle0", "WarningFlag"), "0");
    // The code-line flag is spent by the write.
    EXPECT_EQ(monitor_.records().at(0).second.codelineFlag, 0u);
}

TEST(CleanCodelineTest, KeepsAtMost96CharactersAndShowsReaderBytes) {
    // The cut to 96 characters comes before the trimming: 95 sevens, three spaces and a 9 are cut
    // to 95 sevens and one space, and trimming leaves the 95 sevens. A zero byte ends the text, so
    // five bytes with a zero in third place give "12". Bytes 0x91 and 0x9F become "a" and "o",
    // while 0xA0 and 0xFF become spaces.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"12345  ", "12345"},
        {"1\x1A" "2", "1p2"},
        {"\x91\x9F", "ao"},
        {"a\xA0\xFF" "b", "a  b"},
        {std::string(120, '7'), std::string(96, '7')},
        {std::string(95, '7').append("   9"), std::string(95, '7')},
        {std::string("12\0" "34", 5), "12"},
        {std::string(96, '\0'), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CleanCodeline(c.in), c.out) << c.in;
}

// Follows one exception through its life: fired, the next write delayed, cleared once, and then a
// warning on its own. The steps build on each other, because each consumes the events of the one
// before.
TEST_F(StatusMonitorTest, ExceptionEventsFollowTheirTimingRules) {
    start(/*exceptionHandler=*/true);
    const uint8_t exception[kMonitorExceptionBytes] = {0x00, 0x01, 0x63, 0x00, 0x0e};
    const uint8_t none[kMonitorExceptionBytes] = {};

    // Taken before the event can fire, so the time measured from here is never shorter than the
    // real distance, and the check below cannot fail by timing alone.
    const uint32_t beforeFire = platform::tickCount();
    batch([&] {
        // The record lock is held over all three changes in addition to the file mutex. It is
        // recursive, so the same thread may lock it again inside these calls.
        std::lock_guard<std::recursive_mutex> lock(MonitorLock());
        monitor_.changeException(0, exception);
        monitor_.changeProcessingWarningFlag(0, 1);  // outweighed by the exception
        monitor_.changeProcessingExceptionFlag(0, 1);
    });
    ASSERT_TRUE(written());
    ASSERT_TRUE(fired(detected_));
    EXPECT_TRUE(fired(kviDetected_));
    // The exception events have been seen by now. The warning flag was raised in the same round,
    // yet it must not fire its own event.
    EXPECT_FALSE(isSet(warning_));

    // The next write keeps its distance from the event; the one after that
    // does not wait again.
    monitor_.changeState(0, 5);
    ASSERT_TRUE(written());
    // Unsigned subtraction stays correct even if the tick counter wraps between the two readings.
    EXPECT_GE(platform::tickCount() - beforeFire, kExceptionFireDistanceMs);
    // Goes back to 4 because an equal state would cause no write. The trace must afterwards show
    // one delay for the two writes.
    monitor_.changeState(0, 4);
    ASSERT_TRUE(written());
    std::string text = traceText();
    EXPECT_EQ(countOf(text, "MonitorRegulator::WaitDataAvailThread - delaying "), 1) << text;
    EXPECT_EQ(countOf(text, "ms delay complete"), 1);
    EXPECT_EQ(countOf(text, "::WaitDataAvailThread - Fired Exception Detected Event(s)"), 1);

    // The code returning to zero with the clearing flag fires the cleared
    // events once; the next zero code does not.
    batch([&] {
        monitor_.changeClearingExceptionEventFlag(0, 1);
        monitor_.changeException(0, none);
    });
    ASSERT_TRUE(written());
    EXPECT_EQ(value("Quindle0", "ExceptionTime"), "");
    // No waiting is needed: the cleared events must already be set when the update event arrives.
    // These checks also consume them, so the later check sees only a new firing.
    EXPECT_TRUE(isSet(cleared_));
    EXPECT_TRUE(isSet(kviCleared_));
    batch([&] {
        // The flag is raised again but the code is already zero, so there is no change from an
        // exception to none and nothing may fire.
        monitor_.changeClearingExceptionEventFlag(0, 1);
        monitor_.changeException(0, none);
    });
    ASSERT_TRUE(written());
    EXPECT_FALSE(isSet(cleared_));
    EXPECT_EQ(countOf(traceText(), "::updateVarlen - Fired Exception Cleared Event"), 1);

    // A warning alone fires the warning event.
    monitor_.changeProcessingWarningFlag(0, 1);
    ASSERT_TRUE(written());
    EXPECT_TRUE(fired(warning_));
    EXPECT_FALSE(isSet(detected_));
    EXPECT_EQ(value("Quindle0", "WarningFlag"), "1");
}

// With both switches off the flags are still processed and reset, but no event reaches other
// processes.
TEST_F(StatusMonitorTest, ProcessingExceptionWithBothSwitchesOffFiresNothing) {
    start();
    batch([&] {
        monitor_.changeProcessingExceptionFlag(0, 1);
        monitor_.changeProcessingWarningFlag(0, 1);
    });
    ASSERT_TRUE(written());
    // A further round ends after every event of the first one was set.
    monitor_.changeState(0, 3);
    ASSERT_TRUE(written());
    EXPECT_FALSE(isSet(detected_));
    EXPECT_FALSE(isSet(kviDetected_));
    EXPECT_FALSE(isSet(warning_));
    // The flag is spent although nothing was fired, so it cannot fire late in a following round.
    EXPECT_EQ(monitor_.records().at(0).second.processingExceptionFlag, 0u);
}

// Init reads the records back from an existing file. The values are therefore written before
// start(), and only the section with a usable sorter number may come back.
TEST_F(StatusMonitorTest, SavedRecordsLoadExceptSorterId255) {
    auto put = [&](const char* section, const char* key, const char* v) {
        ASSERT_TRUE(platform::ini::writeString(section, key, v, file_));
    };
    // This number marks the section as not to be loaded, although its serial number is filled in.
    put("Quindle0", "SorterId", "255");
    put("Quindle0", "SerialNumber", "NOT-LOADED");
    put("Quindle1", "SorterId", "1");
    put("Quindle1", "SerialNumber", "SN-ONE");
    // Read as hex without a prefix, so the record must hold 0x00C0FFEE.
    put("Quindle1", "InkCartridgeSerialNumber", "00C0FFEE");
    put("Quindle1", "InkCartridgeTypeID", "01");
    put("Quindle1", "FlashMinorVersion", "7");
    put("Quindle1", "Stat3", "33");
    put("Quindle1", "Stat9", "9");
    put("Quindle1", "State", "5");  // state is not taken over

    start(false, false, /*scanners=*/3);
    const auto records = monitor_.records();
    ASSERT_EQ(records.size(), 1u);
    // The key of the record is the sorter number, not its position in the list.
    EXPECT_EQ(records[0].first, 1u);
    const KnownSorter& r = records[0].second;
    EXPECT_EQ(r.sorterId, 1u);
    EXPECT_STREQ(r.serialNumber, "SN-ONE");
    EXPECT_EQ(r.inkCartridgeSerialNumber, 0x00C0FFEEu);
    EXPECT_EQ(r.inkCartridgeTypeId, 1);
    EXPECT_EQ(r.flashVersion[1], 7);
    // Array positions count from 0, so Stat3 is statistics[2] and the minor flash version is
    // flashVersion[1].
    EXPECT_EQ(r.statistics[2], 33u);
    EXPECT_EQ(r.stat9, 9u);
    EXPECT_EQ(r.state, kLoadedSorterState);

    // No change method was called: loading alone causes this write, which replaces the saved state
    // 5 with "6".
    ASSERT_TRUE(written());
    EXPECT_EQ(value("Quindle1", "State"), "6");
    EXPECT_EQ(value("Quindle1", "InkCartridgeType"), "HJ_Starter");
    EXPECT_EQ(value("Quindle0", "SerialNumber"), "NOT-LOADED");  // untouched
    EXPECT_EQ(value("GENERAL", "MaxNumberOfScanners"), "3");
}

// A reader in another process holds the file mutex: the writer writes nothing
// and tries again, and writes once the reader lets go.
TEST_F(StatusMonitorTest, MutexHeldByAnotherProcessMakesTheWriterRetry) {
    // The first pipe tells the test that the child has the mutex, the second tells the child to
    // let go, so neither side depends on sleeping.
    int holding[2], release[2];
    ASSERT_EQ(::pipe(holding), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The fork comes before start(), because a child gets only the calling thread and would copy
    // the monitor without its writer.
    const pid_t child = ::fork();
    if (child == 0) {
        // Stays 1 unless the child got the mutex and both pipe messages went through, so the exit
        // code reports any failure. The child leaves with _exit, which skips the fixture's
        // destructor and so keeps the folder for the parent.
        int code = 1;
        {
            platform::Handle m = platform::createMutex(false, kUpdateMonitorMutexName);
            if (m && platform::waitOne(m, kWriteWaitMs) == platform::kWaitObject0) {
                char c = 'h';
                if (::write(holding[1], &c, 1) == 1 && ::read(release[0], &c, 1) == 1) code = 0;
                platform::releaseMutex(m);
            }
        }
        ::_exit(code);
    }
    char c = 0;
    // Blocks until the child owns the mutex; starting the monitor earlier would let the writer win
    // the race.
    ASSERT_EQ(::read(holding[0], &c, 1), 1);

    start();
    monitor_.changeState(0, 4);
    // 1200 ms leave room for about four retries of 250 ms, yet the busy line may appear in the
    // trace only once.
    EXPECT_FALSE(written(kQuietMs * 2));
    EXPECT_TRUE(keys("Quindle0").empty());
    // The record keeps its mark while the write is pending, which is how the change survives until
    // the mutex is free.
    EXPECT_TRUE(monitor_.records().at(0).second.changed);
    EXPECT_EQ(countOf(traceText(), "::WaitDataAvailThread - update mutex busy, retrying in 250 ms"), 1);

    ASSERT_EQ(::write(release[1], &c, 1), 1);
    EXPECT_TRUE(written());
    EXPECT_EQ(value("Quindle0", "State"), "4");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {holding[0], holding[1], release[0], release[1]}) ::close(fd);
}

// A reader that died holding the mutex leaves it abandoned; the writer takes
// it over and writes.
TEST_F(StatusMonitorTest, AbandonedMutexIsTakenOver) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The child ends right after taking the mutex, without releasing it. Its exit code tells
        // whether it really had it.
        platform::Handle m = platform::createMutex(false, kUpdateMonitorMutexName);
        ::_exit(m && platform::waitOne(m, kWriteWaitMs) == platform::kWaitObject0 ? 0 : 1);
    }
    int status = 0;
    // The child must be gone before the monitor starts, so that the writer meets an abandoned
    // mutex and not a busy one.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    start();
    monitor_.changeState(0, 4);
    EXPECT_TRUE(written());
}

// The interval can be changed by editing the file while the monitor runs, and the next write must
// keep that value.
TEST_F(StatusMonitorTest, OutsideChangeOfUpdateIntervalIsTakenUp) {
    start();
    EXPECT_EQ(monitor_.updateInterval(), kDefaultUpdateIntervalMs);
    ASSERT_TRUE(platform::ini::writeString("GENERAL", "UpdateInterval", "5000", file_));
    // Polled, because the test has no event that announces a newly read interval.
    EXPECT_TRUE(eventually([&] { return monitor_.updateInterval() == 5000; }));
    monitor_.changeState(0, 2);
    ASSERT_TRUE(written());
    EXPECT_EQ(value("GENERAL", "UpdateInterval"), "5000");
}

// Init needs the folder in order to watch it. A failed init must leave no thread state or named
// events behind, and the same object must be able to start later.
TEST_F(StatusMonitorTest, MissingRuntimeRootFailsInitAndLeavesNothingRunning) {
    fs::remove_all(runtime_);
    std::string error;
    EXPECT_FALSE(monitor_.init(settings(), 1, &error));
    EXPECT_EQ(error, "cannot set fileChangeNotification_");
    EXPECT_FALSE(monitor_.running());
    EXPECT_FALSE(platform::openEvent(kUpdateMonitorEventName));
    EXPECT_EQ(countOf(traceText(), "MonitorRegulator::FindFirstChangeNotification() failed, throwing - ERROR"), 1);
    // Once the folder is there the monitor starts.
    fs::create_directories(runtime_);
    EXPECT_TRUE(monitor_.init(settings(), 1, &error)) << error;
}

// Stopping ends the threads but keeps the records, including changes made while stopped.
TEST_F(StatusMonitorTest, RunsAgainAfterShutdownWithItsRecords) {
    start();
    // Sorter 2 gets a record although one scanner was given at init.
    monitor_.changeSerialNumber(2, "KEPT");
    ASSERT_TRUE(written());
    monitor_.shutdown();
    EXPECT_FALSE(monitor_.running());
    EXPECT_NE(countOf(traceText(), "MonitorRegulator::shutdown() finished"), 0);
    monitor_.changeState(2, 3);  // while stopped: kept, written at the next start
    start();
    ASSERT_TRUE(written());
    EXPECT_EQ(value("Quindle2", "SerialNumber"), "KEPT");
    EXPECT_EQ(value("Quindle2", "State"), "3");
}

// The refused call must report a reason and leave the first run as it was, which a further write
// proves.
TEST_F(StatusMonitorTest, SecondInitIsRefusedAndTheRunningMonitorKeepsWriting) {
    start();
    std::string error;
    EXPECT_FALSE(monitor_.init(settings(), 1, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(monitor_.running());
    monitor_.changeSerialNumber(4, "STILL");
    ASSERT_TRUE(written());
    EXPECT_EQ(value("Quindle4", "SerialNumber"), "STILL");
}

// These free functions work on the shared monitor of the library, not on monitor_. This test never
// starts it, so only the records are checked.
TEST_F(StatusMonitorTest, LockedEntryPointsReachTheLibraryMonitor) {
    MonitorRegulator* monitor = TheMonitorRegulator();
    ASSERT_NE(monitor, nullptr);
    MonitorChangeState(7, 4);
    const uint8_t exception[kMonitorExceptionBytes] = {1, 2, 3, 4, 5};
    MonitorChangeException(7, exception);
    MonitorChangeCodeline(7, 2, 1, "777");
    MonitorChangeCodelineFlag(7, 1);
    MonitorChangeProcessingExceptionFlag(7, 1);
    MonitorChangeClearingExceptionEventFlag(7, 1);
    MonitorChangeFlashVersion(7, 1, 2, 3, 4);
    MonitorChangeTrackControlwareVersion(7, 5, 6, 7, 8);
    KnownSorter r;
    for (const auto& [key, record] : monitor->records())
        if (key == 7) r = record;
    EXPECT_EQ(r.state, 4u);
    EXPECT_EQ(r.exceptionCode[4], 5);
    EXPECT_STREQ(r.lastGoodCodelines[1], "777");
    EXPECT_EQ(r.codelineFlag, 1u);
    EXPECT_EQ(r.processingExceptionFlag, 1u);
    EXPECT_EQ(r.clearingExceptionEventFlag, 1u);
    EXPECT_EQ(r.flashVersion[3], 4);
    EXPECT_EQ(r.controlwareVersion[0], 5);
}

// ---------------------------------------------------------------------------
// The exception-handler program (the stand-in program of sim/).

class ExceptionHandlerTest : public StatusMonitorTest {
protected:
    // The base constructor has already created root_, so the report path is valid. The variables
    // are set before any start because a program receives its environment when it is started.
    ExceptionHandlerTest() {
        platform::setInstallationFolder(ZQ_STANDIN_FOLDER);
        report_ = root_ / "report.txt";
        ::setenv("ZQ_STANDIN_REPORT", report_.c_str(), 1);
        ::unsetenv("ZQ_STANDIN_IGNORE_TERM");
        ::unsetenv("ZQ_STANDIN_SLEEP_MS");
    }
    // The program is stopped before the base destructor removes the folder its report lies in.
    ~ExceptionHandlerTest() override {
        monitor_.shutdown();
        platform::setInstallationFolder("");
        ::unsetenv("ZQ_STANDIN_REPORT");
        ::unsetenv("ZQ_STANDIN_IGNORE_TERM");
        ::unsetenv("QUINDLETRKBASE");
    }
    // The parameter decides whether init starts the program by itself; with false a test calls
    // StartExceptionHandler().
    StatusMonitorSettings standinSettings(bool hexwicks) {
        StatusMonitorSettings s = settings(false, hexwicks);
        s.exceptionHandlerProgram = "standin_program";
        return s;
    }
    // Signal 0 only asks whether the process exists. The check for a positive number is needed
    // because 0 and negative values address process groups. An ended child that nobody has waited
    // for still counts as existing, so a false result means it was collected as well.
    static bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

    fs::path report_;
};

// The program must run with the installation folder as its working directory, and must be gone
// once shutdown() returns.
TEST_F(ExceptionHandlerTest, StartedAtInitFromTheInstallationFolderAndClosedAtShutdown) {
    std::string error;
    ASSERT_TRUE(monitor_.init(standinSettings(/*hexwicks=*/true), 1, &error)) << error;
    ASSERT_TRUE(monitor_.handlerStarted());
    const int pid = monitor_.handlerProcessId();
    EXPECT_TRUE(alive(pid));
    // The program writes its report some time after the start call returns, so the test has to
    // wait for the file.
    ASSERT_TRUE(eventually([&] { return fs::exists(report_); }));
    std::ifstream in(report_);
    std::string line;
    std::getline(in, line);
    // The expected path is made canonical because a working directory is reported with symbolic
    // links resolved.
    EXPECT_EQ(line, "cwd=" + fs::canonical(ZQ_STANDIN_FOLDER).string());
    EXPECT_EQ(countOf(traceText(), "MonitorRegulator:: KVI Exception Handler Started"), 1);

    // Starting again while it runs starts nothing new.
    EXPECT_TRUE(monitor_.StartExceptionHandler());
    EXPECT_EQ(monitor_.handlerProcessId(), pid);

    monitor_.shutdown();
    EXPECT_FALSE(monitor_.handlerStarted());
    EXPECT_FALSE(alive(pid));
}

TEST_F(ExceptionHandlerTest, NotStartedAtInitWithoutTheStatisticsSwitch) {
    std::string error;
    ASSERT_TRUE(monitor_.init(standinSettings(/*hexwicks=*/false), 1, &error)) << error;
    EXPECT_FALSE(monitor_.handlerStarted());
}

// Closing is a request first. A program that ignores it is ended by force after
// handlerCloseGraceMs, here 2000 ms.
TEST_F(ExceptionHandlerTest, ProgramIgnoringTheCloseRequestIsEndedAfterTheGraceTime) {
    ::setenv("ZQ_STANDIN_IGNORE_TERM", "1", 1);
    std::string error;
    ASSERT_TRUE(monitor_.init(standinSettings(false), 1, &error)) << error;
    ASSERT_TRUE(monitor_.StartExceptionHandler());
    const int pid = monitor_.handlerProcessId();
    ASSERT_TRUE(eventually([&] { return fs::exists(report_); }));  // the handler is set up
    monitor_.CloseExceptionHandlerWindow();
    EXPECT_FALSE(monitor_.handlerStarted());
    EXPECT_FALSE(alive(pid));
    monitor_.TerminateExceptionHandler();  // nothing left to end
}

// The program is never taken from the folder an environment variable names.
TEST_F(ExceptionHandlerTest, QuindleTrkBaseIsNotWhereTheProgramComesFrom) {
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    // The copy carries the real program name in the folder the variable points to. Were that
    // folder used, the program would start and write its report.
    fs::copy_file(fs::path(ZQ_STANDIN_FOLDER) / "standin_program", bin / "KVExceptionHandler");
    ::setenv("QUINDLETRKBASE", root_.c_str(), 1);
    StatusMonitorSettings s = standinSettings(true);
    s.exceptionHandlerProgram = std::string(kExceptionHandlerProgram);
    std::string error;
    // A handler that cannot be started does not make init fail; it is only traced.
    ASSERT_TRUE(monitor_.init(s, 1, &error)) << error;
    EXPECT_FALSE(monitor_.handlerStarted());
    EXPECT_FALSE(fs::exists(report_));
    EXPECT_EQ(countOf(traceText(), "MonitorRegulator:: KVI Exception Handler Start-up Failed- "), 1);
}

}  // namespace
}  // namespace kvmgr
