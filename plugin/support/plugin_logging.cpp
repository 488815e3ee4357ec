/*
 * Formats each log text completely on this side, then hands the finished text to the host's
 * matching slot. One macro generates all four operations, which differ just in the call given as
 * body. Without a host they return before reading their arguments.
 */
#include "plugin/support/plugin_logging.h"

#include <cstdarg>
#include <string>

#include "platform/debug_output.h"
#include "plugin/support/call_logger.h"
#include "plugin/support/kalvue_host_interface.h"

// The formatted text is passed to the host as "%s", except for the
// information slot, which the host treats as a format (hence the doubling).
#define ZQ_HOST_LOGGING_FORWARD(operation, body)                                    \
    void HostLogging::operation(const char* format, ...) {                         \
        if (!host_) return;                                                          \
        va_list args;                                                                \
        va_start(args, format);                                                      \
        const std::string text = platform::formatDebugText(format, args);            \
        va_end(args);                                                                \
        body;                                                                        \
    }

// Through "%s" a text such as "50% done" reaches the slot as data. The information slot gets "50%%
// done" as its format, which is not a literal, so the compiler's format warning is switched off
// around that one line.
ZQ_HOST_LOGGING_FORWARD(LogCallTrace, host_->LogCallTrace("%s", text.c_str()))
ZQ_HOST_LOGGING_FORWARD(LogDetail, host_->LogDetail("%s", text.c_str()))
ZQ_HOST_LOGGING_FORWARD(LogError, host_->LogError("%s", text.c_str()))
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
ZQ_HOST_LOGGING_FORWARD(LogInfo, host_->LogInfo(doublePercents(text).c_str()))
#pragma GCC diagnostic pop
#undef ZQ_HOST_LOGGING_FORWARD
