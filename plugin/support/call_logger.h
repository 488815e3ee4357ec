// Scoped call loggers: a function creates one as its first statement with a
// printf-style description; it writes "-> description" into the host's call
// trace now and "<- description" when the scope ends, also when it ends by an
// exception or an early return. The description is formatted once, so the
// exit text repeats the arguments as they were on entry, and every "%" in it
// is doubled because the host treats call-trace texts as formats.
#pragma once

#include <cstdarg>
#include <string>

class PluginToKalvueInterface;

class CallLogger {
public:
    CallLogger() = default;
    CallLogger(const CallLogger&) = delete;
    CallLogger& operator=(const CallLogger&) = delete;
    // Writes nothing: the exit text is written by the subclasses' destructors,
    // while their Write is still in force.
    virtual ~CallLogger() = default;

    virtual void Enter(const std::string& text);
    virtual void Exit(const std::string& text);
    virtual void Write(const std::string& text) = 0;

protected:
    // Formats the description, doubles its "%" and keeps it.
    void Describe(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    std::string description_;
    bool entered_ = false;
};

class PluginCallLogger : public CallLogger {
public:
    // Writes nothing, neither now nor at the end.
    PluginCallLogger() = default;
    explicit PluginCallLogger(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~PluginCallLogger() override;

    // To the host's call trace, when a host is set.
    void Write(const std::string& text) override;
};

// The logger of the image utilities, which report their steps with Message.
class ApiCallLogger : public PluginCallLogger {
public:
    ApiCallLogger() = default;
    explicit ApiCallLogger(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~ApiCallLogger() override;

    virtual void Message(const std::string& text);
};

// The host every logger writes to; set once before the host initialises the
// plug-in, never cleared.
void setCallLoggerHost(PluginToKalvueInterface* host);
PluginToKalvueInterface* callLoggerHost();

// The text with every "%" doubled.
std::string doublePercents(const std::string& text);
