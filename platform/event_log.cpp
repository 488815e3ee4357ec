#include "platform/event_log.h"

#include <mutex>

#include <syslog.h>

namespace platform {

namespace {

constexpr std::string_view kStringSeparator = " | ";

std::mutex eventSinkLock;
EventLogSink currentEventSink;

// openlog keeps the ident pointer and is process-wide, so each entry opens,
// logs and closes under one lock and the ident outlives the call.
std::mutex syslogLock;

bool report(std::string_view source, const std::vector<std::string>& strings, bool information) {
    if (source.empty()) return false;
    EventLogEntry entry{std::string(source), strings, information};
    std::string message;
    for (const std::string& text : strings) {
        if (!message.empty()) message += kStringSeparator;
        message += text;
    }
    {
        std::lock_guard lock(syslogLock);
        ::openlog(entry.source.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
        ::syslog(information ? LOG_INFO : LOG_ERR, "%s", message.c_str());
        ::closelog();
    }
    EventLogSink sink;
    {
        std::lock_guard lock(eventSinkLock);
        sink = currentEventSink;
    }
    if (sink) sink(entry);
    return true;
}

}  // namespace

bool reportEventLogError(std::string_view source, const std::vector<std::string>& strings) {
    return report(source, strings, false);
}

bool reportEventLogError(std::string_view source, std::initializer_list<std::string_view> strings) {
    return report(source, std::vector<std::string>(strings.begin(), strings.end()), false);
}

bool reportEventLogInformation(std::string_view source, std::initializer_list<std::string_view> strings) {
    return report(source, std::vector<std::string>(strings.begin(), strings.end()), true);
}

EventLogSink setEventLogSink(EventLogSink sink) {
    std::lock_guard lock(eventSinkLock);
    EventLogSink previous = std::move(currentEventSink);
    currentEventSink = std::move(sink);
    return previous;
}

}  // namespace platform
