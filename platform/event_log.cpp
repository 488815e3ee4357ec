#include "platform/event_log.h"

#include <mutex>

#include <syslog.h>

namespace platform {

namespace {

constexpr std::string_view kStringSeparator = " | ";

std::mutex sinkLock;
EventLogSink currentSink;

// openlog keeps the ident pointer and is process-wide, so each entry opens,
// logs and closes under one lock and the ident outlives the call.
std::mutex syslogLock;

}  // namespace

bool reportEventLogError(std::string_view source, const std::vector<std::string>& strings) {
    if (source.empty()) return false;
    EventLogEntry entry{std::string(source), strings};
    std::string message;
    for (const std::string& text : strings) {
        if (!message.empty()) message += kStringSeparator;
        message += text;
    }
    {
        std::lock_guard lock(syslogLock);
        ::openlog(entry.source.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
        ::syslog(LOG_ERR, "%s", message.c_str());
        ::closelog();
    }
    EventLogSink sink;
    {
        std::lock_guard lock(sinkLock);
        sink = currentSink;
    }
    if (sink) sink(entry);
    return true;
}

bool reportEventLogError(std::string_view source, std::initializer_list<std::string_view> strings) {
    std::vector<std::string> texts;
    for (std::string_view text : strings) texts.emplace_back(text);
    return reportEventLogError(source, texts);
}

EventLogSink setEventLogSink(EventLogSink sink) {
    std::lock_guard lock(sinkLock);
    EventLogSink previous = std::move(currentSink);
    currentSink = std::move(sink);
    return previous;
}

}  // namespace platform
