// The plug-in library's application object and its one export. The object
// is built when the host loads the library and destroyed when it unloads it;
// the plug-in object lives exactly as long.
#include <memory>

#include "plugin/core/plugin_main.h"

namespace {

constexpr const char* kPluginVersion = "2.4.4";

class PluginWinApp {
public:
    PluginWinApp() { InitInstance(); }
    ~PluginWinApp() { ExitInstance(); }
    PluginWinApp(const PluginWinApp&) = delete;
    PluginWinApp& operator=(const PluginWinApp&) = delete;

    bool InitInstance() {
        if (!plugin_) plugin_ = std::make_unique<PluginMain>(kPluginVersion);
        return true;
    }

    int ExitInstance() {
        plugin_.reset();
        return 0;
    }

    PluginMain* Plugin() const { return plugin_.get(); }

private:
    std::unique_ptr<PluginMain> plugin_;
};

PluginWinApp theApp;

}  // namespace

extern "C" __attribute__((visibility("default"))) KalvueToPluginScannerInterface* KalvueScannerPlugin() {
    return theApp.Plugin();
}
