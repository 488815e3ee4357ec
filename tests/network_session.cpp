#include "tests/network_session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

namespace e2e {

namespace fs = std::filesystem;

namespace {

bool bindsOnLoopback(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return bound;
}

// The ports the system hands out for outgoing connections: a base among them
// could be taken between this check and the scenario's bind by a connection
// of a test running beside it.
std::pair<int, int> ephemeralPorts() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return {low, high};
}

}  // namespace

int freeNetworkBasePort() {
    const auto [low, high] = ephemeralPorts();
    // Below the ephemeral range when it leaves room, else above it.
    const bool roomBelow = low > 10000 + 9;
    const int first = roomBelow ? 10000 : high + 1;
    const int last = roomBelow ? low - 9 : 65535 - 8;
    if (last <= first) return 0;
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> base(first, last - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int candidate = base(pick);
        bool free = true;
        for (int p = candidate; p <= candidate + 8 && free; ++p) free = bindsOnLoopback(p);
        if (free) return candidate;
    }
    return 0;
}

std::string wholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void expectGolden(const std::string& name, const std::string& actual) {
    const fs::path golden = fs::path(E2E_TESTDATA_DIR) / name;
    if (std::getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    const std::string expected = wholeFile(golden);
    ASSERT_FALSE(expected.empty()) << golden;
    EXPECT_EQ(actual.size(), expected.size()) << name;
    if (actual == expected) return;
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    ADD_FAILURE() << name << " differs from its golden file first at byte " << at;
}

void NetworkSession::SetUp() {
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    root_ = fs::temp_directory_path() / (suite + "_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    write_ = root_ / "write";
    fs::create_directories(write_ / "Config");
    fs::create_directories(root_ / "patch");
    port_ = freeNetworkBasePort();
    ASSERT_NE(port_, 0);
}

void NetworkSession::TearDown() {
    close();
    scanner_.stop();
    if (HasFailure() && std::getenv("NETWORK_KEEP")) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void NetworkSession::managerIni(const std::string& extra) {
    std::ofstream(root_ / "patch" / "DeridezOdarudManager.ini")
        << "[General]\nIpAddressBase=127.0.0.1\nServerMode=1\nEnableRealtimeTrace=1\n" << extra;
}

void NetworkSession::open(const ZQCallbackTable& table) {
    if (!fs::exists(root_ / "patch" / "DeridezOdarudManager.ini")) managerIni();
    const intptr_t r = ZQOpenHandleEx(ZQ_DEVICE_DERIDEZODARUD, write_.c_str(), (root_ / "patch").c_str(), 0);
    ASSERT_GT(r, 0);
    handle_ = reinterpret_cast<PrandekHandle*>(r);
    ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
}

void NetworkSession::close() {
    if (handle_) ZQCloseHandle(handle_);
    handle_ = nullptr;
}

void NetworkSession::invite(sim::net::SimulatedNetworkScanner& scanner) {
    setZQpupSorterIdentifier(handle_, scanner.sorterIdentifier().c_str());
    setZQpupIpAddressBase(handle_, "127.0.0.1");
    setZQpupBaseNetworkPortNumber(handle_, port_);
    ASSERT_EQ(ZQPowerUp(handle_), 0);
}

}  // namespace e2e
