#include "interface/common/log_manager.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "interface/common/auto_pointer.h"
#include "platform/critical_section.h"
#include "platform/threads.h"
#include "platform/timing.h"

namespace {

constexpr uint32_t kDrainIntervalMs = 1000;      // lines reach listeners at the latest after this
constexpr uint32_t kFolderPollMs = 100;
constexpr uint32_t kExistingFileRetryMs = 1000;
constexpr size_t kLinePrefixRoom = 64;

// Process-wide state of the log.
struct LogState {
    std::deque<std::string> queue;
    platform::CriticalSection queueLock;
    std::mutex settingsLock;  // folder and file name
    // The listener list, held by the log thread while it calls the listeners:
    // once RemoveCallback returns, the removed listener is never called again.
    // Recursive, so that a listener may add or remove listeners from its call.
    std::recursive_mutex listenersLock;
    std::mutex threadLock;    // the instance and its thread handle
    platform::Handle wakeEvent = platform::createEvent(false, false);
    platform::Handle stopEvent = platform::createEvent(false, false);
    std::atomic<bool> running{false};
    std::atomic<bool> noFile{true};
};

// Not static objects: threads may still log while static objects are
// destroyed at exit. The library's destructor frees them, after every exit
// handler (the interface library's closes the device and stops the log
// thread) or at the unload.
LogState* stateInstance = nullptr;
// How long the library's unload waits for a log thread left running.
constexpr uint32_t kLeftThreadEndMs = 2000;
LogManager* managerInstance = nullptr;

LogState& state() {
    static LogState* const instance = stateInstance = new LogState;
    return *instance;
}

// The last destructor of the library (the lowest priority runs last), so that
// the devices are closed by then. A log thread that still runs was left by a
// failed open: it is stopped before the library's code goes away, and only a
// thread that does not end keeps the objects.
__attribute__((destructor(101))) void freeLog() {
    if (managerInstance != nullptr && managerInstance->ThreadHandle().valid()) {
        managerInstance->Shutdown();
        if (platform::waitOne(managerInstance->ThreadHandle(), kLeftThreadEndMs) != platform::kWaitObject0) return;
        managerInstance->ClearThreadHandle();
    }
    delete std::exchange(managerInstance, nullptr);
    delete std::exchange(stateInstance, nullptr);
}

std::string localDate(const tm& t) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return text;
}

void localNow(tm* t, int* milliseconds) {
    timeval now{};
    gettimeofday(&now, nullptr);
    localtime_r(&now.tv_sec, t);
    *milliseconds = static_cast<int>(now.tv_usec / 1000);
}

}  // namespace

LogManager& LogManager::GetInstance(bool noFile) {
    std::lock_guard<std::mutex> lock(state().threadLock);
    state().noFile = noFile;
    if (!managerInstance) {
        managerInstance = new LogManager;
        managerInstance->Start(noFile);
    } else if (!managerInstance->thread_) {
        managerInstance->StartThread();
    }
    return *managerInstance;
}

LogManager::~LogManager() {
    if (file_ >= 0) ::close(file_);
}

void LogManager::Start(bool noFile) {
    state().noFile = noFile;
    {
        AutoLock lock(state().queueLock);
        state().queue.emplace_back("LogManager startup.");
    }
    state().running = true;
    StartThread();
}

void LogManager::StartThread() {
    platform::resetEvent(state().stopEvent);
    thread_ = platform::createThread("LogManager", [this] { return ThreadLoop(); });
}

void LogManager::Log(const char* text) {
    tm t{};
    int milliseconds = 0;
    localNow(&t, &milliseconds);
    const std::string body = text ? text : "";
    std::string line(body.size() + kLinePrefixRoom, '\0');
    const int length = std::snprintf(line.data(), line.size(), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %s",
                                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                                     t.tm_sec, milliseconds, body.c_str());
    line.resize(length < 0 ? 0 : std::min(static_cast<size_t>(length), line.size() - 1));
    {
        AutoLock lock(state().queueLock);
        state().queue.push_back(std::move(line));
    }
    platform::setEvent(state().wakeEvent);
}

void LogManager::Log(const std::string& text) { Log(text.c_str()); }

void LogManager::LogF(char* buffer, size_t size, const char* format, ...) {
    if (!buffer || size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, size, format, args);
    va_end(args);
    Log(buffer);
}

void LogManager::AddCallback(ILogCallback* listener) {
    std::lock_guard<std::recursive_mutex> lock(state().listenersLock);
    listeners_.push_back(listener);
}

void LogManager::RemoveCallback(ILogCallback* listener) {
    std::lock_guard<std::recursive_mutex> lock(state().listenersLock);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (*it == listener) {
            listeners_.erase(it);
            return;
        }
    }
}

void LogManager::Shutdown() { platform::setEvent(state().stopEvent); }

void LogManager::SetLogFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(state().settingsLock);
    folder_ = folder;
}

std::string LogManager::LogFolder() const {
    std::lock_guard<std::mutex> lock(state().settingsLock);
    return folder_;
}

std::string LogManager::LogFileName() const {
    std::lock_guard<std::mutex> lock(state().settingsLock);
    return fileName_;
}

platform::Handle LogManager::ThreadHandle() const {
    std::lock_guard<std::mutex> lock(state().threadLock);
    return thread_.duplicate();
}

void LogManager::ClearThreadHandle() {
    std::lock_guard<std::mutex> lock(state().threadLock);
    thread_.close();
}

uint32_t LogManager::ThreadLoop() {
    LogState& s = state();
    const platform::Handle* stopAndWake[] = {&s.stopEvent, &s.wakeEvent};

    // Lines queued before the folder is known wait for it; a stop request
    // still gets them delivered.
    std::string folder;
    while ((folder = LogFolder()).empty()) {
        if (platform::waitOne(s.stopEvent, kFolderPollMs) == platform::kWaitObject0) {
            DrainQueue();
            return 0;
        }
    }

    for (;;) {
        tm t{};
        int milliseconds = 0;
        localNow(&t, &milliseconds);
        char timeText[40];
        std::snprintf(timeText, sizeof timeText, "%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);
        const std::string date = localDate(t);
        const std::string name = folder + date + "_" + timeText + ".txt";
        struct stat info {};
        if (::stat(name.c_str(), &info) != 0) {
            {
                std::lock_guard<std::mutex> lock(s.settingsLock);
                fileName_ = name;
            }
            Log(("LogManager::ThreadLoop using log file: " + date + "_" + timeText + ".txt.").c_str());
            break;
        }
        Log(("LogManager::ThreadLoop encountered existing log file: " + date + "_" + timeText +
             ".txt. Sleeping for 1 second.").c_str());
        if (platform::waitOne(s.stopEvent, kExistingFileRetryMs) == platform::kWaitObject0) {
            DrainQueue();
            return 0;
        }
    }

    if (!s.noFile) file_ = ::open(LogFileName().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    while (s.running) {
        const uint32_t result = platform::waitAny(stopAndWake, kDrainIntervalMs);
        if (result == platform::kWaitObject0) break;
        if (result == platform::kWaitObject0 + 1 || result == platform::kWaitTimeout) DrainQueue();
    }
    // Everything queued before the stop request is still delivered.
    DrainQueue();

    if (file_ >= 0) {
        ::close(file_);
        file_ = -1;
    }
    return 0;
}

void LogManager::DrainQueue() {
    LogState& s = state();
    for (;;) {
        std::string line;
        {
            AutoLock lock(s.queueLock);
            if (s.queue.empty()) return;
            line = std::move(s.queue.front());
            s.queue.pop_front();
        }
        line += "\r\n";
        WriteToFile(line);
        std::lock_guard<std::recursive_mutex> lock(s.listenersLock);
        for (size_t i = 0; i < listeners_.size(); ++i) {
            try {
                listeners_[i]->OnLogLine(line);
            } catch (...) {
                // A listener that throws loses this line only.
            }
        }
    }
}

void LogManager::WriteToFile(const std::string& line) {
    if (file_ < 0) return;
    size_t written = 0;
    int attempts = 0;
    while (written < line.size()) {
        if (++attempts > 2) platform::sleepMs(1);
        const ssize_t n = ::write(file_, line.data() + written, line.size() - written);
        if (n < 0) return;  // write errors of the log file are not reported
        written += static_cast<size_t>(n);
    }
}
