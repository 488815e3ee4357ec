// The demo program's log: lines go to the interface library's log manager,
// which hands them to the log view; the demo never writes a log file.
#pragma once

// Formats printf-style into a 1024-character line (longer texts are cut) and
// logs it.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
