#include "sim/network_scanner/network_scanner_settings.h"

#include <memory>
#include <mutex>

namespace {

std::mutex lock;
std::unique_ptr<sim::net::SimulatedNetworkScanner> scanner;

}  // namespace

extern "C" int netscanner_sim_start(int port) {
    std::lock_guard<std::mutex> guard(lock);
    if (scanner) return 0;
    sim::net::ScannerOptions options;
    options.httpPort = port;
    auto fresh = std::make_unique<sim::net::SimulatedNetworkScanner>(options);
    if (!fresh->start()) return -1;
    scanner = std::move(fresh);
    return 0;
}

extern "C" void netscanner_sim_stop() {
    std::lock_guard<std::mutex> guard(lock);
    scanner.reset();
}
