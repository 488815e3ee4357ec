// The property accessors as an application calls them: without a device, and
// on an open device through the fake manager.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface/properties/last_error.h"
#include "interface/testing/open_device.h"
#include "platform/debug_output.h"
#include "zq/zq.h"

namespace {

using prandek_test::OpenDevice;

// Collects the debug texts while it lives.
class DebugTexts {
public:
    // The sink captures this, so the object must stay at one address and must remove the sink
    // before its members die.
    DebugTexts() {
        platform::setDebugSink([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(lock_);
            // The view may refer to a buffer that the writer reuses, so the text is copied into a
            // string of its own.
            texts_.emplace_back(text);
        });
    }
    // An empty sink replaces the lambda; left in place, it would write into a dead vector at the
    // next debug text.
    ~DebugTexts() { platform::setDebugSink({}); }
    // Counts whole-text matches only: a text that merely contains the wanted one, or lacks its
    // newline, adds nothing.
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const auto& t : texts_) n += t == text ? 1 : 0;
        return n;
    }

private:
    // Taken by the sink and by count(), so a text arriving on another thread cannot move the
    // vector while it is being read.
    std::mutex lock_;
    std::vector<std::string> texts_;
};

// The trailing newline belongs to the text, because count() compares complete strings.
constexpr const char* kNoDevice = "Error: ZQOcx ptr is null\n";

TEST(PropertyExportsNoDevice, EveryKindAnswersTheNoDeviceRule) {
    DebugTexts texts;
    char buffer[800] = {};
    uint8_t bytes[16] = {};
    int32_t values[4] = {};
    int32_t length = 0;
    uint32_t count = 0;

    // Value getters: -1 with the last error.
    zq::zqSetLastError(0);
    // -1 can also be a stored value, so the last error is what tells the two apart. It is set back
    // to 0 before each getter, which makes each check prove its own call.
    EXPECT_EQ(getZQcAppDocDIN(nullptr), -1);
    EXPECT_EQ(ZQGetLastError(), ZQ_RESULT_NOT_OPEN);
    zq::zqSetLastError(0);
    EXPECT_EQ(getZQpStkPocket(nullptr), -1);
    EXPECT_EQ(ZQGetLastError(), ZQ_RESULT_NOT_OPEN);
    zq::zqSetLastError(0);
    // A pointer getter has no -1 to give, so null together with the last error takes its place.
    EXPECT_EQ(getZQimg1FrontPtr(nullptr), nullptr);
    EXPECT_EQ(ZQGetLastError(), ZQ_RESULT_NOT_OPEN);

    // Everything else: -1024 and the last error left alone.
    zq::zqSetLastError(7);
    EXPECT_EQ(getZQrRdr1CodeLine(nullptr, buffer, sizeof buffer), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(getZQcAppDocData(nullptr, bytes, sizeof bytes, &length), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(getZQpupTrkBaseWritePath(nullptr, buffer), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(getZQStartVersion(nullptr, values, 4, &count), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(getZQtTrackStatus(nullptr), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(setZQcAppDocDIN(nullptr, 1), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(setZQpStkPocket(nullptr, 1), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(setZQrRdr1CodeLine(nullptr, "x"), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(setZQpAppDocData(nullptr, bytes, 4), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(setZQimg1FrontPtr(nullptr, 0), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(setZQiImageStoragePath(nullptr, "/x"), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(setZQStartVersion(nullptr, values, 4), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(setZQtTrackStatus(nullptr, 1), ZQ_RESULT_NOT_OPEN);
    // The last error started at 7, so a call that had set it, or cleared it to 0, would show here.
    EXPECT_EQ(ZQGetLastError(), 7);

    // Three value getters and thirteen other calls make 16: each call writes the text exactly
    // once.
    EXPECT_EQ(texts.count(kNoDevice), 16u);
}

TEST(PropertyExportsNoDevice, CommandsAndRawCommandsAnswerMinus1024) {
    DebugTexts texts;
    using Command = int32_t (*)(PrandekHandle*);
    // These 17 commands share one signature and can run through a table; ZQFlowStart takes a
    // second argument and is called on its own below, which makes 18 texts.
    const Command commands[] = {ZQClearTrack, ZQDisplayLine, ZQDocAccept, ZQDocProcess, ZQFlowStop, ZQGoIdle,
                                ZQGoReadyToProcess, ZQImageEndOfFile, ZQMakeReadyToFlow,
                                ZQMakeReadyToFlowTerminate, ZQPowerDown, ZQPowerUp, ZQReadNVMBlock, ZQReadStart,
                                ZQResumeFeeding, ZQSetLED, ZQWriteNVMBlock};
    for (Command c : commands) EXPECT_EQ(c(nullptr), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(ZQFlowStart(nullptr, 0), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(texts.count(kNoDevice), 18u);

    const ZQMtrInterface* mtr = ZQQHVMTRI();
    // The calls below go through this pointer, so the test must stop here if it is null.
    ASSERT_NE(mtr, nullptr);
    char text[8];
    int32_t values[2];
    uint8_t data[2] = {};
    // The length pointer is null as well: the handle rule has to answer before the other arguments
    // matter.
    EXPECT_EQ(mtr->GetResponseBinary(nullptr, data, 2, nullptr), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->SetCommandBinary(nullptr, data, 2), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->GetResponseText(nullptr, text, 8), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->SetResponseText(nullptr, "a"), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->GetCommandText(nullptr, text, 8), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->SetCommandText(nullptr, "a"), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->GetLongs(nullptr, values, 2, nullptr), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->SetLongs(nullptr, values, 2), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->Send(nullptr), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->SendBinary(nullptr, data, 2), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->Enter(nullptr), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(mtr->Exit(nullptr), ZQ_RESULT_NOT_OPEN);
    // The collector is not cleared in between, so the twelve calls through the table add to the
    // earlier 18.
    EXPECT_EQ(texts.count(kNoDevice), 30u);
}

using PropertyExports = OpenDevice;

TEST_F(PropertyExports, ResetValuesAndStartVersionFromTheStatusBlock) {
    // The test body has set nothing yet, so these are the values a freshly opened device reports.
    EXPECT_EQ(getZQiEndorserLines(handle_), 0x70000000);
    EXPECT_EQ(getZQpupBaseNetworkPortNumber(handle_), 50001);
    EXPECT_EQ(getZQtTrackState(handle_), 1);
    EXPECT_EQ(getZQiEndRearSequenceNumberIncrement(handle_), 1);
    EXPECT_EQ(getZQStartSorterType(handle_), ZQ_DEVICE_QUINDLE);

    int32_t version[4] = {};
    uint32_t count = 0;
    EXPECT_EQ(getZQStartVersion(handle_, version, 4, &count), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::vector<int32_t>(version, version + 4), (std::vector<int32_t>{9, 3, 3, 1}));
}

TEST_F(PropertyExports, TruncationTable) {
    // Text: the reported maximum without a buffer, a cut copy with -1022.
    ASSERT_EQ(setZQrRdr1CodeLine(handle_, "01234567890123456789"), 0);
    // Without a buffer the size argument of 10 plays no part: the answer is the maximum length,
    // 96, and not the 20 characters stored.
    EXPECT_EQ(getZQrRdr1CodeLine(handle_, nullptr, 10), 96);
    char text[32];
    // A size of 0 counts as having no buffer, so this too is a length query and not an error.
    EXPECT_EQ(getZQrRdr1CodeLine(handle_, text, 0), 96);
    // Ten bytes hold nine characters and the terminator. The cut text is still delivered, so -1022
    // does not mean that the buffer was left alone.
    EXPECT_EQ(getZQrRdr1CodeLine(handle_, text, 10), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_STREQ(text, "012345678");
    // One byte short: 20 characters need 21 bytes with the terminator, so size 20 loses the last
    // character and 21 is the first to succeed.
    EXPECT_EQ(getZQrRdr1CodeLine(handle_, text, 20), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_STREQ(text, "0123456789012345678");
    EXPECT_EQ(getZQrRdr1CodeLine(handle_, text, 21), 0);
    EXPECT_STREQ(text, "01234567890123456789");

    // A text setter past the 1023 characters a property holds.
    const std::string longText(1500, 'x');
    // The error reports a cut, not a refusal: the first 1023 characters are stored, as the read
    // below shows.
    EXPECT_EQ(setZQpImgFilename(handle_, longText.c_str()), ZQ_RESULT_BAD_ARGUMENT);
    // Filled with a nonzero byte, so strlen can only stop at a terminator the getter wrote.
    std::vector<char> back(2000, '\xAA');
    EXPECT_EQ(getZQpImgFilename(handle_, back.data(), static_cast<int32_t>(back.size())), 0);
    EXPECT_EQ(std::strlen(back.data()), 1023u);

    // Byte data: reports 231, keeps 128.
    std::vector<uint8_t> annotate(200);
    // Each byte equals its index, so a shifted copy would fail the comparison below.
    for (size_t i = 0; i < annotate.size(); ++i) annotate[i] = static_cast<uint8_t>(i);
    // A null buffer with a null length pointer is a valid size query.
    EXPECT_EQ(getZQiImgAnnotate(handle_, nullptr, 0, nullptr), 231);
    // As with text, too much data is cut and reported: of 200 bytes the first 128 stay.
    EXPECT_EQ(setZQiImgAnnotate(handle_, annotate.data(), 200), ZQ_RESULT_BAD_ARGUMENT);
    uint8_t out[300] = {};
    int32_t length = 0;
    EXPECT_EQ(getZQiImgAnnotate(handle_, out, sizeof out, &length), 0);
    EXPECT_EQ(length, 128);
    EXPECT_EQ(std::memcmp(out, annotate.data(), 128), 0);
    // With a buffer that is too small, length gives the 100 bytes that fit, not the 128 stored.
    EXPECT_EQ(getZQiImgAnnotate(handle_, out, 100, &length), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(length, 100);

    // Long array: 5 values keep 4; asking for 2 gives 2 and -1022.
    const int32_t five[5] = {1, 2, 3, 4, 5};
    // The fifth value is dropped and the call reports it; the array still counts 4 afterwards.
    EXPECT_EQ(setZQStartVersion(handle_, five, 5), ZQ_RESULT_BAD_ARGUMENT);
    int32_t values[5] = {};
    uint32_t count = 0;
    EXPECT_EQ(getZQStartVersion(handle_, values, 5, &count), 0);
    EXPECT_EQ(count, 4u);
    // Here count follows the caller's capacity, not the four values stored.
    EXPECT_EQ(getZQStartVersion(handle_, values, 2, &count), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(count, 2u);

    // Short: the low 16 bits, widened with sign.
    EXPECT_EQ(setZQpStkPocket(handle_, 0x18000), 0);
    // 0x18000 loses its top bit and leaves 0x8000, which is -32768 as a signed 16-bit value. The
    // setter returned 0, so this loss is not reported.
    EXPECT_EQ(getZQpStkPocket(handle_), -32768);
}

TEST_F(PropertyExports, PathsAreBoundedAndLiveInThePropertiesBlock) {
    // The path getters take no size argument, so the caller has to supply a buffer of this full
    // size.
    char path[ZQ_PATH_BUFFER_SIZE];
    EXPECT_EQ(getZQpupTrkBaseWritePath(handle_, path), 0);
    EXPECT_EQ(std::string(path), folder_.string());
    EXPECT_EQ(setZQiImageStoragePath(handle_, "/images"), 0);
    EXPECT_EQ(getZQiImageStoragePath(handle_, path), 0);
    EXPECT_STREQ(path, "/images");
    // As many characters as the buffer has bytes leaves no room for the terminator: the shortest
    // path that cannot fit.
    const std::string tooLong(ZQ_PATH_BUFFER_SIZE, 'p');
    // Unlike the text setters, a path setter does not store a cut value, since a shortened path
    // would name another place; the earlier path stays.
    EXPECT_EQ(setZQiImageStoragePath(handle_, tooLong.c_str()), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(getZQiImageStoragePath(handle_, path), 0);
    EXPECT_STREQ(path, "/images");
}

TEST_F(PropertyExports, ImagePointerGettersSetTheLastError) {
    zq::zqSetLastError(0);
    // On an open device null means that no image is set. The last error separates this from a
    // device that is not open.
    EXPECT_EQ(getZQimg1FrontPtr(handle_), nullptr);
    EXPECT_EQ(ZQGetLastError(), ZQ_RESULT_IMAGE_NOT_SET);
    // A handle that is not the open device's record is never read.
    PrandekHandle foreign{};
    // A matching device type is not enough: the handle must be the open device's own record.
    foreign.deviceType = ZQ_DEVICE_QUINDLE;
    zq::zqSetLastError(0);
    EXPECT_EQ(getZQimg1FrontPtr(&foreign), nullptr);
    EXPECT_EQ(ZQGetLastError(), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(getZQcAppDocDIN(&foreign), -1);
    // A set pointer comes back; a null handle still gets the no-device code.
    int anchor = 0;
    // Only the address matters here; nothing in the test reads through it.
    EXPECT_EQ(setZQimg1FrontPtr(handle_, reinterpret_cast<intptr_t>(&anchor)), 0);
    EXPECT_EQ(getZQimg1FrontPtr(handle_), &anchor);
    zq::zqSetLastError(0);
    // The pointer set above must not come back for a null handle.
    EXPECT_EQ(getZQimg1FrontPtr(nullptr), nullptr);
    EXPECT_EQ(ZQGetLastError(), ZQ_RESULT_NOT_OPEN);
}

class PropertyExportsWithoutLink : public OpenDevice {
    // The fake has to be told before the open, because a test body only starts once the device is
    // open.
    void BeforeOpen() override { fakemgr::control().createLink = false; }
};

TEST_F(PropertyExportsWithoutLink, StartVersionIsZeroWithoutTheStatusBlock) {
    // Starts at -1, so the zeros expected below must have been written by the getter.
    int32_t version[4] = {-1, -1, -1, -1};
    uint32_t count = 0;
    // Having no status block is not an error for the caller: the call succeeds with four zeros.
    EXPECT_EQ(getZQStartVersion(handle_, version, 4, &count), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::vector<int32_t>(version, version + 4), (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(getZQtTrackStatus(handle_), 0);
}

}  // namespace
