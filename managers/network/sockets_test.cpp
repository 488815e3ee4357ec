#include "managers/network/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "managers/network/testing/trace_capture.h"

namespace kvomgr {
namespace {

// A listener on a free loopback port and a peer connected to it.
struct Connection {
    CServerSocket server;
    std::unique_ptr<CClientSocket> accepted;
    int peer = -1;
    int port = 0;

    Connection() {
        for (port = 42000 + (::getpid() % 500) * 7; !server.Open(port, "127.0.0.1"); ++port) {
        }
        peer = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = ::inet_addr("127.0.0.1");
        EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        accepted = server.AwaitForConnection();
        EXPECT_NE(accepted, nullptr);
    }
    ~Connection() {
        if (peer >= 0) ::close(peer);
    }
    void send(size_t bytes) {
        std::vector<char> data(bytes, 'x');
        ASSERT_EQ(::write(peer, data.data(), data.size()), static_cast<ssize_t>(bytes));
    }
};

TEST(Sockets, ReadsAndWaitsGiveTheirResults) {
    testing::TraceCapture trace;
    char buffer[2000];
    {
        Connection c;  // Read of 327 from a peer that sends 100 and closes
        c.send(100);
        ::close(std::exchange(c.peer, -1));
        EXPECT_EQ(c.accepted->Read(buffer, 327), 100);
        EXPECT_EQ(c.accepted->Read(buffer, 327), 0);
        EXPECT_STREQ(c.accepted->peerAddress(), "127.0.0.1");
    }
    {
        Connection c;  // ReadFrom takes one file-transfer header at most
        c.send(1000);
        usleep(50000);
        EXPECT_EQ(c.accepted->ReadFrom(buffer, "127.0.0.1", 0), 327);
        EXPECT_EQ(c.accepted->Write("abc", 3), 3);
        EXPECT_EQ(c.accepted->WriteTo("de", 2, "127.0.0.1", 0), 2);
        EXPECT_EQ(::read(c.peer, buffer, sizeof buffer), 5);
    }
    {
        Connection c;  // a peer that resets the connection
        linger abort{1, 0};
        ::setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(c.peer, -1));
        usleep(50000);
        EXPECT_EQ(c.accepted->Read(buffer, 10), -1);
        EXPECT_EQ(c.accepted->lastError(), kWsaConnectionReset);
        EXPECT_NE(trace.text().find("was closed by the remote host"), std::string::npos);
    }
}

TEST(Sockets, ReadFromOnASilentConnectionGivesZeroAfterFifteenSeconds) {
    testing::TraceCapture trace;
    Connection c;
    char buffer[400];
    EXPECT_EQ(c.accepted->ReadFrom(buffer, "127.0.0.1", 0), 0);
    const std::string expected = "The socket " + std::to_string(c.accepted->handle()) +
                                 " CClientSocket::ReadFrom(), call to select() returned 0 for timed wait 15000";
    EXPECT_NE(trace.text().find(expected), std::string::npos) << trace.text();
}

TEST(Sockets, OpenOnAHeldPortFailsWithTheBindTextAndLeavesNoSocket) {
    testing::TraceCapture trace;
    Connection holder;
    CServerSocket second;
    EXPECT_FALSE(second.Open(holder.port, "127.0.0.1"));
    EXPECT_EQ(second.handle(), kInvalidSocket);
    EXPECT_EQ(second.lastError(), kWsaAddressInUse);
    const std::string expected = "CServerSocket::Open(127.0.0.1:" + std::to_string(holder.port) +
                                 ") failed, bind() return: SOCKET_ERROR,  WSAGetLastError() return: 10048 - ERROR";
    EXPECT_NE(trace.text().find(expected), std::string::npos) << trace.text();
    // A listener closed again binds at once.
    holder.server.Close();
    EXPECT_TRUE(second.Open(holder.port, "127.0.0.1"));
}

TEST(Sockets, InterruptEndsAWaitForAConnection) {
    CServerSocket server;
    int port = 43000 + (::getpid() % 500) * 3;
    while (!server.Open(port, "127.0.0.1")) ++port;
    std::unique_ptr<CClientSocket> got = std::make_unique<CClientSocket>();
    std::thread waiter([&] { got = server.AwaitForConnection(); });
    usleep(100000);
    server.Interrupt();
    waiter.join();
    EXPECT_EQ(got, nullptr);
}

TEST(Sockets, TheLastSocketObjectTakesTheSocketLayerDown) {
    const int before = CClientSocket::liveObjects();
    {
        CClientSocket one;
        EXPECT_TRUE(CClientSocket::winsockReady());
        EXPECT_EQ(CClientSocket::liveObjects(), before + 1);
    }
    EXPECT_EQ(CClientSocket::liveObjects(), before);
    if (before == 0) {
        EXPECT_FALSE(CClientSocket::winsockReady());
    }
}

TEST(Sockets, WinsockCodesOfSystemErrors) {
    const std::pair<int, uint32_t> table[] = {
        {EAGAIN, 10035}, {ECONNRESET, 10054}, {EPIPE, 10054}, {EADDRINUSE, 10048}, {ECONNREFUSED, 10061},
        {ENOTCONN, 10057}, {ETIMEDOUT, 10060}, {EBADF, 10009}, {EINVAL, 10022},
    };
    for (const auto& [error, code] : table) EXPECT_EQ(winsockError(error), code) << error;
}

}  // namespace
}  // namespace kvomgr
