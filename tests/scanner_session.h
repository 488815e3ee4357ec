// An application session against the simulated USB scanner: the real Prandek
// exports over the real manager (bin/libKVMgr.so as "KVMgr.dll") with its
// track controller, the USB transport loading libkvdriver_sim.so, and the
// test driving the same simulator instance through its control API.
//
// The callbacks of the ZQ interface carry no context, so the events the
// application saw are kept in one recorder per process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/usb_scanner/simulated_scanner.h"
#include "zq/zq.h"

namespace e2e {

// "key=value" lines of a section of an INI file, in file order.
std::vector<std::string> iniSectionLines(const std::filesystem::path& file, const std::string& section);

using namespace std::chrono_literals;

// How long a step of a scenario may take before the test gives up on it. A
// power-up loads the programs and the logic over the simulated pipes, which
// takes a few seconds under the sanitizers.
inline constexpr auto kStepLimit = 30s;
// The bound on ZQCloseHandle, whatever the scanner does.
inline constexpr auto kCloseLimit = 20s;

// The application's events by callback name, in the order they arrived.
class EventRecorder {
public:
    static EventRecorder& instance();
    void note(const char* name);
    std::vector<std::string> events() const;
    void clear();
    // Waits until `name` was seen `times` times.
    bool waitFor(const std::string& name, std::size_t times = 1,
                 std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit));
    std::size_t count(const std::string& name) const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Ends the process with a message when `limit` passes before disarm: a hung
// export would otherwise hang the whole test run instead of failing it.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::milliseconds limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool disarmed_ = false;
    std::thread thread_;
};

// The settings store of this process names the simulated kit; set once, before
// the first open.
void useSimulatedKit();

class ScannerSession : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the device, installs every callback and clears the recorder.
    void open();
    // Closes under the watchdog.
    void close();
    // ZQPowerUp and the wait for PoweredUp.
    void powerUp();
    // With the device open and its callbacks set: the magnetic reader only,
    // the hopper-empty event, no start button, images on, document time-outs
    // long enough for a slow host; powers up, sets the image set-up file to
    // `imageIni` and waits for ReadyToProcess. The image module is "Device.ini" [Model]
    // ImageModuleType; null leaves it to what the scanner reports. `track`
    // adds "Device.ini" [Track] keys.
    void readyWithImages(const std::string& imageIni, const char* imageModuleType = "1",
                         const std::map<std::string, std::string>& track = {});

    // Sets "Global\DUMPTRACEEVENT", waits for the dump and returns the lines of
    // the newest dump file.
    std::vector<std::string> dumpTrace();
    // The state-change lines of a dump (" To " between two state names).
    static std::vector<std::string> stateChanges(const std::vector<std::string>& lines);
    // "key=value" lines of a section of an INI file, in file order.
    static std::vector<std::string> iniSection(const std::filesystem::path& file, const std::string& section);

    // Control requests with this opcode that reached the track controller.
    std::size_t commandsSent(uint8_t opcode) const;

    sim::SimulatedScanner& scanner() const { return sim::SimulatedScanner::instance(); }

    std::filesystem::path write_;
    PrandekHandle* handle_ = nullptr;
};

}  // namespace e2e
