// The raw device-command table on an open device.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/testing/open_device.h"
#include "zq/zq.h"

namespace {

using namespace zqlink;
using fakemgr::recordOf;
using prandek_test::callbacks;

// Returns a copy made under the lock, so the caller can read it while the list goes on growing.
// back() needs at least one entry, so the tests wait for the expected number of methods first.
fakemgr::Record lastMethod() {
    std::lock_guard<std::mutex> guard(fakemgr::control().lock);
    return fakemgr::control().methods.back();
}

class MtrInterface : public prandek_test::OpenDevice {
protected:
    // Loads both replies before the first call, since each call is followed by a wait for the
    // event it triggers. Power-up and enter are the two methods that the tests count before their
    // own, which is why their first send is awaited as number 3. A failed ASSERT here returns from
    // this helper only, not from the test that called it.
    void enterMtr() {
        EventMtrState entered{};
        entered.id = E_MTRENTERED;
        EventPoweredUp poweredUp{};
        poweredUp.id = E_POWEREDUP;
        {
            std::lock_guard<std::mutex> guard(fakemgr::control().lock);
            fakemgr::control().replies[M_POWERUP] = {recordOf(poweredUp)};
            fakemgr::control().replies[M_MTRENTER] = {recordOf(entered)};
        }
        ASSERT_EQ(ZQPowerUp(handle_), 0);
        ASSERT_TRUE(callbacks().waitFor("PoweredUp"));
        ASSERT_EQ(mtr->Enter(handle_), 0);
        ASSERT_TRUE(callbacks().waitFor("MTREntered"));
        ASSERT_EQ(getZQtTrackState(handle_), 7);
    }
    // Fetched without a handle, so each call through the table passes handle_ itself.
    const ZQMtrInterface* mtr = ZQQHVMTRI();
};

TEST_F(MtrInterface, TextCommandAndResponse) {
    enterMtr();
    ASSERT_EQ(setZQtSorterId(handle_, 3), 0);
    ASSERT_EQ(mtr->SetCommandText(handle_, "0A1Bf"), 0);
    ASSERT_EQ(mtr->Send(handle_), 0);
    ASSERT_TRUE(fakemgr::control().waitForMethods(3, std::chrono::milliseconds(5000)));
    const fakemgr::Record send = lastMethod();
    ASSERT_EQ(send.size(), 269u);
    MethodMtr block;
    std::memcpy(&block, send.data(), sizeof block);
    EXPECT_EQ(block.id, M_MTRSEND);
    // The block carries the id set through setZQtSorterId before the send.
    EXPECT_EQ(block.sorterId, 3u);
    EXPECT_EQ(block.command[0], 0x0A);
    EXPECT_EQ(block.command[1], 0x1B);
    EXPECT_EQ(block.command[2], 0);  // the single digit left over is ignored

    EventMtrResponse response{};
    response.id = E_MTRRESPONSE;
    response.sorterId = 4;
    for (size_t i = 0; i < kMtrCommandSize; ++i) response.response[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(fakemgr::control().postEvent(recordOf(response)));
    ASSERT_TRUE(callbacks().waitFor("MTRResponse"));
    EXPECT_EQ(mtr->GetResponseText(handle_, nullptr, 0), 96);
    std::vector<char> text(600);
    EXPECT_EQ(mtr->GetResponseText(handle_, text.data(), 600), 0);
    // Two hex digits for each of 261 response bytes give 522 characters, and 600 leaves room for
    // the terminator.
    ASSERT_EQ(std::strlen(text.data()), 522u);
    EXPECT_EQ(std::string(text.data(), 6), "00070e");
    EXPECT_EQ(std::string(text.data() + 2 * 37, 2), "03");  // 37 * 7 = 259 = 0x103
    EXPECT_EQ(text.data()[2 * 36], 'f');                      // 252 = 0xfc
    // The response event's sorter id replaces the 3 set earlier.
    EXPECT_EQ(getZQtSorterId(handle_), 4);
    char small[8];
    EXPECT_EQ(mtr->GetResponseText(handle_, small, 8), ZQ_RESULT_BAD_ARGUMENT);
    // Too small a buffer is still filled: the bytes 00 07 0e 15 are cut after seven digits,
    // leaving the eighth place for the terminator.
    EXPECT_STREQ(small, "00070e1");

    EventMtrState exited{};
    exited.id = E_MTREXITED;
    {
        std::lock_guard<std::mutex> guard(fakemgr::control().lock);
        fakemgr::control().replies[M_MTREXIT] = {recordOf(exited)};
    }
    ASSERT_EQ(mtr->Exit(handle_), 0);
    ASSERT_TRUE(callbacks().waitFor("MTRExited"));
    EXPECT_EQ(getZQtTrackState(handle_), 2);
}

TEST_F(MtrInterface, BinaryCommandsAndLongsAreBounded) {
    enterMtr();
    std::vector<uint8_t> data(7000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    // The call reports an error, yet the first 6144 bytes are kept, as the read back below shows.
    EXPECT_EQ(mtr->SetCommandBinary(handle_, data.data(), 7000), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(mtr->GetResponseBinary(handle_, nullptr, 0, nullptr), 231);
    std::vector<uint8_t> back(7000);
    int32_t length = 0;
    EXPECT_EQ(mtr->GetResponseBinary(handle_, back.data(), 7000, &length), 0);
    EXPECT_EQ(length, 6144);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), 6144), 0);

    // Sending with no data sends what was stored.
    ASSERT_EQ(mtr->SendBinary(handle_, nullptr, 0), 0);
    ASSERT_TRUE(fakemgr::control().waitForMethods(3, std::chrono::milliseconds(5000)));
    fakemgr::Record sent = lastMethod();
    // 12 bytes of header, with the length at offset 8, plus the full 6144 bytes of data make 6156.
    ASSERT_EQ(sent.size(), 6156u);
    uint32_t sentLength;
    std::memcpy(&sentLength, sent.data() + 8, 4);
    EXPECT_EQ(sentLength, 6144u);
    EXPECT_EQ(std::memcmp(sent.data() + 12, data.data(), 6144), 0);
    // Sending given data sends that and its length.
    const uint8_t three[] = {1, 2, 3};
    ASSERT_EQ(mtr->SendBinary(handle_, three, 3), 0);
    ASSERT_TRUE(fakemgr::control().waitForMethods(4, std::chrono::milliseconds(5000)));
    sent = lastMethod();
    std::memcpy(&sentLength, sent.data() + 8, 4);
    EXPECT_EQ(sentLength, 3u);
    EXPECT_EQ(sent[12 + 2], 3);
    // The stored pattern had 3 at this index, so a zero shows that nothing of the earlier data
    // follows the three new bytes.
    EXPECT_EQ(sent[12 + 3], 0);

    // A binary response replaces the stored data, its length capped.
    auto response = std::make_unique<EventMtrResponseBinary>();
    *response = {};
    response->id = E_MTRRESPONSEBINARY;
    // More than the 6144 bytes the data can hold.
    response->length = 9000;
    response->data[6143] = 0xEE;
    ASSERT_TRUE(fakemgr::control().postEvent(recordOf(*response)));
    ASSERT_TRUE(callbacks().waitFor("MTRResponseBinary"));
    EXPECT_EQ(mtr->GetResponseBinary(handle_, back.data(), 100, &length), ZQ_RESULT_BAD_ARGUMENT);
    // With a buffer that is too small, the length is the buffer's 100, not the stored size.
    EXPECT_EQ(length, 100);
    EXPECT_EQ(back[0], 0);

    int32_t values[20];
    for (int i = 0; i < 20; ++i) values[i] = i - 5;
    // The values run from -5 to 14. The call is refused, but the first 16 are kept, so index 15
    // reads back as 15 - 5 = 10.
    EXPECT_EQ(mtr->SetLongs(handle_, values, 20), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(mtr->GetLongs(handle_, nullptr, 0, nullptr), 32);
    int32_t out[20] = {};
    uint32_t count = 0;
    EXPECT_EQ(mtr->GetLongs(handle_, out, 20, &count), 0);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(out[15], 10);
    EXPECT_EQ(mtr->GetLongs(handle_, out, 4, &count), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(count, 4u);
}

}  // namespace
