/*
 * Appends text lines to a CSV file under the runtime root and moves it aside once it has grown too
 * large. A write opens the file when needed and leaves it open; the size is measured at opening,
 * so a file that stays open is not rotated. Open and close do nothing when there is nothing to do.
 */
#include "managers/controller/commands/teb_performance_file.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths.h"

namespace kvmgr {
namespace {

// The folder constant brings its own leading backslash, so separators at the end of the root go
// first: "C:\Quindle\" gives "C:\Quindle\Stats\".
std::string folderOf(const std::string& runtimeRoot) {
    std::string folder = runtimeRoot;
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    folder += kTebPerformanceFolder;
    return folder;
}

}  // namespace

std::string TebPerformanceFile::filePath() const {
    return platform::resolvePath(folderOf(runtimeRoot_) + std::string(kTebPerformanceFileName));
}

std::string TebPerformanceFile::previousFilePath() const {
    return platform::resolvePath(folderOf(runtimeRoot_) +
                                 std::string(kTebPerformancePrevFileName));
}

void TebPerformanceFile::OpenTebPerformanceFile() {
    if (file_ != nullptr) return;
    platform::createFolderPath(folderOf(runtimeRoot_));
    const std::string path = filePath();
    std::error_code error;
    // Must come before fopen, because mode "ab" creates a missing file.
    const bool existed = std::filesystem::exists(path, error);
    file_ = std::fopen(path.c_str(), "ab");
    if (file_ == nullptr) return;
    std::fseek(file_, 0, SEEK_END);
    sizeAtOpen_ = std::ftell(file_);
    if (existed) {
        std::fputs("\r\n", file_);
    } else {
        // The %s needs a terminated string, which a string_view does not promise.
        const std::string heading(kTebPerformanceHeading);
        std::fprintf(file_, kTebPerformanceUnitsFormat, heading.c_str());
    }
    std::fflush(file_);
}

void TebPerformanceFile::CloseTebPerformanceFile() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
}

void TebPerformanceFile::RotateTebPerformanceFile() {
    // std::rename replaces an earlier previous file; a failure leaves the file
    // where it is, to be appended to again.
    std::rename(filePath().c_str(), previousFilePath().c_str());
}

void TebPerformanceFile::WriteTebPerformanceLine(std::string_view text) {
    if (file_ == nullptr) {
        OpenTebPerformanceFile();
        // Exactly 256000 bytes still passes; 256001 rotates. The file is closed before the rename,
        // and the second open starts a new file with the heading, or appends to the old one if the
        // rename failed.
        if (file_ != nullptr && sizeAtOpen_ > kTebPerformanceSizeLimit) {
            CloseTebPerformanceFile();
            RotateTebPerformanceFile();
            OpenTebPerformanceFile();
        }
    }
    if (file_ == nullptr) return;
    std::string line = text.empty() ? std::string(" ") : std::string(text);
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

}  // namespace kvmgr
