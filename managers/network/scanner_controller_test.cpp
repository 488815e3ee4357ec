/*
 * Drives a controller through fifty short connections whose far end is closed before service
 * begins, and expects each to be noticed and wound down. Each cycle makes a local socket pair,
 * closes one end, wraps the other in a CClientSocket and hands it to BeginServiceRQ. It then waits
 * for connected() to turn false, stops the controller and destroys it, so a cycle starts with
 * nothing left of the last. The host and its temporary directory are shared by the cycles.
 */
#include "managers/network/scanner_controller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/timing.h"

namespace kvomgr {
namespace {

// Reports features as off and no storage, and drops events, so how a cycle ends depends on the
// connection alone.
class QuietHost : public ControllerHost {
public:
    explicit QuietHost(std::string root) : root_(std::move(root)) {}
    void SendEventToApp(const uint8_t*, size_t) override {}
    void SendImageEvent(const ImageEvent&) override {}
    void replayAfter(uint32_t) override {}
    kvmgr::CDownstreamImager* storage() override { return nullptr; }
    bool storageEnabled() const override { return false; }
    bool hopperEmptyEnabled() const override { return false; }
    bool storageOnlyMode() const override { return false; }
    int32_t configuredCarDocType() const override { return 0; }
    bool oneDocumentAhead() const override { return false; }
    bool exceptionHandlerEnabled() const override { return false; }
    uint32_t inkLowThreshold() const override { return kDefaultInkLowThreshold; }
    std::string writeRoot() const override { return root_; }
    bool keepListening() const override { return false; }
    void collectDumpFile(const std::string&, uint16_t) override {}

private:
    std::string root_;
};

// A scanner that hangs up at once ends the connection on the event thread,
// possibly before the connection's set-up has gone on to its other threads:
// none of them may outlive the controller (the address sanitizer sees one
// that does).
TEST(ScannerControllerEnds, AConnectionThatEndsAtOnceLeavesNoThreadBehind) {
    // The process id keeps test runs at the same time out of each other's directory.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("zq_controller_end_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // Declared outside the loop because the controllers are given this host and must be gone
    // before it is.
    QuietHost host(root.string());
    // Whether the hang-up beats the set-up depends on thread scheduling, so one pass would prove
    // little.
    for (int cycle = 0; cycle < 50; ++cycle) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ::close(pair[0]);
        auto socket = std::make_unique<CClientSocket>();
        // The socket object owns this end from here and closes it; only the other end is closed by
        // hand.
        socket->adopt(pair[1], "127.0.0.1", 0);
        auto controller = std::make_unique<CScannerController>(host, ControllerSettings{});
        controller->BeginServiceRQ(std::move(socket));
        // The limit turns a hang-up that goes unnoticed into a failed expectation instead of a
        // test that never ends.
        const uint32_t start = platform::tickCount();
        while (controller->connected() && platform::tickCount() - start < 5000) platform::sleepMs(1);
        EXPECT_FALSE(controller->connected());
        controller->stop();
        EXPECT_EQ(controller->state(), kDisconnected);
        controller.reset();
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kvomgr
