// The process-wide log of the interface library: any thread queues a line,
// one log thread hands the queued lines to the registered listeners (and,
// when asked for, writes them to a dated file in the log folder). The demo
// program registers a listener to show the lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/kernel_objects.h"

class LogManager {
public:
    class ILogCallback {
    public:
        virtual ~ILogCallback() = default;
        // Called on the log thread with each line, line end included.
        virtual void OnLogLine(const std::string& line) = 0;
    };

    // The single instance; constructed and started by the first call, and its
    // thread started again when none runs. noFile: write no log file.
    static LogManager& GetInstance(bool noFile);

    virtual ~LogManager();

    virtual void Start(bool noFile);
    virtual void Log(const char* text);
    virtual void Log(const std::string& text);
    // Formats into the caller's buffer and logs it; the text stays in buffer.
    virtual void LogF(char* buffer, size_t size, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    virtual void AddCallback(ILogCallback* listener);
    virtual void RemoveCallback(ILogCallback* listener);
    // Stops the log thread after it has delivered every line queued so far.
    virtual void Shutdown();

    void SetLogFolder(const std::string& folder);
    std::string LogFolder() const;
    std::string LogFileName() const;

    // A handle of the log thread of its own: invalid while no thread runs. The
    // close sequence clears the log's handle after the thread has ended, so the
    // next GetInstance starts a new one; any thread may log meanwhile.
    platform::Handle ThreadHandle() const;
    void ClearThreadHandle();

private:
    LogManager() = default;
    void StartThread();
    uint32_t ThreadLoop();
    void DrainQueue();
    void WriteToFile(const std::string& line);

    std::vector<ILogCallback*> listeners_;  // borrowed: owners remove them before they go
    std::string folder_;    // under the settings lock
    std::string fileName_;  // under the settings lock
    platform::Handle thread_;  // under the thread lock
    int file_ = -1;
};
