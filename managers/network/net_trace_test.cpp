/*
 * Tests the trace catalogue, the event log entries and the realtime trace file through their
 * visible results. The catalogue test dumps single records from a captured trace, the event log
 * test replaces the platform's sink for a moment, and the realtime test lets a real writer thread
 * fill a small file in a temporary folder.
 */
#include "managers/network/net_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "interface/common/thread_manager.h"
#include "managers/network/network_manager.h"
#include "managers/network/testing/trace_capture.h"
#include "managers/shell/manager_threads.h"
#include "managers/shell/realtime_trace.h"
#include "platform/event_log.h"

namespace kvomgr {
namespace {

// The body of one record as a dump prints it, without its time stamp.
std::string body(int id, uint32_t d1 = 0, const char* text = nullptr) {
    testing::TraceCapture capture;
    if (text)
        capture.trace().TraceText(text, id, d1);
    else
        capture.trace().TraceEvent(id, d1);
    const std::string line = capture.text();
    // The dump right-aligns or pads the time, so leading blanks are skipped before the blank that
    // ends the time field is looked for. The length drops the last two characters: for "  5 abc"
    // plus a two-character line end, size is 9 and after is 3, which leaves 3 characters, "abc".
    const size_t start = line.find_first_not_of(' ');
    const size_t after = line.find(' ', start);  // the time field ends with a blank
    return line.substr(after + 1, line.size() - after - 3);  // without the line end
}

TEST(NetTraceCatalogue, RecordsPrintTheirNetworkTexts) {
    // Id 300 lies beyond the last row, 282, and has to give the invalid-trace text instead of
    // reading past the table. Ids 142 and 219 have empty formats, so their expected output is the
    // attached text itself.
    const struct {
        int id;
        uint32_t data;
        const char* text;
        std::string expected;
    } table[] = {
        {142, 0, "abc", "abc"},
        {23, 0, nullptr, "SCANCTRL: TO RQ #0: M_POWERUP - STATE CHANGED to POWERINGUP"},
        {300, 0, nullptr, "ERROR: This is an invalid trace. traceId=300"},
        {161, 0, nullptr, "DeridezOdarudManager started successfully."},
        {219, 0, "The socket 5 was closed by the remote host", "The socket 5 was closed by the remote host"},
        {282, 0, nullptr, "This trace should never be displayed"},
    };
    for (const auto& row : table) EXPECT_EQ(body(row.id, row.data, row.text), row.expected) << row.id;
    // Every row is the network manager's, not the USB manager's.
    EXPECT_STREQ(NetTraceCatalogue::table().format(224), "C++ Exception caught on line %d in sockets. D1=%xx D2=%xx");
    EXPECT_EQ(NetTraceCatalogue::table().count, 283);
}

TEST(NetEventLog, ErrorsAndInformationUnderTheManagersSource) {
    std::vector<platform::EventLogEntry> entries;
    const platform::EventLogSink previous =
        platform::setEventLogSink([&](const platform::EventLogEntry& e) { entries.push_back(e); });
    reportEvent("text one", 0);
    reportEvent("text two", 6);
    reportInformation("text three");
    // The earlier sink goes back before the first assertion, because a failing ASSERT leaves the
    // test at once and would keep a sink that refers to a dead local vector.
    platform::setEventLogSink(previous);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].strings, std::vector<std::string>({"text one"}));
    EXPECT_EQ(entries[1].strings, std::vector<std::string>({"DeridezOdarud error: 6", "text two"}));
    EXPECT_EQ(entries[2].strings, std::vector<std::string>({"DeridezOdarud", "text three"}));
    EXPECT_FALSE(entries[1].information);
    EXPECT_TRUE(entries[2].information);
    for (const auto& e : entries) EXPECT_EQ(e.source, "DeridezOdarud");
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(NetRealtimeTrace, StartsWithTheManagerVersionAndRestartsHeaderFirst) {
    // The process id in the name keeps test runs that overlap out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("kvomgr_rt_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto file = folder / "realtime.txt";
    std::filesystem::remove(file);
    ThreadManager registry;
    kvmgr::ThreadManagerThreads<ThreadManager> threads(registry);
    testing::TraceCapture capture;
    {
        // The limit of 400 bytes is small enough for the twelve records below to pass it, which
        // forces the restart under test.
        kvmgr::RealtimeTraceWriter writer(file, 400, std::string(kRealtimeHeaderPrefix));
        ASSERT_TRUE(writer.start(threads, capture.trace()));
        writer.install(capture.trace(), true);
        for (int n = 0; n < 12; ++n) capture.trace().TraceEvent(161);
        // The writer thread works on its own; give it the time it needs.
        for (int look = 0; look < 500 && readFile(file).find("successfully.\n") == std::string::npos; ++look)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The shutdown is broadcast before the join, as the writer thread is registered with this
        // registry and is told to end through it.
        registry.BroadcastShutdown();
        writer.join();
    }
    registry.WaitAll();
    const std::string text = readFile(file);
    const std::string header = "\nManager version 9.3.3.1 - Current time is ";
    // rfind with position 0 can match only at the very start of the text, so this checks that the
    // file begins with the header.
    EXPECT_EQ(text.rfind(header, 0), 0u) << text;
    // Twelve lines of about 55 bytes pass 400 bytes: the file started again,
    // header first, and holds fewer lines than were traced.
    size_t lines = 0;
    for (size_t at = text.find("successfully."); at != std::string::npos; at = text.find("successfully.", at + 1))
        ++lines;
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, 12u);
    // The extra 100 bytes leave room for the file to end somewhat above its limit.
    EXPECT_LE(text.size(), 400u + 100u);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kvomgr
