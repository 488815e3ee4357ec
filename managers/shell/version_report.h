// The manager's section of every trace dump (`VersionDumpCallback`): version
// and state, the manager's and the application's configuration files, the
// application link's rings, and the list of files a support engineer needs
// added to "TRACE.INI".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kvmgr {

class CDownstreamImager;
class ControllerInterface;
class COcxComms;
class RQManager;
class TraceDumpSink;
class TraceFacility;

// Longest part of a file copied into the report.
inline constexpr size_t kReportFileBytes = 50000;
// Longest set-up file path of M_READYTOPROCESS shown.
inline constexpr size_t kReportSetupPathChars = 255;

// The application states by the status word of the method handling.
inline constexpr std::string_view kReportStateNames[] = {"UNKNOWN", "DISCONNECTED", "CONNECTED",   "IDLE",
                                                         "READY",   "FLOWING",      "POWEREDDOWN", "POWERINGDOWN"};

struct VersionReportSources {
    std::string writeRoot;    // without a separator at its end
    std::string runtimeRoot;  // write root + "\Quindle\"
    std::string patchFolder;  // empty: none
    int controllers = 1;
    bool endorserBoard = false;            // the scanner has the endorser board
    const RQManager* rq = nullptr;         // borrowed; null: no method handling yet
    const COcxComms* link = nullptr;       // borrowed
    TraceFacility* facility = nullptr;     // borrowed; receives the file list
    CDownstreamImager* storage = nullptr;  // borrowed; its content section and trace dump
    std::function<void()> dumpReaderHistory;  // the readers' files; empty: none
    ControllerInterface* controller = nullptr;  // borrowed; null: no controller sections
    std::function<std::string()> dumpImageProcessing;  // the image threads' section; empty: none
    // Writes the alternate-threshold document list, when one exists, to the
    // Linux path given; empty: none.
    std::function<void(const std::string&)> dumpAltThresholdList;
};

// WriteReportLine: text followed by CR LF.
void WriteReportLine(TraceDumpSink& sink, std::string_view text);
// OpenFileForReading: the first kReportFileBytes bytes of the named file (a
// Windows-style path), or the line that says it cannot be opened.
void OpenFileForReading(TraceDumpSink& sink, const std::string& name);

void WriteVersionReport(TraceDumpSink& sink, const VersionReportSources& sources);

}  // namespace kvmgr
