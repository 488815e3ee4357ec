/*
 * Drives the facility as an outside program does: opens the two named events, sets one and waits
 * for the other, then reads the files left in a temporary trace folder. A small thread registry
 * stands in for the manager, a stepping clock gives each dump a predictable file name, and the
 * environment writer merely records its path. The tests cover the content of a dump, merged
 * requests, rotation, both ways of ending the dump thread, the thread and event log helpers, and
 * tracing during dumps.
 */
#include "managers/shell/trace_facility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "managers/shell/trace_catalogue.h"
#include "managers/shell/trace_dump_file.h"
#include "platform/event_log.h"
#include "platform/ini_file.h"

namespace kvmgr {
namespace {
namespace fs = std::filesystem;

// Bound of every wait for the dump thread; a healthy dump takes milliseconds.
constexpr uint32_t kDumpWaitMs = 30000;  // generous: CI machines are loaded

// A registry like the manager's: threads it started and one shutdown event.
class FacilityThreads final : public ManagerThreads {
public:
    ~FacilityThreads() override { shutdownAll(); }
    platform::Handle CreateThread(std::string name, std::function<uint32_t()> body,
                                  platform::ThreadPriority priority, uint32_t* threadId) override {
        // Mimics a failed start: an empty handle, with threadId left as it was.
        if (failStarts) return {};
        platform::Handle h = platform::createThread(std::move(name), std::move(body), priority, threadId);
        // The registry keeps its own duplicate, so it can still wait for a thread whose starter
        // has already dropped the handle.
        started_.push_back(h.duplicate());
        return h;
    }
    const platform::Handle& ShutdownEvent() const override { return shutdown_; }
    // Returns once all started threads have ended. Clearing the list lets the destructor call it
    // again without waiting for anything.
    void shutdownAll() {
        platform::setEvent(shutdown_);
        for (auto& h : started_) platform::waitOne(h, platform::kInfinite);
        started_.clear();
    }
    bool failStarts = false;

private:
    // Created as manual-reset, unlike the dump events: it stays set, so every thread waiting on it
    // sees the shutdown.
    platform::Handle shutdown_ = platform::createEvent(true, false);
    std::vector<platform::Handle> started_;
};

// A missing file reads as an empty string, so the expectation on its content fails instead of the
// read throwing.
std::string readTraceFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TraceFacilityTest : public ::testing::Test {
protected:
    TraceFacilityTest() {
        root_ = fs::temp_directory_path() /
                ("zq_facility_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        folder_ = root_ / "TRACES";
    }
    ~TraceFacilityTest() override {
        // The facility goes first: its stop() waits for the dump thread, after which no dump can
        // write into the folder that is removed below.
        facility_.reset();
        threads_.shutdownAll();
        fs::remove_all(root_);
    }

    // 16 December 01:05:33, one second later at every dump.
    void startFacility() {
        TraceFacility::Options options;
        options.traceFolder = folder_;
        // DumpTrace() asks for the time once per dump, so the dumps are named ...-33, ...-34 and
        // so on. The call comes on the dump thread, which is the only user of clockTicks_.
        options.localTime = [this] {
            std::tm tm{};
            tm.tm_mon = 11;
            tm.tm_mday = 16;
            tm.tm_hour = 1;
            tm.tm_min = 5;
            tm.tm_sec = 33 + clockTicks_++;
            return tm;
        };
        // Replaces the library lookup, so the tests need no library and can check the path that
        // was handed over.
        options.environmentWriter = [this](const std::string& path) { environmentPaths_.push_back(path); };
        facility_ = std::make_unique<TraceFacility>(trace_, threads_, options);
        ASSERT_TRUE(facility_->start());
        // Opened by name only after start(), which creates them.
        dump_ = platform::openEvent(kDumpTraceEventName);
        done_ = platform::openEvent(kDumpTraceDoneEventName);
        ASSERT_TRUE(dump_ && done_);
    }
    // The wait uses up the done signal, so each call pairs with one dump. A failed ASSERT leaves
    // only this helper, not the test that called it.
    void dumpAndWait() {
        platform::setEvent(dump_);
        ASSERT_EQ(platform::waitOne(done_, kDumpWaitMs), platform::kWaitObject0);
    }

    fs::path root_, folder_;
    int clockTicks_ = 0;
    std::vector<std::string> environmentPaths_;
    // trace_ and threads_ stand before facility_ because it borrows both: members are destroyed in
    // reverse order, so the facility goes before them.
    WCTrace trace_;
    FacilityThreads threads_;
    std::unique_ptr<TraceFacility> facility_;
    platform::Handle dump_, done_;
};

TEST_F(TraceFacilityTest, DumpEventWritesTheFileWithItsSectionsThenSetsDone) {
    trace_.LoadDumpCallback([](TraceDumpSink& s) { s.writePiece("first section"); });
    trace_.LoadDumpCallback([](TraceDumpSink& s) { s.writePiece("second section"); });
    startFacility();
    trace_.TraceEvent(218, 41);
    trace_.TraceText("last words", TraceCatalogue::kFreeTextId);
    dumpAndWait();

    const std::string text = readTraceFile(folder_ / "WManager1216-0105-33.TXT");
    // find() gives npos, the largest size_t, for a missing text. A missing middle piece therefore
    // fails the comparison with its successor, but a missing last one would pass as the greatest
    // position, hence the separate check of last.
    const size_t title = text.find("    TRACE CAPTURED AT WManager1216-0105-33\r\n");
    const size_t first = text.find("first section");
    const size_t second = text.find("second section");
    const size_t records = text.find("*********************REALTIME TRACE IN SECONDS");
    const size_t err = text.find("ERROR: err=41\r\n");
    const size_t last = text.find("last words\r\n");
    EXPECT_EQ(title, 0u);
    EXPECT_LT(title, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, records);
    EXPECT_LT(records, err);
    EXPECT_LT(err, last);
    ASSERT_NE(last, std::string::npos);

    const std::string ini = (folder_ / "TRACE.INI").string();
    // The entry is written with spaces around "="; the value is read back without them.
    EXPECT_EQ(platform::ini::getString("GENERAL", "Last Trace Process", "", ini), "WManager");
    EXPECT_EQ(platform::ini::getString("TRACK", "File1", "", ini),
              folder_.string() + "/WManager1216-0105-33.txt");
    ASSERT_EQ(environmentPaths_.size(), 1u);
    EXPECT_EQ(environmentPaths_[0], (folder_ / "TraceDetails.txt").string());
    EXPECT_EQ(facility_->dumpsWritten(), 1);
}

TEST_F(TraceFacilityTest, TwoSettingsDuringOneDumpGiveExactlyOneMoreDump) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Runs on the dump thread as a section of the dump and blocks it there, so that the test can
    // set the event while a dump is certainly in progress.
    trace_.LoadDumpCallback([&](TraceDumpSink&) {
        std::unique_lock<std::mutex> lock(m);
        if (entered) return;  // only the first dump is held
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    startFacility();
    platform::setEvent(dump_);
    {
        std::unique_lock<std::mutex> lock(m);
        // The first setting must have been consumed before the next two; otherwise all three could
        // merge into a single dump.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kDumpWaitMs), [&] { return entered; }));
    }
    // The dump thread is held and not waiting, so the event simply stays set; the second setting
    // finds it set and adds nothing.
    platform::setEvent(dump_);
    platform::setEvent(dump_);
    {
        std::lock_guard<std::mutex> lock(m);
        // Changed under the mutex, so the held callback cannot miss it between testing the flag
        // and going to sleep.
        release = true;
    }
    cv.notify_all();
    // The done event resets itself: both dumps may end before this thread
    // waits, leaving one signal for the two, so the dumps are counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDumpWaitMs);
    while (facility_->dumpsWritten() < 2 && std::chrono::steady_clock::now() < deadline)
        platform::waitOne(done_, 100);
    ASSERT_EQ(facility_->dumpsWritten(), 2);
    platform::waitOne(done_, 300);  // time for a third dump, which must not come
    EXPECT_EQ(facility_->dumpsWritten(), 2);
    // The second dump took the second clock reading, 33 + 1.
    EXPECT_TRUE(fs::exists(folder_ / "WManager1216-0105-34.TXT"));
}

// The listing counts "." and ".."; the dump's own "TRACE.INI" is in it.
TEST_F(TraceFacilityTest, DumpRotatesItsFolderAtSixtyListedEntries) {
    startFacility();
    // The "old" names cannot collide with the names of the dumps themselves.
    for (int i = 0; i < 56; ++i) std::ofstream(folder_ / ("old" + std::to_string(i) + ".TXT")) << "x";

    dumpAndWait();  // 56 + TRACE.INI + "." + ".." = 59: no rotation
    EXPECT_FALSE(fs::exists(folder_ / "OLD"));
    EXPECT_TRUE(fs::exists(folder_ / "WManager1216-0105-33.TXT"));

    dumpAndWait();  // 58 files + 2 = 60: every file goes to OLD first
    EXPECT_TRUE(fs::exists(folder_ / "OLD" / "old0.TXT"));
    EXPECT_TRUE(fs::exists(folder_ / "OLD" / "WManager1216-0105-33.TXT"));
    EXPECT_FALSE(fs::exists(folder_ / "old0.TXT"));
    EXPECT_TRUE(fs::exists(folder_ / "WManager1216-0105-34.TXT"));
    // The earlier "TRACE.INI" was moved to OLD with the other files; this one was written by the
    // history update that follows the rotation.
    EXPECT_TRUE(fs::exists(folder_ / "TRACE.INI"));
    // The 56 old files, the first dump and the moved "TRACE.INI".
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "OLD"), fs::directory_iterator()), 58);
}

TEST_F(TraceFacilityTest, DumpThreadEndsOnItsStopEventOrOnShutdown) {
    startFacility();
    facility_->stop();
    EXPECT_TRUE(trace_.stopped());
    const int before = trace_.recordCount();
    // Once the trace is stopped a new event is not recorded, so the count must stay the same.
    trace_.TraceEvent(218, 1);
    EXPECT_EQ(trace_.recordCount(), before);

    // A second facility, ended by the registry's shutdown instead.
    WCTrace other;
    TraceFacility::Options options;
    options.traceFolder = root_ / "OTHER";
    TraceFacility second(other, threads_, options);
    ASSERT_TRUE(second.start());
    threads_.shutdownAll();  // returns only once the dump thread has ended
    // The thread has already ended, so the wait inside returns at once; stopping after a shutdown
    // must work too.
    second.stop();
}

TEST_F(TraceFacilityTest, TrackedThreadsAndEventLogEntries) {
    TrackedThread t;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(CreateTrackedThread(threads_, &trace_, "worker", [&] { ran = true; return 0u; }, t));
    // A thread handle becomes signalled when its thread ends, so ran is final when it is read.
    EXPECT_EQ(platform::waitOne(t.handle, kDumpWaitMs), platform::kWaitObject0);
    EXPECT_TRUE(ran);
    threads_.failStarts = true;
    TrackedThread failed;
    EXPECT_FALSE(CreateTrackedThread(threads_, &trace_, "worker", [] { return 0u; }, failed));
    EXPECT_FALSE(failed.handle);

    StringTraceDumpSink sink;
    // Renders the records alone, without a dump file. The texts looked for below belong to the
    // trace numbers 224 and 208 that CreateTrackedThread uses.
    trace_.writeRecords(sink);
    EXPECT_NE(sink.text.find("INFOLINE: Thread id " + std::to_string(t.id) + " created."),
              std::string::npos);
    EXPECT_NE(sink.text.find("ERROR: Failed to create a new thread"), std::string::npos);

    std::vector<platform::EventLogEntry> entries;
    // The sink refers to the local entries, so the previous one must be put back before the test
    // ends.
    auto previous = platform::setEventLogSink([&](const platform::EventLogEntry& e) { entries.push_back(e); });
    EXPECT_TRUE(ReportEventLogError("Failed to Close all Threads.", 0));
    EXPECT_TRUE(ReportEventLogError("Storage failed", 5));
    platform::setEventLogSink(previous);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, "Quindle");
    EXPECT_EQ(entries[0].strings, std::vector<std::string>{"Failed to Close all Threads."});
    EXPECT_EQ(entries[1].strings, (std::vector<std::string>{"Quindle error: 5", "Storage failed"}));
}

// Eight threads trace without pause while dumps run; every dump is whole and
// every record line is one thread's own. Run under ThreadSanitizer as well.
TEST_F(TraceFacilityTest, TracingFromEightThreadsDuringDumps) {
    startFacility();
    constexpr int kThreads = 8;
    constexpr int kDumps = 5;
    std::atomic<bool> stop{false};
    std::atomic<int> tracing{0};
    std::vector<std::thread> tracers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        tracers.emplace_back([&, t] {
            const std::string text = "tracer " + std::to_string(t);
            for (uint32_t n = 0; !stop; ++n) {
                trace_.TraceEvent(218, n);
                trace_.TraceText(text.c_str(), TraceCatalogue::kFreeTextId);
                // Each tracer counts itself once, after its first two records, so that the dumps
                // do not begin before all eight have traced.
                if (n == 0) ++tracing;
                // Leave the dump thread a processor on a machine with few cores.
                if (n % 64 == 0) std::this_thread::yield();
            }
        });
    }
    // Every dump is taken while all tracers are at work.
    while (tracing < kThreads) std::this_thread::yield();
    // Should a dump fail to arrive, the ASSERT returns only from dumpAndWait(), so the tracers are
    // still stopped and joined; destroying a running std::thread would end the process.
    for (int d = 0; d < kDumps; ++d) dumpAndWait();
    stop = true;
    for (auto& t : tracers) t.join();

    EXPECT_EQ(facility_->dumpsWritten(), kDumps);
    for (int d = 0; d < kDumps; ++d) {
        const std::string text =
            readTraceFile(folder_ / ("WManager1216-0105-" + std::to_string(33 + d) + ".TXT"));
        EXPECT_NE(text.find("REALTIME TRACE IN SECONDS"), std::string::npos);
        size_t lines = 0;
        for (size_t p = text.find("tracer "); p != std::string::npos; p = text.find("tracer ", p + 1)) {
            // "tracer " has 7 characters, so the thread's digit follows at p + 7; one digit is
            // enough for the numbers 0 to 7. If the text ended right there, the index would equal
            // the size and give a zero character, which fails the check.
            const char c = text[p + 7];
            EXPECT_TRUE(c >= '0' && c < '0' + kThreads);
            ++lines;
        }
        // The loop checks nothing when no line is found, so a dump without tracer records has to
        // fail here.
        EXPECT_GT(lines, 0u);
    }
}

}  // namespace
}  // namespace kvmgr
