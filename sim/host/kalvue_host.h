// Stand-in for the Kalvue scanning host's main thread: it owns the host's
// window and its message loop, loads a plug-in library on that thread, and
// runs every plug-in slot there, as the host does; between calls it pumps the
// thread's messages, so the plug-in's hidden window and timers run. The
// plug-in's calls back are recorded by a RecordingHost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/library_loader.h"
#include "platform/message_loop.h"
#include "sim/host/recording_host.h"

class KalvueToPluginScannerInterface;

namespace simhost {

class KalvueHost {
public:
    KalvueHost();
    // Unloads the plug-in and ends the host's thread.
    ~KalvueHost();
    KalvueHost(const KalvueHost&) = delete;
    KalvueHost& operator=(const KalvueHost&) = delete;

    // Loads the library and asks it for the plug-in object, which is handed
    // the recording host; null when either fails.
    KalvueToPluginScannerInterface* load(const std::string& path);
    void unload();
    // The export's answer now (null once unloaded).
    KalvueToPluginScannerInterface* pluginNow();

    // Runs f on the host's thread; nullopt when it has not returned within the
    // limit (the host thread is then left to finish it).
    template <typename F>
    auto call(F f, std::chrono::milliseconds limit = std::chrono::seconds(60))
        -> std::optional<decltype(f(std::declval<KalvueToPluginScannerInterface*>()))> {
        using R = decltype(f(std::declval<KalvueToPluginScannerInterface*>()));
        auto result = std::make_shared<std::optional<R>>();
        if (!run([this, f, result] { *result = f(plugin_); }, limit)) return std::nullopt;
        return *result;
    }

    // Waits until the plug-in has called the host's operation `times` times.
    bool waitFor(const std::string& operation, std::size_t times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    std::size_t count(const std::string& operation) const;

    RecordingHost& recorder() { return recorder_; }
    std::thread::id threadId() const { return thread_.get_id(); }

private:
    bool run(std::function<void()> task, std::chrono::milliseconds limit);
    void loop();

    RecordingHost recorder_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    platform::Library library_;
    KalvueToPluginScannerInterface* plugin_ = nullptr;
    std::thread thread_;
};

}  // namespace simhost
