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

// How the host answers the plug-in, as a host does: each answer is queued to
// the host's thread and runs there after the plug-in's call has returned.
struct HostScript {
    // ItemCreated after CreateNewItem.
    bool createItems = true;
    // ProcessItem after UpstreamDataAvailable, with the instructions this
    // gives for the item number (default: pocket 1).
    bool processItems = true;
    std::function<std::string(int32_t item)> instructions;
    // ExceptionProcessing, then ExceptionProcessed, after TransportException.
    bool handleExceptions = true;
    // ItemCompleted after ItemFinished.
    bool completeItems = true;
};

// The ItemNumber text of an item XML, or -1.
int32_t itemNumberOf(const std::string& xml);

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
    // Replaces the script; answers already queued still run.
    void setScript(HostScript script);
    // Queues f to the host's thread without waiting for it.
    void post(std::function<void(KalvueToPluginScannerInterface*)> f);
    std::thread::id threadId() const { return thread_.get_id(); }

private:
    bool run(std::function<void()> task, std::chrono::milliseconds limit);
    void loop();
    void respond(const HostCall& call);

    RecordingHost recorder_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    platform::MessageWindow* window_ = nullptr;
    HostScript script_;
    platform::Library library_;
    KalvueToPluginScannerInterface* plugin_ = nullptr;
    std::thread thread_;
};

}  // namespace simhost
