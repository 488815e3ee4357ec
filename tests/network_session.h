// An application session against the simulated network scanner: the real
// Prandek over KVOMgr in this process, a write root and a patch folder of the
// scenario's own, a base port whose nine ports are free, and the simulator of
// this process that the manager invites on loopback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/network_scanner/network_scanner.h"
#include "tests/scanner_session.h"
#include "zq/zq.h"

namespace e2e {

// A loopback base port whose nine ports (P to P+8) are free now and lie outside
// the ports the system hands out for outgoing connections; 0 when none was
// found.
int freeNetworkBasePort();

// A whole file as bytes in a string; empty when it cannot be read.
std::string wholeFile(const std::filesystem::path& path);

// Compares `actual` with the golden file of that name in the test data; with
// ZQ_UPDATE_GOLDEN set the golden file is written from `actual` first.
void expectGolden(const std::string& name, const std::string& actual);

class NetworkSession : public ::testing::Test {
protected:
    // A fresh root named after the test suite and the process: "write" with
    // its "Config" folder, "patch", and a free base port.
    void SetUp() override;
    // Closes, stops the simulator and removes the root (kept after a failure
    // when NETWORK_KEEP is set).
    void TearDown() override;

    // The manager INI of the patch folder: loopback base, dedicated mode, the
    // real-time trace, then `extra` lines of [General].
    void managerIni(const std::string& extra = {});
    // Opens the network device (writing the default manager INI when none was
    // written) and installs the callbacks.
    void open(const ZQCallbackTable& table);
    void close();
    // Names the simulator, the loopback base and the port, and asks for the
    // power-up; the scenario waits for its events itself.
    void invite(sim::net::SimulatedNetworkScanner& scanner);
    void invite() { invite(scanner_); }

    std::filesystem::path root_, write_;
    int port_ = 0;
    sim::net::SimulatedNetworkScanner scanner_;
    PrandekHandle* handle_ = nullptr;
};

}  // namespace e2e
