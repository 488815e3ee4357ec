/*
 * Names and writes trace dump files and moves the contents of a full trace folder into a
 * subfolder. Writing passes the trace's output through a sink that remembers a failed write, so
 * success is known only after the file is closed. File system errors come back as codes or results
 * and do not throw; rotation stops quietly at the point where it cannot go on.
 */
#include "managers/shell/trace_dump_file.h"

#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace kvmgr {
namespace fs = std::filesystem;

namespace {

// "." and "..", which a directory iterator leaves out.
constexpr int kDotEntries = 2;
// "WManager" plus "MMDD-HHMM-SS" and the terminator.
constexpr std::size_t kBaseNameChars = 32;

struct DumpFileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

class FileTraceDumpSink final : public TraceDumpSink {
public:
    explicit FileTraceDumpSink(std::FILE* file) : file_(file) {}
    void write(std::string_view bytes) override {
        // A short write is remembered for good, so a later write that succeeds cannot hide it.
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            failed_ = true;
    }
    bool failed() const { return failed_; }

private:
    std::FILE* file_;
    bool failed_ = false;
};

// Names of the entries of folder that are not folders; false when it cannot
// be listed.
bool listFiles(const fs::path& folder, std::vector<fs::path>& files, int* entries = nullptr) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    int count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        ++count;
        std::error_code typeEc;
        // An entry whose type cannot be read counts as a file.
        if (!it->is_directory(typeEc)) files.push_back(it->path().filename());
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it runs.
    if (ec) return false;
    // Folders count here although they are not listed: three files and one folder give 6.
    if (entries != nullptr) *entries = count + kDotEntries;
    return true;
}

}  // namespace

std::string traceDumpBaseName(const std::tm& localTime) {
    char name[kBaseNameChars];
    // tm_mon starts at 0, hence the + 1. 5 March, 14:07:09 gives the prefix followed by
    // 0305-1407-09.
    std::snprintf(name, sizeof name, "%.*s%02d%02d-%02d%02d-%02d",
                  static_cast<int>(kTraceDumpPrefix.size()), kTraceDumpPrefix.data(),
                  localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour, localTime.tm_min,
                  localTime.tm_sec);
    return name;
}

bool WriteTraceDumpFile(WCTrace& trace, const fs::path& traceFolder, std::string_view baseName) {
    std::string fileName(baseName);
    fileName.append(kTraceDumpExtension);
    std::unique_ptr<std::FILE, DumpFileCloser> file(
        std::fopen((traceFolder / fileName).c_str(), "wb"));
    if (!file) return false;
    FileTraceDumpSink sink(file.get());
    trace.writeDump(sink, baseName);
    // Closes by hand because fclose flushes the buffer and can fail there. After a failed write
    // the release is skipped and the unique_ptr closes the file.
    return !sink.failed() && std::fclose(file.release()) == 0;
}

void RotateTraceFolder(const fs::path& traceFolder) {
    std::vector<fs::path> files;
    int entries = 0;
    if (!listFiles(traceFolder, files, &entries) || entries < kTraceRotateListingEntries) return;

    const fs::path old = traceFolder / kTraceOldFolderName;
    std::vector<fs::path> oldFiles;
    // Also false when the subfolder does not exist yet, which leads to its creation below.
    bool emptied = listFiles(old, oldFiles);
    for (const auto& name : oldFiles) {
        std::error_code ec;
        if (!fs::remove(old / name, ec) || ec) {
            emptied = false;
            break;
        }
    }
    if (!emptied) {
        std::error_code ec;
        fs::create_directory(old, ec);
    }

    for (const auto& name : files) {
        std::error_code ec;
        fs::rename(traceFolder / name, old / name, ec);
        // The first failed move ends the rotation; the remaining files stay where they are.
        if (ec) break;
    }
}

}  // namespace kvmgr
