/*
 * Turns a scope's printf-style description into one entry line and one exit line, and passes both
 * to a single process-wide host. Each formatting constructor stores the description, writes the
 * entry and then sets entered_; the destructor replays the stored text. Lines are dropped while
 * the host pointer is null.
 */
#include "plugin/support/call_logger.h"

#include <atomic>
#include <cstdarg>

#include "plugin/support/kalvue_host_interface.h"
#include "platform/debug_output.h"

namespace {
// Written once before any logger runs; atomic because loggers run on the
// host's thread and on the interface library's event thread.
std::atomic<PluginToKalvueInterface*> host{nullptr};
}  // namespace

void setCallLoggerHost(PluginToKalvueInterface* newHost) { host.store(newHost); }
PluginToKalvueInterface* callLoggerHost() { return host.load(); }

std::string doublePercents(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

void CallLogger::Enter(const std::string& text) { Write("-> " + text); }
void CallLogger::Exit(const std::string& text) { Write("<- " + text); }

void CallLogger::Describe(const char* format, va_list args) {
    description_ = doublePercents(platform::formatDebugText(format, args));
}

PluginCallLogger::PluginCallLogger(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Describe(format, args);
    va_end(args);
    Enter(description_);
    entered_ = true;
}

// Writes nothing for a default-constructed logger, whose entered_ stayed false, nor after
// ~ApiCallLogger, which has already written the exit and reset the flag.
PluginCallLogger::~PluginCallLogger() {
    if (entered_) Exit(description_);
    entered_ = false;
}

void PluginCallLogger::Write(const std::string& text) {
    // The text goes as the format: its "%" are doubled already.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    if (PluginToKalvueInterface* h = host.load()) h->LogCallTrace(text.c_str());
#pragma GCC diagnostic pop
}

ApiCallLogger::ApiCallLogger(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Describe(format, args);
    va_end(args);
    Enter(description_);
    entered_ = true;
}

// Runs before ~PluginCallLogger; without the reset of entered_ the base destructor would write the
// same exit line again.
ApiCallLogger::~ApiCallLogger() {
    if (entered_) Exit(description_);
    entered_ = false;
}

void ApiCallLogger::Message(const std::string& text) { Write(text); }
