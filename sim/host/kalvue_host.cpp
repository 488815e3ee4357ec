#include "sim/host/kalvue_host.h"

#include "plugin/core/kalvue_plugin_interface.h"

namespace simhost {

namespace {
constexpr uint32_t kRunTasks = 0x8001;
constexpr uint32_t kPumpSliceMs = 50;
}  // namespace

KalvueHost::KalvueHost() {
    thread_ = std::thread([this] { loop(); });
    // The window exists once the first task has run.
    run([] {}, std::chrono::seconds(10));
}

KalvueHost::~KalvueHost() {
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
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_) break;
            if (!tasks_.empty()) window.post(kRunTasks);
        }
        platform::Message message;
        if (platform::getMessage(message, kPumpSliceMs)) platform::dispatchMessage(message);
    }
    recorder_.setParentWindow(nullptr);
}

bool KalvueHost::run(std::function<void()> task, std::chrono::milliseconds limit) {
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

std::size_t KalvueHost::count(const std::string& operation) const {
    std::size_t n = 0;
    for (const HostCall& c : recorder_.calls())
        if (c.operation == operation) ++n;
    return n;
}

bool KalvueHost::waitFor(const std::string& operation, std::size_t times, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(operation) < times) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace simhost
