// Error (and information) entries of the system event log, where the stack reports start-up
// failures, an unclean shutdown and image-storage failures under a source name
// ("Quindle", "DeridezOdarud"). Each entry goes to syslog with the source as
// its ident, and to the installed sink, through which tests read them.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct EventLogEntry {
    std::string source;
    std::vector<std::string> strings;  // the entry's insertion strings, in order
    bool information = false;          // an information entry, not an error
};

// Reports one error entry with its strings; syslog gets them joined by " | ".
// False when the source is empty.
bool reportEventLogError(std::string_view source, std::initializer_list<std::string_view> strings);
bool reportEventLogError(std::string_view source, const std::vector<std::string>& strings);

// The same as an information entry (syslog priority LOG_INFO).
bool reportEventLogInformation(std::string_view source, std::initializer_list<std::string_view> strings);

// Installs a sink that receives every later entry; an empty function removes
// it. Returns the previous sink.
using EventLogSink = std::function<void(const EventLogEntry&)>;
EventLogSink setEventLogSink(EventLogSink sink);

}  // namespace platform
