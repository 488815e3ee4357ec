// Raw device commands to a network scanner through ZQ: an application enters
// MTR through ZQQHVMTRI, asks for a raw scan of two packets with "SLFC" and
// collects them with two "SLTZ"; the simulated scanner answers each "OKOK".
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "sim/network_scanner/network_scanner.h"
#include "zq/zq.h"

namespace netmtr {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MtrSeen {
public:
    static MtrSeen& get() {
        static MtrSeen s;
        return s;
    }
    void note(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock_);
        names_.push_back(name);
        changed_.notify_all();
    }
    size_t count(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const std::string& s : names_) n += s == name;
        return n;
    }
    bool waitFor(const std::string& name, size_t times = 1, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] {
            size_t n = 0;
            for (const std::string& s : names_) n += s == name;
            return n >= times;
        });
    }
    void setImage(std::vector<uint8_t> image) {
        std::lock_guard<std::mutex> guard(lock_);
        image_ = std::move(image);
    }
    std::vector<uint8_t> image() {
        std::lock_guard<std::mutex> guard(lock_);
        return image_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::vector<uint8_t> image_;
};

int freeMtrBasePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t length = sizeof at;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &length);
        ::close(probe);
        const int base = ntohs(at.sin_port);
        if (base + 8 > 65535) continue;
        bool free = true;
        for (int p = base; p <= base + 8 && free; ++p) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(p));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
        }
        if (free) return base;
    }
    return 0;
}

TEST(NetworkScannerMtr, ARawScanOfTwoPacketsReachesTheApplicationAsOneFrontImage) {
    const fs::path root = fs::temp_directory_path() / ("kvomgr_mtr_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "write");
    fs::create_directories(root / "patch");
    std::ofstream(root / "patch" / "DeridezOdarudManager.ini")
        << "[General]\nIpAddressBase=127.0.0.1\nServerMode=1\n";
    std::ofstream(root / "patch" / "DEVICE.INI") << "[TRACK]\nShutdownDelay23=0\n";
    const int port = freeMtrBasePort();
    ASSERT_NE(port, 0);

    sim::net::SimulatedNetworkScanner scanner;  // "SLTZ" answers carry 1300 bytes
    ASSERT_TRUE(scanner.start());
    const intptr_t opened =
        ZQOpenHandleEx(ZQ_DEVICE_DERIDEZODARUD, (root / "write").c_str(), (root / "patch").c_str(), 0);
    ASSERT_GT(opened, 0);
    PrandekHandle* handle = reinterpret_cast<PrandekHandle*>(opened);
    ZQCallbackTable table{};
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweredUp = [](PrandekHandle*) { MtrSeen::get().note("PoweredUp"); };
    table.Connected = [](PrandekHandle*) { MtrSeen::get().note("Connected"); };
    table.DocImageComplete = [](PrandekHandle* h) {
        const auto* p = static_cast<const uint8_t*>(getZQimg1FrontPtr(h));
        const int32_t size = getZQimg1FrontSize(h);
        MtrSeen::get().setImage(p && size > 0 ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>{});
        MtrSeen::get().note("DocImageComplete");
    };
    ASSERT_EQ(ZQSetCallBacks(handle, &table), 0);
    ZQMtrCallbackTable mtrTable{};
    mtrTable.size = ZQ_MTR_CALLBACK_TABLE_SIZE;
    mtrTable.MTREntered = [](PrandekHandle*) { MtrSeen::get().note("MTREntered"); };
    mtrTable.MTRResponseBinary = [](PrandekHandle*) { MtrSeen::get().note("MTRResponseBinary"); };
    ASSERT_EQ(ZQQHVMTRC(handle, &mtrTable), 0);

    setZQpupSorterIdentifier(handle, scanner.sorterIdentifier().c_str());
    setZQpupIpAddressBase(handle, "127.0.0.1");
    setZQpupBaseNetworkPortNumber(handle, port);
    ASSERT_EQ(ZQPowerUp(handle), 0);
    ASSERT_TRUE(MtrSeen::get().waitFor("Connected"));
    ASSERT_TRUE(MtrSeen::get().waitFor("PoweredUp"));
    const ZQMtrInterface* mtr = ZQQHVMTRI();
    ASSERT_EQ(mtr->Enter(handle), 0);
    ASSERT_TRUE(MtrSeen::get().waitFor("MTREntered"));

    // Each command: its answer's status, and whether the image has come.
    const struct {
        const char* letters;
        uint8_t parameter;
        bool imageAfter;
    } steps[] = {{"SLFC", 2, false}, {"SLTZ", 1, false}, {"SLTZ", 0, true}};
    size_t answers = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.letters);
        std::vector<uint8_t> block(6144, 0);
        std::memcpy(block.data(), step.letters, 4);
        block[4] = step.parameter;
        ASSERT_EQ(mtr->SendBinary(handle, block.data(), static_cast<uint32_t>(block.size())), 0);
        ASSERT_TRUE(MtrSeen::get().waitFor("MTRResponseBinary", ++answers));
        std::vector<uint8_t> out(6144);
        int32_t length = 0;
        ASSERT_EQ(mtr->GetResponseBinary(handle, out.data(), static_cast<int32_t>(out.size()), &length), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 4), "OKOK");
        if (step.imageAfter) {
            ASSERT_TRUE(MtrSeen::get().waitFor("DocImageComplete"));
        } else {
            EXPECT_EQ(MtrSeen::get().count("DocImageComplete"), 0u);
        }
    }
    // Two packets of 1296 data bytes each, one after the other.
    const std::vector<uint8_t> image = MtrSeen::get().image();
    ASSERT_EQ(image.size(), 2592u);
    for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image[i], static_cast<uint8_t>((i % 1296) * 7)) << i;

    ZQCloseHandle(handle);
    scanner.stop();
    fs::remove_all(root);
}

}  // namespace netmtr
