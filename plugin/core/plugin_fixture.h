// The host stand-in with the plug-in library loaded, a local data folder with
// the error list installed, a unique-options INI file, and a program folder
// that holds Prandek and either the USB manager over the simulated scanner or
// the fake manager of Prandek's tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "interface/testing/fake_manager_control.h"
#include "plugin/core/kalvue_plugin_interface.h"
#include "sim/host/kalvue_host.h"
#include "sim/usb_scanner/simulated_scanner.h"

namespace plugintest {

namespace fs = std::filesystem;

enum class Kit { Scanner, FakeUsb, FakeNetwork };

// Gives this process's settings store the simulated USB kit, once.
inline void useSimulatedKit() {
    static const bool done = [] {
        const fs::path file = fs::temp_directory_path() / ("plugcore_settings_" + std::to_string(::getpid()) + ".ini");
        std::ofstream(file, std::ios::trunc) << "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\n";
        ::setenv("ZQ_SETTINGS_FILE", file.c_str(), 1);
        return true;
    }();
    (void)done;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of the first element of that name in an XML text, or "<none>".
inline std::string elementOf(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const size_t at = xml.find(open);
    if (at == std::string::npos) return "<none>";
    const size_t end = xml.find("</" + name + ">", at);
    return xml.substr(at + open.size(), end - at - open.size());
}

class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        useSimulatedKit();
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() / ("plugcore_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        data_ = root_ / "data";
        fs::create_directories(data_);
        ASSERT_TRUE(simhost::RecordingHost::installErrorList(data_.string() + "/", false));
        unique_ = root_ / "unique.ini";
        std::ofstream(unique_) << "[General]\n";
        fakemgr::control().reset();
        sim::SimulatedScanner::instance().reset();
        sim::SimulatedScanner::instance().attach(sim::ScannerFunction::TrackController);
    }

    void TearDown() override {
        host_.reset();
        sim::SimulatedScanner::instance().reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Loads the plug-in library into a new host.
    KalvueToPluginScannerInterface* load() {
        host_ = std::make_unique<simhost::KalvueHost>();
        host_->recorder().setUniqueOptionsFileName(unique_.string());
        return host_->load(ZQ_PLUGIN_PATH);
    }

    std::string programFolder(Kit kit) {
        if (kit == Kit::Scanner) return ZQ_BIN_DIR;
        const fs::path folder = root_ / "program";
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::create_symlink(ZQ_PRANDEK_PATH, folder / "libPrandek.so");
        fs::create_symlink(ZQ_FAKE_MANAGER_PATH, folder / (kit == Kit::FakeUsb ? "KVMgrEx.bin" : "KVOMgrEx.bin"));
        return folder.string() + "/";
    }

    std::string request(const std::string& program) const {
        return "<InitializePlugin><LocalDataDirectory>" + data_.string() + "/</LocalDataDirectory>" +
               "<LocalProgramDirectory>" + program + "</LocalProgramDirectory><UniqueOptionsFileName>" +
               unique_.string() + "</UniqueOptionsFileName></InitializePlugin>";
    }

    void writeUnique(const std::string& text) { std::ofstream(unique_, std::ios::trunc) << text; }

    // The manager's device file, as shipped with the image module fitted (and
    // the model's rated speed in documents a minute when not 0), in the patch
    // folder that the manager copies from at start.
    void fitImageModule(int ratedSpeed = 0) {
        const fs::path patch = apiFiles() / "Patching";
        fs::create_directories(patch);
        std::ofstream file(patch / "DEVICE.INI", std::ios::trunc);
        file << readFile(fs::path(ZQ_MANAGER_RESOURCES) / "DEVICE.INI") << "\n[Model]\nImageModuleType=1\n";
        if (ratedSpeed != 0) file << "RatedSpeed=" << ratedSpeed << "\n";
    }

    // InitializePlugin from the host's thread.
    bool initialize(Kit kit) {
        const std::string xml = request(programFolder(kit));
        return host_->call([xml](KalvueToPluginScannerInterface* p) { return p->InitializePlugin(xml); }).value_or(false);
    }

    // Load, initialise, power up and InitializeDevices against the simulated
    // scanner.
    void startUp() {
        ASSERT_NE(load(), nullptr);
        ASSERT_TRUE(initialize(Kit::Scanner));
        ASSERT_TRUE(host_->waitFor("PluginStartupComplete")) << texts(8);
        ASSERT_TRUE(host_->call([](KalvueToPluginScannerInterface* p) { return p->InitializeDevices(); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("DevicesInitialized"));
    }

    // After a shutdown: the same plug-in object starts again in this process
    // against a scanner just plugged in, and shuts down once more.
    void startAgainAndShutDown() {
        sim::SimulatedScanner::instance().reset();
        sim::SimulatedScanner::instance().attach(sim::ScannerFunction::TrackController);
        host_->recorder().clear();
        ASSERT_TRUE(initialize(Kit::Scanner));
        ASSERT_TRUE(host_->waitFor("PluginStartupComplete")) << texts(8);
        EXPECT_TRUE(shutdown());
    }

    bool shutdown() {
        return host_->call([](KalvueToPluginScannerInterface* p) { return p->ShutdownPlugin(); }).value_or(false);
    }

    std::string texts(int slot) const {
        std::string all;
        for (const auto& t : host_->recorder().texts(slot)) all += t + "\n";
        return all;
    }

    bool logged(int slot, const std::string& text) const {
        for (const auto& t : host_->recorder().texts(slot))
            if (t == text) return true;
        return false;
    }

    // A text the plug-in writes from another thread than the one the host
    // hears from: it may follow the event by a little.
    bool loggedWithin(int slot, const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!logged(slot, text)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::vector<int64_t> numbersOf(const std::string& operation) const {
        for (const auto& c : host_->recorder().calls())
            if (c.operation == operation) return c.numbers;
        return {};
    }

    std::string deviceOf(const std::string& operation) const {
        for (const auto& c : host_->recorder().calls())
            if (c.operation == operation) return c.device;
        return "<none>";
    }

    fs::path apiFiles() const { return data_ / "API Files"; }

    fs::path root_, data_, unique_;
    std::unique_ptr<simhost::KalvueHost> host_;
};

}  // namespace plugintest
