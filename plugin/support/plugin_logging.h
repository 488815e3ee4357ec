// The plug-in's own logging interface: four printf-style operations that end
// in the host's matching logging slots. The information text is handed to the
// host as a format, so its "%" are doubled first and the host prints the text
// as it was formatted here.
#pragma once

class PluginToKalvueInterface;

class PluginLoggingClass {
public:
    virtual ~PluginLoggingClass() = default;
    virtual void LogCallTrace(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void LogDetail(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void LogError(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void LogInfo(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// PluginLoggingClass over a host interface; drops every text while no host is
// set. The host pointer is borrowed: the host outlives the plug-in.
class HostLogging : public PluginLoggingClass {
public:
    explicit HostLogging(PluginToKalvueInterface* host = nullptr) : host_(host) {}
    void SetHost(PluginToKalvueInterface* host) { host_ = host; }
    PluginToKalvueInterface* Host() const { return host_; }

    void LogCallTrace(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogDetail(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogError(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogInfo(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    PluginToKalvueInterface* host_;
};
