// The endorser board's performance file: one comma-separated line per
// document the board disposes of, and one per board error, for service staff.
// Only the track-command thread opens, writes and closes it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kvmgr {

inline constexpr std::string_view kTebPerformanceFolder = "\\Stats\\";
inline constexpr std::string_view kTebPerformanceFileName = "TebPerformance.csv";
inline constexpr std::string_view kTebPerformancePrevFileName = "TebPerformancePrev.csv";
inline constexpr long kTebPerformanceSizeLimit = 256000;  // bytes, tested when a line finds the file closed
inline constexpr std::string_view kTebPerformanceHeading =
    "docId,  Disp_Req,  Disp_Rsp,  Entry_LE,  Entry_TE, Throat_LE, Throat_TE,       NOW,frPro,"
    "toTeb,brush,drum \r\n";
// Printed with the heading as its %s: the heading, then the units of each column.
inline constexpr const char* kTebPerformanceUnitsFormat =
    "%s     , per 100us, per 100us, per 100us, per 100us, per 100us, per 100us, per 100us,     "
    ",     ,     ,     \r\n";

class TebPerformanceFile {
public:
    TebPerformanceFile() = default;
    ~TebPerformanceFile() { CloseTebPerformanceFile(); }
    TebPerformanceFile(const TebPerformanceFile&) = delete;
    TebPerformanceFile& operator=(const TebPerformanceFile&) = delete;

    // The runtime root (write root + "\Quindle\"), Windows-style.
    void setRuntimeRoot(std::string root) { runtimeRoot_ = std::move(root); }

    void OpenTebPerformanceFile();
    void CloseTebPerformanceFile();
    void RotateTebPerformanceFile();
    // Appends text and CR LF; an empty text is written as one blank. A file
    // that cannot be opened drops the line.
    void WriteTebPerformanceLine(std::string_view text);

    bool isOpen() const { return file_ != nullptr; }
    std::string filePath() const;
    std::string previousFilePath() const;

private:
    std::string runtimeRoot_;
    std::FILE* file_ = nullptr;
    long sizeAtOpen_ = 0;  // before the start lines
};

}  // namespace kvmgr
