// The trace dump on disk: the dump file's name and writing, and the rotation
// that keeps the trace folder from growing without end. Every function takes
// the trace folder from its caller: the folder rotated is always the one the
// dumps are written to.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "managers/shell/wc_trace.h"

namespace kvmgr {

// Under the runtime root.
inline constexpr std::string_view kTraceFolderName = "TRACES";
inline constexpr std::string_view kTraceDumpPrefix = "WManager";
inline constexpr std::string_view kTraceDumpExtension = ".TXT";
// Rotation moves the dumps into this folder under the trace folder.
inline constexpr std::string_view kTraceOldFolderName = "OLD";
// A folder listing counts "." and ".." as entries; rotation starts when the
// listing holds this many.
inline constexpr int kTraceRotateListingEntries = 60;

// "WManager" followed by month, day, hour, minute and second as
// "%02d%02d-%02d%02d-%02d": on 16 December at 01:05:33, WManager1216-0105-33.
std::string traceDumpBaseName(const std::tm& localTime);

// Writes one dump of trace into traceFolder / (baseName + ".TXT"), replacing
// a file of that name. False when the file cannot be created or written.
bool WriteTraceDumpFile(WCTrace& trace, const std::filesystem::path& traceFolder,
                        std::string_view baseName);

// Once the folder listing reaches kTraceRotateListingEntries: empties the
// "OLD" folder (creating it when needed) and moves every file of traceFolder
// into it, replacing files of the same name. Each step stops at its first
// failure; nothing is reported.
void RotateTraceFolder(const std::filesystem::path& traceFolder);

}  // namespace kvmgr
