// The files a trace dump lists for the tool that collects it, as the network
// manager's content dump and the scanner's trace-dump event ask for them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "interface/common/thread_manager.h"
#include "managers/network/testing/trace_capture.h"
#include "managers/shell/manager_threads.h"
#include "managers/shell/trace_facility.h"
#include "platform/ini_file.h"

namespace kvomgr {
namespace {

namespace fs = std::filesystem;

TEST(DumpFiles, ADumpListsTheMatchingFilesOnceOrEveryTime) {
    const fs::path folder = fs::temp_directory_path() / ("kvomgr_dumpfiles_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "Traces");
    fs::create_directories(folder / "scanner");
    for (const char* name : {"rq1.log", "rq2.log", "other.txt"}) std::ofstream(folder / "scanner" / name) << name;
    std::ofstream(folder / "Traces" / "kept.dat") << "kept";

    testing::TraceCapture trace;
    ThreadManager registry;
    kvmgr::ThreadManagerThreads<ThreadManager> threads(registry);
    kvmgr::TraceFacility::Options options;
    options.traceFolder = folder / "Traces";
    options.environmentWriter = [](const std::string&) {};
    kvmgr::TraceFacility facility(trace.trace(), threads, options);
    ASSERT_TRUE(facility.start());
    facility.addFilesToDump((folder / "scanner" / "rq*.log").string(), true, false);
    facility.addFilesToDump("kept.dat", false, true);

    const std::string ini = (folder / "Traces" / "TRACE.INI").string();
    auto listed = [&](const std::string& key) {
        platform::ini::clearCache();
        return platform::ini::getString("TRACK", key, "", ini);
    };
    facility.DumpTrace();
    EXPECT_EQ(listed("File2"), (folder / "scanner" / "rq1.log").string());
    EXPECT_EQ(listed("File3"), (folder / "scanner" / "rq2.log").string());
    EXPECT_EQ(listed("File4"), (folder / "Traces" / "kept.dat").string());
    EXPECT_EQ(listed("File5"), "");

    facility.DumpTrace();  // the one-shot request is gone, the kept one stays
    EXPECT_EQ(listed("File2"), (folder / "Traces" / "kept.dat").string());
    EXPECT_EQ(listed("File3"), "");
    facility.stop();
    registry.BroadcastShutdown();
    registry.WaitAll();
    fs::remove_all(folder);
}

}  // namespace
}  // namespace kvomgr
