// Raw device commands to a network scanner through ZQ: an application enters
// MTR through ZQQHVMTRI, asks for a raw scan of two packets with "SLFC" and
// collects them with two "SLTZ"; the simulated scanner answers each "OKOK".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/network_session.h"
#include "zq/zq.h"

namespace netmtr {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one raw scan from start to finish and checks every byte of the resulting image. The
// callbacks are lambdas that capture nothing, so they record into a single process-wide object,
// while the test body blocks on that record before it takes its next step. The order matters: the
// scanner starts, the handle opens with its callbacks, the MTR callbacks are registered, the
// scanner is invited, and MTR is entered only after both connection and power-up were noted. Each
// command then waits for its own answer before the next is sent.
class MtrSeen {
public:
    // Built on first use and kept until the process ends. Nothing clears names_, so counts run
    // over everything noted since then.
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
    // Counts over the whole history, so a callback that came before the call satisfies it at once.
    // For the same reason times is a running total: the third answer is awaited with 3, not 1.
    // Returns false when the limit passes first.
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

using NetworkScannerMtr = e2e::NetworkSession;

TEST_F(NetworkScannerMtr, ARawScanOfTwoPacketsReachesTheApplicationAsOneFrontImage) {
    // Has to be in place before open, because patch files are taken over when the manager starts.
    std::ofstream(root_ / "patch" / "DEVICE.INI") << "[TRACK]\nShutdownDelay23=0\n";
    ASSERT_TRUE(scanner_.start());  // "SLTZ" answers carry 1300 bytes
    ZQCallbackTable table{};
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweredUp = [](PrandekHandle*) { MtrSeen::get().note("PoweredUp"); };
    table.Connected = [](PrandekHandle*) { MtrSeen::get().note("Connected"); };
    table.DocImageComplete = [](PrandekHandle* h) {
        const auto* p = static_cast<const uint8_t*>(getZQimg1FrontPtr(h));
        const int32_t size = getZQimg1FrontSize(h);
        // The bytes are copied while the callback runs. A null pointer or a size of zero or less
        // stores an empty image, which the size check at the end then reports.
        MtrSeen::get().setImage(p && size > 0 ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>{});
        // Noted after the image is stored, so whoever wakes on this name already finds the image.
        MtrSeen::get().note("DocImageComplete");
    };
    ASSERT_NO_FATAL_FAILURE(open(table));
    PrandekHandle* handle = handle_;
    ZQMtrCallbackTable mtrTable{};
    mtrTable.size = ZQ_MTR_CALLBACK_TABLE_SIZE;
    mtrTable.MTREntered = [](PrandekHandle*) { MtrSeen::get().note("MTREntered"); };
    mtrTable.MTRResponseBinary = [](PrandekHandle*) { MtrSeen::get().note("MTRResponseBinary"); };
    ASSERT_EQ(ZQQHVMTRC(handle, &mtrTable), 0);

    ASSERT_NO_FATAL_FAILURE(invite());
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
    // Running total of binary answers, raised once per command to match how waitFor counts.
    size_t answers = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.letters);
        // A command is a zeroed block of 6144 bytes with the four letters in bytes 0 to 3, without
        // a terminator, and the parameter in byte 4.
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
    // An answer of 1300 bytes less its four status bytes leaves 1296, and two of them make 2592.
    ASSERT_EQ(image.size(), 2592u);
    // The pattern restarts with each packet: byte 1295 is 9065 modulo 256, or 105, and byte 1296
    // is 0 again. A byte lost or added at the seam would shift what follows.
    for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image[i], static_cast<uint8_t>((i % 1296) * 7)) << i;
}

}  // namespace netmtr
