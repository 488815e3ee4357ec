// An application whose process ends while the scanner flows, seen at the
// link: the manager runs in this process, a stand-in child's process id is
// the application's, and the test writes the methods and reads the events as
// the library would. Through ZQ this cannot be shown, since the manager lives
// in the application's process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"
#include "interface/link/link_records.h"
#include "interface/link/link_ring.h"
#include "managers/network/manager_entry.h"
#include "managers/network/scanner_protocol.h"
#include "platform/ini_file.h"
#include "platform/kernel_objects.h"
#include "platform/timing.h"
#include "sim/documents/document.h"
#include "sim/network_scanner/network_scanner.h"

namespace kvomgr {
namespace {

namespace fs = std::filesystem;

// The application's end of the link, written by hand.
class LinkApplication {
public:
    bool open() {
        mapping_ = platform::openFileMapping(zqlink::kZqMemoryName);
        if (!mapping_) return false;
        view_ = platform::MappedView::map(mapping_, 0, zqlink::kZqMemorySize);
        methodWritten_ = platform::openEvent(zqlink::kZqTrackOutName);
        eventWritten_ = platform::openEvent(zqlink::kZqTrackInName);
        return view_ && methodWritten_ && eventWritten_;
    }
    zqlink::ZqLinkBlock* block() const { return static_cast<zqlink::ZqLinkBlock*>(view_.data()); }
    bool send(const void* record, size_t size) {
        if (!zqlink::LinkRing::methods(block()).tryWrite(record, size)) return false;
        platform::setEvent(methodWritten_);
        return true;
    }
    template <typename Method>
    bool send(uint32_t id, Method method) {
        method.id = id;
        return send(&method, sizeof method);
    }
    // The next event of this id within the limit, the ones before it passed over.
    std::optional<std::vector<uint8_t>> waitFor(int id, uint32_t limitMs) {
        const uint32_t start = platform::tickCount();
        std::vector<uint8_t> record(zqlink::kEventSlotSize);
        while (platform::tickCount() - start < limitMs) {
            const zqlink::RingRead read = zqlink::LinkRing::events(block()).tryRead(
                record.data(), record.size(), [](int e) { return zqlink::eventWriteSize(e); });
            if (!read.taken) {
                platform::waitOne(eventWritten_, 50);
                continue;
            }
            if (read.id == id) return std::vector<uint8_t>(record.begin(), record.begin() + read.bytes);
        }
        return std::nullopt;
    }

private:
    platform::Handle mapping_, methodWritten_, eventWritten_;
    platform::MappedView view_;
};

std::vector<sim::documents::DocumentSpec> vanishingDocuments(int count) {
    std::vector<sim::documents::DocumentSpec> docs;
    for (int i = 0; i < count; ++i)
        docs.push_back(sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque,
                                                    static_cast<uint32_t>(30 + i)));
    return docs;
}

class VanishedApplication : public ::testing::Test {
protected:
    void SetUp() override {
        // The stand-in application: it only waits to be killed.
        standIn_ = ::fork();
        ASSERT_GE(standIn_, 0);
        if (standIn_ == 0) {
            for (;;) ::pause();
        }
        root_ = fs::temp_directory_path() / ("kvomgr_vanished_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "Config");
        port_ = 24000 + static_cast<int>(::getpid() % 3000) * 10;
        std::ofstream(root_ / "Config/DeridezOdarudManager.ini")
            << "[General]\nIpAddressBase=127.0.0.1\nServerMode=1\nBaseNetworkPortNumber=" << port_ << "\n";
        platform::ini::clearCache();
        scanner_.loadHopper(vanishingDocuments(20));
        ASSERT_TRUE(scanner_.start());
        static const int module = 0;
        ASSERT_EQ(ManagerInit(nullptr, root_.c_str(), root_.c_str(), &module, 0, nullptr), kManagerStarted);
        ASSERT_TRUE(app_.open());
    }
    void TearDown() override {
        ManagerShutdown();
        scanner_.stop();
        if (standIn_ > 0) {
            ::kill(standIn_, SIGKILL);
            ::waitpid(standIn_, nullptr, 0);
        }
        fs::remove_all(root_);
    }
    // Powered up, ready and flowing for the application of this process id,
    // until the first document was read.
    void flowAs(uint32_t pid, bool firstConnection) {
        zqlink::storeAppProcessId(app_.block(), pid);
        zqlink::MethodPowerUp powerUp{};
        std::snprintf(powerUp.sorterIdentifier, sizeof powerUp.sorterIdentifier, "%s",
                      scanner_.sorterIdentifier().c_str());
        std::snprintf(powerUp.ipAddressBase, sizeof powerUp.ipAddressBase, "127.0.0.1");
        powerUp.baseNetworkPortNumber = port_;
        ASSERT_TRUE(app_.send(zqlink::M_POWERUP, powerUp));
        ASSERT_TRUE(app_.waitFor(zqlink::E_POWEREDUP, 20000));
        // A scanner still connected is announced before the power-up.
        if (firstConnection) {
            ASSERT_TRUE(app_.waitFor(zqlink::E_CONNECTED, 20000));
        }
        ASSERT_TRUE(app_.send(zqlink::M_READYTOPROCESS, zqlink::MethodReadyToProcess{}));
        ASSERT_TRUE(app_.waitFor(zqlink::E_READYTOPROCESS, 20000));
        ASSERT_TRUE(app_.send(zqlink::M_STARTFLOW, zqlink::MethodStartFlow{}));
        ASSERT_TRUE(app_.waitFor(zqlink::E_DOCREADCOMPLETE, 20000));
    }
    // Positions of the methods of this id that the scanner received, with
    // the DIN of each M_PROCESSDOC.
    std::vector<std::pair<size_t, int32_t>> received(uint32_t id) const {
        std::vector<std::pair<size_t, int32_t>> out;
        const auto methods = scanner_.methods();
        for (size_t i = 0; i < methods.size(); ++i) {
            if (methods[i].size() < 4 || rq::get<uint32_t>(methods[i].data(), 0) != id) continue;
            out.emplace_back(i, methods[i].size() >= 552 ? rq::get<int32_t>(methods[i].data(), 548) : 0);
        }
        return out;
    }

    fs::path root_;
    int port_ = 0;
    pid_t standIn_ = -1;
    sim::net::SimulatedNetworkScanner scanner_;
    LinkApplication app_;
};

TEST_F(VanishedApplication, AnApplicationKilledWhileFlowingStopsTheFlowAndLetsEachReadDocumentGo) {
    ASSERT_NO_FATAL_FAILURE(flowAs(static_cast<uint32_t>(standIn_), true));
    ASSERT_TRUE(received(rq::M_PROCESSDOC).empty());
    ::kill(standIn_, SIGKILL);
    ::waitpid(standIn_, nullptr, 0);
    standIn_ = -1;

    // The stop first, then a process-document method with DIN 0 for the
    // document the scanner read.
    for (int look = 0; look < 500 && received(rq::M_PROCESSDOC).empty(); ++look) platform::sleepMs(20);
    const auto stops = received(rq::M_STOPFLOW);
    const auto processed = received(rq::M_PROCESSDOC);
    ASSERT_EQ(stops.size(), 1u);
    ASSERT_FALSE(processed.empty());
    EXPECT_LT(stops[0].first, processed[0].first);
    for (const auto& [at, din] : processed) EXPECT_EQ(din, 0) << at;

    // A new application powers up and scans.
    ASSERT_NO_FATAL_FAILURE(flowAs(static_cast<uint32_t>(::getpid()), false));
    zqlink::MethodProcessDoc process{};
    process.appDocDin = 77;
    process.stkPocket = 1;
    process.imgOptions = 0x5;
    ASSERT_TRUE(app_.send(zqlink::M_PROCESSDOC, process));
    const auto complete = app_.waitFor(zqlink::E_PROCESSDOCCOMPLETE, 20000);
    ASSERT_TRUE(complete);
    EXPECT_EQ(rq::get<int32_t>(complete->data(), 14), 77);
    EXPECT_EQ(received(rq::M_PROCESSDOC).back().second, 77);
    zqlink::storeAppProcessId(app_.block(), 0);
}

}  // namespace
}  // namespace kvomgr
