// Debug texts of the libraries: kept for test sinks and, when the environment
// variable ZQ_DEBUG_STDERR is set to a non-empty value other than "0", echoed
// to standard error.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

void debugOutput(std::string_view text);

// debugOutput of a printf-style text, formatted whole however long it is.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The formatting alone, for callers that hand the text to a sink of their own.
std::string formatDebugText(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs a sink that receives every later text; an empty function removes it.
// Returns the previous sink, which has finished its last call by then. The
// sink runs under a lock: it may write debug texts (those only echo), but must
// not install a sink.
using DebugSink = std::function<void(std::string_view)>;
DebugSink setDebugSink(DebugSink sink);

}  // namespace platform
