/*
 * Runs work for a loaded plug-in on one dedicated thread, which owns a message window and drains a
 * task queue whenever its own message is dispatched. Callers on other threads either queue a task
 * and block until it has run or a limit passes, or queue it and go on. What the plug-in reports
 * through the recorder comes back as queued answers chosen by the script, so they take the same
 * path. One mutex guards the queue, the script, the window pointer and the stop flag; the plug-in
 * pointer is read and written only in tasks on that thread.
 */
#include "sim/host/kalvue_host.h"

#include "plugin/core/kalvue_plugin_interface.h"

#include <cstdlib>

namespace simhost {

namespace {
constexpr uint32_t kRunTasks = 0x8001;
constexpr uint32_t kPumpSliceMs = 50;
}  // namespace

// Parsing ends at the first character that is no digit: "<ItemNumber>12</ItemNumber>" gives 12. An
// element without digits gives 0, not -1.
int32_t itemNumberOf(const std::string& xml) {
    const std::string open = "<ItemNumber>";
    const size_t at = xml.find(open);
    if (at == std::string::npos) return -1;
    return static_cast<int32_t>(std::strtol(xml.c_str() + at + open.size(), nullptr, 10));
}

KalvueHost::KalvueHost() {
    recorder_.setResponder([this](const HostCall& call) { respond(call); });
    thread_ = std::thread([this] { loop(); });
    // The window exists once the first task has run.
    run([] {}, std::chrono::seconds(10));
}

KalvueHost::~KalvueHost() {
    // The order matters: without a responder, calls made during unloading queue no answers, and
    // unload needs the thread still running to execute its task.
    recorder_.setResponder(nullptr);
    unload();
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void KalvueHost::loop() {
    platform::MessageWindow window("KalvueHostWindow", nullptr, [this](uint32_t id, uintptr_t, intptr_t) {
        if (id != kRunTasks) return intptr_t{0};
        for (;;) {
            std::function<void()> task;
            {
                // Held only to take a task out. The task runs unlocked because the plug-in may
                // call back into respond and post, which take this same non-recursive mutex.
                std::lock_guard<std::mutex> guard(lock_);
                if (tasks_.empty()) break;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
        return intptr_t{0};
    });
    recorder_.setParentWindow(reinterpret_cast<KalvueHostWindow*>(&window));
    {
        std::lock_guard<std::mutex> guard(lock_);
        window_ = &window;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_) break;
            // Picks up tasks that run queued, since run posts no message itself, and those queued
            // before window_ was set.
            if (!tasks_.empty()) window.post(kRunTasks);
        }
        platform::Message message;
        if (platform::getMessage(message, kPumpSliceMs)) platform::dispatchMessage(message);
    }
    recorder_.setParentWindow(nullptr);
    // Declared after the window, so window_ is null and the lock released before the window is
    // destroyed; post then finds no window to use.
    std::lock_guard<std::mutex> guard(lock_);
    window_ = nullptr;
}

void KalvueHost::setScript(HostScript script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(script);
}

void KalvueHost::post(std::function<void(KalvueToPluginScannerInterface*)> f) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stop_) return;
    // The plug-in pointer is read when the task runs, so an answer still queued after unload does
    // nothing.
    tasks_.push_back([this, f = std::move(f)] {
        if (plugin_) f(plugin_);
    });
    if (window_) window_->post(kRunTasks);
}

void KalvueHost::respond(const HostCall& call) {
    // Works on a copy, so instructions runs without the lock and post can take it.
    HostScript script;
    {
        std::lock_guard<std::mutex> guard(lock_);
        script = script_;
    }
    const std::string device = call.device;
    if (call.operation == "CreateNewItem" && script.createItems) {
        const auto item = static_cast<int32_t>(call.numbers.at(0));
        post([device, item](KalvueToPluginScannerInterface* p) { p->ItemCreated(device, item); });
    } else if (call.operation == "UpstreamDataAvailable" && script.processItems) {
        const int32_t item = itemNumberOf(call.xml);
        const std::string xml =
            script.instructions ? script.instructions(item)
                                : "<ItemProcessInstructions><ItemNumber>" + std::to_string(item) +
                                      "</ItemNumber><TargetLogicalPocket>1</TargetLogicalPocket></ItemProcessInstructions>";
        post([device, xml](KalvueToPluginScannerInterface* p) { p->ProcessItem(device, xml); });
    } else if (call.operation == "TransportException" && script.handleExceptions) {
        post([device](KalvueToPluginScannerInterface* p) {
            int32_t processing = 0;
            p->ExceptionProcessing(device, processing, "");
            p->ExceptionProcessed(device);
        });
    } else if (call.operation == "ItemFinished" && script.completeItems) {
        const int32_t item = itemNumberOf(call.xml);
        post([device, item](KalvueToPluginScannerInterface* p) { p->ItemCompleted(device, item); });
    }
}

// Must not be called from the host thread, which would then wait for itself until the limit. False
// means only that time ran out: the task stays queued or running.
bool KalvueHost::run(std::function<void()> task, std::chrono::milliseconds limit) {
    // Shared with the task, which may finish after a timed-out run has returned.
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    {
        std::lock_guard<std::mutex> guard(lock_);
        tasks_.push_back([task = std::move(task), done, finished] {
            task();
            std::lock_guard<std::mutex> g(done->first);
            *finished = true;
            done->second.notify_all();
        });
    }
    std::unique_lock<std::mutex> guard(done->first);
    return done->second.wait_for(guard, limit, [&] { return *finished; });
}

KalvueToPluginScannerInterface* KalvueHost::load(const std::string& path) {
    KalvueToPluginScannerInterface* plugin = nullptr;
    run(
        [&] {
            library_ = platform::Library::load(path);
            if (!library_) return;
            auto* entry = reinterpret_cast<KalvueScannerPluginFunction>(library_.symbol("KalvueScannerPlugin"));
            plugin_ = entry ? entry() : nullptr;
            if (plugin_) plugin_->SetHostInterface(&recorder_);
            plugin = plugin_;
        },
        std::chrono::seconds(30));
    return plugin;
}

void KalvueHost::unload() {
    run(
        [&] {
            // Cleared in the same task that unloads the library, so later tasks never see a
            // pointer into unloaded code.
            plugin_ = nullptr;
            library_.unload();
        },
        std::chrono::seconds(60));
}

KalvueToPluginScannerInterface* KalvueHost::pluginNow() {
    KalvueToPluginScannerInterface* plugin = nullptr;
    run(
        [&] {
            if (!library_) return;
            auto* entry = reinterpret_cast<KalvueScannerPluginFunction>(library_.symbol("KalvueScannerPlugin"));
            plugin = entry ? entry() : nullptr;
        },
        std::chrono::seconds(10));
    return plugin;
}

std::size_t KalvueHost::count(const std::string& operation) const { return recorder_.count(operation); }

// Compares the recorder's whole count, so calls made before the wait began count too.
bool KalvueHost::waitFor(const std::string& operation, std::size_t times, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(operation) < times) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace simhost
