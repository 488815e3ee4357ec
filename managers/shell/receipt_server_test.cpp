#include "managers/shell/receipt_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/controller/usb/wire.h"
#include "managers/shell/receipt_client.h"
#include "platform/threads.h"

namespace kvmgr {
namespace {

using namespace receipt;
using namespace std::chrono_literals;

class ReceiptEndpointTest : public ::testing::Test {
protected:
    ReceiptEndpointTest() {
        // Socket paths are short: the pid keeps concurrent test processes apart.
        endpoint_ = "Rcpt" + std::to_string(::getpid());
        ReceiptServerOptions options;
        options.endpoint = endpoint_;
        options.printStatus = [this](uint32_t) { return status_.load(); };
        options.submit = [this](const ReceiptPrintJob& job) {
            std::lock_guard guard(lock_);
            submitted_.push_back(job.image);
            if (const int64_t outcome = answer_.load(); outcome >= 0)
                server_->ReceiptPrintDone(static_cast<uint32_t>(outcome));
            return true;
        };
        server_ = std::make_unique<ReceiptServer>(std::move(options));
        std::string error;
        EXPECT_TRUE(server_->listen(&error)) << error;
        thread_ = std::thread([this] { server_->ReceiptServerThread(); });
    }
    ~ReceiptEndpointTest() override {
        server_->stop();
        thread_.join();
    }
    ReceiptClient client() {
        ReceiptClient c;
        EXPECT_TRUE(c.connect(endpoint_));
        return c;
    }

    std::string endpoint_;
    std::atomic<int32_t> status_{kReadyToPrint};
    std::atomic<int64_t> answer_{-1};  // the outcome the controller gives at once; -1: none
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> submitted_;
    std::size_t submittedCount() {
        std::lock_guard guard(lock_);
        return submitted_.size();
    }
    std::unique_ptr<ReceiptServer> server_;
    std::thread thread_;
};

TEST_F(ReceiptEndpointTest, UnitZeroOpensOnlyByItsNameAndItsContextAnswersOnlyWhileOpen) {
    ReceiptClient c = client();
    EXPECT_EQ(c.PingRPC(), kOk);
    uint64_t context = 0;
    int32_t status = -1;
    // A fresh endpoint: the wrong name leaves the unit closed.
    EXPECT_EQ(c.OpenScannerPrint("1", context), kWrongScannerName);
    EXPECT_EQ(c.GetScannerPrintStatus(kUnitContext, status), kUnknownContext);
    EXPECT_EQ(c.OpenScannerPrint(nullptr, context), kWrongScannerName);

    ASSERT_EQ(c.OpenScannerPrint("0", context), kOk);
    EXPECT_EQ(context, kUnitContext);
    EXPECT_EQ(c.CloseScannerPrint(77), kUnknownContext);
    EXPECT_EQ(c.GetScannerPrintStatus(context, status), kOk) << "an unknown context leaves unit 0 open";
    EXPECT_EQ(status, kReadyToPrint);
    EXPECT_EQ(c.EndPrintJob(context), kUnknownContext) << "no job started";
    EXPECT_EQ(c.CloseScannerPrint(context), kOk);
    EXPECT_EQ(c.GetScannerPrintStatus(context, status), kUnknownContext);
    EXPECT_EQ(c.CloseScannerPrint(context), kUnknownContext);
}

TEST_F(ReceiptEndpointTest, APrintIsRefusedBeforeItsJobAndWhileTheScannerCannotPrint) {
    ReceiptClient c = client();
    uint64_t context = 0;
    ASSERT_EQ(c.OpenScannerPrint("0", context), kOk);
    const std::vector<uint8_t> image(100, 0x5A);
    int32_t status = -1;
    EXPECT_EQ(c.PrintToScanner(context, image.data(), 100, 0, 0, status), kCannotPrintNow);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(c.StartPrintJob(context), kOk);
    for (int32_t scannerStatus : {kBusy, kNotReady}) {
        status_ = scannerStatus;
        EXPECT_EQ(c.PrintToScanner(context, image.data(), 100, 0, 0, status), kCannotPrintNow);
        EXPECT_EQ(status, scannerStatus);
    }
    EXPECT_EQ(submittedCount(), 0u) << "nothing reached the controller";
}

TEST_F(ReceiptEndpointTest, APrintReturnsTheControllersOutcomeAndASecondOneMeanwhileIsBusy) {
    ReceiptClient first = client();
    uint64_t context = 0;
    ASSERT_EQ(first.OpenScannerPrint("0", context), kOk);
    ASSERT_EQ(first.StartPrintJob(context), kOk);
    const std::vector<uint8_t> image{1, 2, 3, 4, 5};
    auto running = std::async(std::launch::async, [&] {
        int32_t status = -1;
        const uint32_t erc = first.PrintToScanner(context, image.data(), 5, 1, 2, status);
        return std::make_pair(erc, status);
    });
    while (submittedCount() == 0) std::this_thread::sleep_for(1ms);
    ReceiptClient second = client();
    int32_t status = -1;
    EXPECT_EQ(second.PrintToScanner(context, image.data(), 5, 1, 2, status), kCannotPrintNow);
    EXPECT_EQ(status, kBusy);
    EXPECT_EQ(submittedCount(), 1u);
    server_->ReceiptPrintDone(4);
    const auto [erc, firstStatus] = running.get();
    EXPECT_EQ(erc, 4u);
    EXPECT_EQ(firstStatus, 4);
    {
        std::lock_guard guard(lock_);
        EXPECT_EQ(submitted_.front(), image);
    }

    answer_ = 0;
    EXPECT_EQ(second.PrintToScanner(context, image.data(), 5, 1, 2, status), kOk);
    EXPECT_EQ(status, 0);
}

TEST_F(ReceiptEndpointTest, TheStopEndsAPrintsWait) {
    ReceiptClient c = client();
    uint64_t context = 0;
    ASSERT_EQ(c.OpenScannerPrint("0", context), kOk);
    ASSERT_EQ(c.StartPrintJob(context), kOk);
    const uint8_t byte = 7;
    auto running = std::async(std::launch::async, [&] {
        int32_t status = -1;
        return c.PrintToScanner(context, &byte, 1, 0, 0, status);
    });
    while (submittedCount() == 0) std::this_thread::sleep_for(1ms);
    server_->stop();
    EXPECT_EQ(running.get(), kCannotPrintNow);
}

TEST_F(ReceiptEndpointTest, AWrongInterfaceVersionOrAnImageOfTheWrongLengthEndsTheConnection) {
    ReceiptClient wrong;
    ASSERT_TRUE(wrong.connectWithVersion(endpoint_, 2, 0));
    EXPECT_EQ(wrong.PingRPC(), kClientBroken);

    platform::LocalConnection raw = platform::LocalConnection::connect(endpoint_);
    ASSERT_TRUE(raw.valid());
    uint8_t bind[kBindFrameBytes];
    std::memcpy(bind, kInterfaceId.data(), kInterfaceId.size());
    wire::storeLe16(bind + 16, kVersionMajor);
    wire::storeLe16(bind + 18, kVersionMinor);
    ASSERT_TRUE(raw.sendAll(bind, sizeof bind));
    // PrintToScanner with 2 image bytes but a length of 3.
    std::vector<uint8_t> frame(4 + 8 + 4 + 2 + 12, 0);
    wire::storeLe32(frame.data(), kPrintToScanner);
    wire::storeLe32(frame.data() + 4, static_cast<uint32_t>(kUnitContext));
    wire::storeLe32(frame.data() + 12, 2);
    wire::storeLe32(frame.data() + 18, 3);
    ASSERT_TRUE(raw.sendAll(frame.data(), frame.size()));
    uint8_t answer[4];
    EXPECT_FALSE(raw.receiveAll(answer, sizeof answer, 5000)) << "closed without an answer";
    EXPECT_EQ(submittedCount(), 0u);
}

TEST_F(ReceiptEndpointTest, APeerOfAnotherUserIsNotServed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Everything the child needs is made before the fork: it only makes
    // system calls.
    const std::string path = platform::localEndpointPath(endpoint_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    uint8_t bind[kBindFrameBytes + 4] = {};
    std::memcpy(bind, kInterfaceId.data(), kInterfaceId.size());
    wire::storeLe16(bind + 16, kVersionMajor);
    wire::storeLe16(bind + 18, kVersionMinor);  // then procedure 0, PingRPC
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        uint8_t answer[4];
        ::_exit(::write(fd, bind, sizeof bind) == static_cast<ssize_t>(sizeof bind) && ::read(fd, answer, 4) == 4 ? 0
                                                                                                              : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace kvmgr
