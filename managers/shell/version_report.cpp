/*
 * Writes the manager's state into a dump sink and, alongside, puts the names of files to be
 * collected on the trace facility's list. WriteVersionReport drives both: it copies state and
 * configuration out of the method handling once, then prints headings, file contents and the
 * sections other parts supply. A missing source drops its section or leaves default values, and a
 * file that cannot be opened costs one message line, so the report goes on. The statistics file,
 * the sorted threshold list and the folder listing are produced before their names are listed.
 */
#include "managers/shell/version_report.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "interface/link/link_records.h"
#include "managers/shell/configuration_dump.h"
#include "managers/shell/controller_interface.h"
#include "managers/shell/manager_version.h"
#include "managers/shell/ocx_comms.h"
#include "managers/shell/rq_manager.h"
#include "managers/shell/storage_bridge.h"
#include "managers/shell/trace_facility.h"
#include "managers/shell/wc_trace.h"
#include "platform/paths.h"

namespace kvmgr {

namespace {

// One bit of the requested-devices word: 0x105 has it set and reports ENABLED, 0x005 does not.
constexpr uint32_t kAddingMachineTapeDevices = 0x100;

// Files added to the dump's list after the report; names without a folder
// stand in the trace folder.
constexpr std::string_view kTraceFolderFiles[] = {
    "storageTrace.txt", "Errlog1.txt", "Errlog2.txt", "TraceDetails.txt", "vorlask.log", "*.log"};
// A separate array because the old logs and the threshold lists are added between the two groups.
constexpr std::string_view kTraceFolderFiles2[] = {
    "ZqOcx.txt", "HSCD.txt", "*.etx", "MTRTrace.csv", "MTRTraceOld.csv", "Calibration*.txt", "doctrack.txt",
    "micr*.txt", "dbldoc*.bin", "realtime.txt", "SorterNVMTrace99.TXT"};
// Each entry begins with a separator because it is joined directly to the bare runtime root;
// without it the entry would run into the folder's name.
constexpr std::string_view kRuntimeOldFiles[] = {
    "\\Traces\\old\\*.etx", "\\Traces\\old\\MTRTrace.csv", "\\Traces\\old\\MTRTraceOld.csv",
    "\\Traces\\old\\Calibration*.txt", "\\Traces\\old\\Errlog1.txt", "\\Traces\\old\\Errlog2.txt"};
constexpr std::string_view kRuntimeTailFiles[] = {
    "\\BIN\\front_*.tbl", "\\BIN\\rear_*.tbl", "\\Config\\TraceTrigger.ini", "\\HVE\\cal.ini",
    "\\HVE\\cal_runtime.ini", "\\HVE\\front_cal_runtime.ini", "\\HVE\\rear_cal_runtime.ini", "\\HVE\\calerr.ini",
    "\\HVE\\QuindleCfg.ini", "\\LogFile\\*.*"};

// The runtime root without its closing separator, so that the Parts'
// "\Traces\..." suffixes join it with one separator.
std::string bare(std::string root) {
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    // A root of separators alone comes back empty.
    return root;
}

// The field is a fixed array that may be filled to its last byte without a terminating zero, so
// the scan stops at the field's size or at 255, whichever is smaller. A full 64-byte field gives
// 64 characters, a full 300-byte one gives 255.
std::string boundedText(const char* field, size_t size) {
    const size_t length = strnlen(field, std::min(size, kReportSetupPathChars));
    return std::string(field, length);
}

// Accepts a null facility, so callers add names without testing for one.
void addFile(TraceFacility* facility, std::string_view name, bool fullPath) {
    if (facility) facility->UpdateTraceIni(name, fullPath);
}

// Reads a folder completely and prints it before going down, so the lines of one folder stay
// together under their heading. A folder that cannot be read gives a heading with no entries.
void listFolder(std::ofstream& out, const std::filesystem::path& folder, bool recursive) {
    std::error_code error;
    std::vector<std::filesystem::directory_entry> entries;
    // The error_code forms do not throw: a failed open leaves the loop at once, and a failed step
    // ends it with the entries read so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(*it);
    // Directory iteration has no defined order; sorting by name makes two listings comparable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    out << "\r\n Directory of " << folder.string() << "\r\n\r\n";
    for (const auto& entry : entries) {
        std::error_code e;
        const bool isFolder = entry.is_directory(e);
        // The stamp is printed as seconds since the file clock's epoch, not as a calendar date; a
        // time that cannot be read prints as 0.
        const auto stamp = std::filesystem::last_write_time(entry.path(), e);
        const auto seconds =
            e ? 0 : std::chrono::duration_cast<std::chrono::seconds>(stamp.time_since_epoch()).count();
        // Two 64-bit numbers take at most 20 characters each, so with the blanks either form fits;
        // the name is written separately because its length has no such bound.
        char line[64];
        if (isFolder)
            std::snprintf(line, sizeof line, "%14lld    <DIR>          ", static_cast<long long>(seconds));
        else
            std::snprintf(line, sizeof line, "%14lld %18llu ", static_cast<long long>(seconds),
                          static_cast<unsigned long long>(entry.file_size(e)));
        out << line << entry.path().filename().string() << "\r\n";
    }
    if (!recursive) return;
    for (const auto& entry : entries) {
        std::error_code e;
        // is_directory follows links, so links are excluded explicitly: one that points to a
        // parent folder would otherwise make the recursion go round in circles.
        if (entry.is_directory(e) && !entry.is_symlink(e)) listFolder(out, entry.path(), true);
    }
}

}  // namespace

void WriteReportLine(TraceDumpSink& sink, std::string_view text) {
    sink.write(text);
    sink.write("\r\n");
}

void OpenFileForReading(TraceDumpSink& sink, const std::string& name) {
    std::ifstream in(platform::resolvePath(name), std::ios::binary);
    if (!in) {
        // snprintf cuts the message to 599 characters when the name is very long. The name is
        // shown as the caller gave it, not as resolved.
        char line[600];
        std::snprintf(line, sizeof line, "Can not open file for reading, file name: / %s /, GetLastError() :%d",
                      name.c_str(), errno);
        WriteReportLine(sink, line);
        return;
    }
    std::vector<char> bytes(kReportFileBytes);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer makes read() set the fail state, which is expected here;
    // gcount() gives the bytes really read, so a 120-byte file adds 120 bytes and none of the
    // buffer's zeros.
    sink.write(std::string_view(bytes.data(), static_cast<size_t>(in.gcount())));
}

void WriteVersionReport(TraceDumpSink& sink, const VersionReportSources& s) {
    const std::string runtime = bare(s.runtimeRoot);
    char line[600];
    // The controller hands its file names back through this callback, which refers to the sources
    // by reference and is therefore usable only while the report runs.
    if (s.controller)
        s.controller->WriteReportDeviceFiles(
            runtime, [&](const std::string& name, bool fullPath) { addFile(s.facility, name, fullPath); });
    if (s.dumpReaderHistory) s.dumpReaderHistory();
    // Written here so that the sorted list exists by the time its name is added further down.
    if (s.dumpAltThresholdList) s.dumpAltThresholdList(platform::resolvePath(runtime + "\\bin\\AltTDocs-sorted.txt"));
    sink.write(s.endorserBoard
                   ? "\r\n\r\n>>>>>>>>>>>>>>>>>> Quindle Manager with TEB Content <<<<<<<<<<<<\r\n"
                   : "\r\n\r\n>>>>>>>>>>>>>>>>>> Quindle Manager Content <<<<<<<<<<<<<<<<<<<<<\r\n");
    std::snprintf(line, sizeof line, "Version: %02d.%02d.%02d  Build %d\r\n", kVersionMajor, kVersionMinor,
                  kVersionPatch, kVersionBuild);
    sink.write(line);

    RQManager::Flags flags;
    int state = kAppUnknown;
    uint32_t devices = 0;
    std::vector<uint8_t> ready;
    // A snapshot taken under the manager lock: a ready-to-process may replace
    // the configuration while the report runs.
    auto settings = std::make_unique<ApplicationSettings>();
    // Without a method handling the configuration is dumped as all zero bytes. Clearing it this
    // way requires ApplicationSettings to stay a plain type: a member such as std::string would be
    // corrupted.
    std::memset(settings.get(), 0, sizeof *settings);
    if (s.rq) {
        flags = s.rq->flags();
        state = s.rq->appState();
        devices = s.rq->requestedDevices();
        ready = s.rq->readyRecord();
        *settings = s.rq->currentConfiguration();
    }
    // The state indexes an array of eight names, so -1 or 8 falls back to the first one, UNKNOWN.
    // The sign is tested before the cast, which would turn a negative value into a huge index.
    const bool known = state >= 0 && static_cast<size_t>(state) < std::size(kReportStateNames);
    std::snprintf(line, sizeof line, "Application state: %s\r\n",
                  std::string(known ? kReportStateNames[state] : kReportStateNames[0]).c_str());
    sink.write(line);
    std::snprintf(line, sizeof line, "Adding Machine Tape mode: %s\n",
                  (devices & kAddingMachineTapeDevices) ? "ENABLED" : "DISABLED");
    sink.write(line);
    std::snprintf(line, sizeof line, "Maximum Quindles supported: %d\r\n", s.controllers);
    sink.write(line);
    WriteReportLine(sink, flags.poweredUp ? "The Application has issued a Power Up method"
                                          : "The Application has NOT issued PowerUp method");
    WriteReportLine(sink, flags.ready ? "The Application has issued a ReadyToProcess method"
                                      : "The Application has NOT issued ReadyToProcess method");
    WriteReportLine(sink, flags.idle ? "The Application has issued a GoIdle method"
                                     : "The Application has NOT issued a GoIdle method");
    WriteReportLine(sink, flags.flowing ? "The Application has issued a StartFlow method"
                                        : "The Application has NOT issued StartFlow method");
    WriteReportLine(sink, flags.flowStopped ? "The Application has issued StopFlow method"
                                            : "The Application has NOT issued StopFlow method");

    // Prints the path before the content, so the reader sees which file was meant even when the
    // message of a failed open follows.
    auto fileSection = [&](const char* heading, const std::string& path) {
        sink.write(heading);
        WriteReportLine(sink, path);
        OpenFileForReading(sink, path);
    };
    fileSection("\r\n\r\n********************Latest Events file***********************\r\n",
                runtime + "\\LATESTEVENTS.INI");
    sink.write("\r\n\r\n********************Storage Registry Info***********************\r\n");
    storageSettingsDump(sink);
    fileSection("\r\n\r\n*********************Configuration file***********************\r\n",
                runtime + "\\HVE\\QuindleCfg.ini");
    fileSection("\r\n\r\n***************Manager Configuration file*********************\r\n",
                s.writeRoot + "\\Config\\QuindleManager.ini");
    // A record that is absent or too short skips the three set-up files and the image section as
    // well; a longer one is accepted and its leading bytes are used.
    if (ready.size() >= sizeof(zqlink::MethodReadyToProcess)) {
        zqlink::MethodReadyToProcess record;
        // Copied rather than cast, because the byte vector promises no alignment for the record
        // type.
        std::memcpy(&record, ready.data(), sizeof record);
        fileSection("\r\n\r\n*****************Reader Configuration file********************\r\n",
                    boundedText(record.rdrFontLoadPath, sizeof record.rdrFontLoadPath));
        fileSection("\r\n\r\n*****************Endorser Configuration file******************\r\n",
                    boundedText(record.endFontSetup, sizeof record.endFontSetup));
        fileSection("\r\n\r\n******************Image Configuration file*********************\r\n",
                    boundedText(record.imgCarSetupFilePath, sizeof record.imgCarSetupFilePath));
        if (s.dumpImageProcessing) sink.write(s.dumpImageProcessing());
    }
    if (s.controller) {
        sink.write(s.controller->dumpContent());
        // Depends on powerUpReceived, a different flag from the poweredUp that chose the Power Up
        // line above.
        if (flags.powerUpReceived) s.controller->WriteAppStatisticsReport(runtime + "\\Traces\\QuindleAppStats.txt");
    }
    // Listed even if the statistics were not written in this run.
    addFile(s.facility, runtime + "\\Traces\\QuindleAppStats.txt", true);
    if (s.link) s.link->dumpAppQueue(sink);
    sink.write("\r\n\r\n*********************Resulting Internal Configuration***********************\r\n");
    dumpConfiguration(sink, *settings, ready);
    if (s.storage) {
        sink.write(s.storage->dumpContent(false));
        s.storage->storageTraceDump();
    }

    for (std::string_view name : kTraceFolderFiles) addFile(s.facility, name, false);
    addFile(s.facility, runtime + "\\Traces\\old\\*.log", true);
    addFile(s.facility, runtime + "\\bin\\*.log", true);
    addFile(s.facility, s.writeRoot + "\\bin\\AltTDocs.txt", true);
    addFile(s.facility, runtime + "\\bin\\AltTDocs-sorted.txt", true);
    for (std::string_view name : kTraceFolderFiles2) addFile(s.facility, name, false);
    addFile(s.facility, s.writeRoot + "\\install.log", true);
    addFile(s.facility, runtime + "\\install.log", true);
    // The root has lost its closing separator, so "C:\Quindle" and "\Traces\old\*.etx" join to
    // "C:\Quindle\Traces\old\*.etx".
    for (std::string_view name : kRuntimeOldFiles) addFile(s.facility, runtime + std::string(name), true);
    addFile(s.facility, s.writeRoot + "\\BIN\\Device.ini", true);
    addFile(s.facility, s.writeRoot + "\\BIN\\DDoc.ini", true);
    for (std::string_view name : kRuntimeTailFiles) addFile(s.facility, runtime + std::string(name), true);

    // The folder listing is written by the manager itself: no command interpreter.
    {
        // Opening replaces the previous listing, and binary mode keeps the CR LF pairs as written.
        // The name is added below even if the open fails.
        std::ofstream listing(platform::resolvePath(runtime + "\\TRACES\\zdir.txt"), std::ios::binary);
        if (listing) {
            listFolder(listing, platform::resolvePath(s.writeRoot), true);
            listFolder(listing, platform::resolvePath(runtime), true);
            // The patch folder is listed one level deep, unlike the two roots.
            if (!s.patchFolder.empty()) listFolder(listing, platform::resolvePath(s.patchFolder), false);
        }
        addFile(s.facility, "zdir.txt", false);
    }
    for (const char* log : {"MgrError.log", "MgrError2.log"}) {
        // The error is collected so that copy_file does not throw: a log that does not exist is
        // passed over, and a copy from an earlier report then stays in place.
        std::error_code error;
        std::filesystem::copy_file(platform::resolvePath(runtime + "\\bin\\" + log),
                                   platform::resolvePath(runtime + "\\traces\\" + log),
                                   std::filesystem::copy_options::overwrite_existing, error);
    }
}

}  // namespace kvmgr
