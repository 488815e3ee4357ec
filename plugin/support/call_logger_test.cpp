/*
 * Checks the scoped loggers and HostLogging against a recording host that keeps the slot, the
 * format and the printed text of a call. The fixture registers its own recorder as the global
 * logger host, and the tests let a logger's scope end before they look at the recorded calls. Slot
 * 5 is the call trace.
 */
#include "plugin/support/call_logger.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "plugin/support/plugin_logging.h"
#include "sim/host/recording_host.h"

namespace {

using simhost::RecordingHost;

class CallLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { setCallLoggerHost(&host_); }
    // The global pointer would otherwise outlive host_, which is destroyed with the fixture.
    void TearDown() override { setCallLoggerHost(nullptr); }
    RecordingHost host_;
};

TEST_F(CallLoggerTest, EntryAndExitTextsRepeatTheDescriptionAsFormattedOnEntry) {
    {
        int argument = 8;
        PluginCallLogger logger("FendrixApiLogger::FlowStart(%d)", argument);
        // Changed after entry: the exit line must still show 8, because the constructor has
        // already formatted the description.
        argument = 9;
    }
    EXPECT_EQ(host_.texts(5), (std::vector<std::string>{"-> FendrixApiLogger::FlowStart(8)",
                                                        "<- FendrixApiLogger::FlowStart(8)"}));
}

TEST_F(CallLoggerTest, PercentReachesTheHostDoubledAndPrintsOnce) {
    { ApiCallLogger logger("Load(\"%s\")", "C:\\100%\\"); }
    const auto calls = host_.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The argument holds one "%": it is doubled in the format and single again in the printed
    // text.
    EXPECT_EQ(calls[0].format, "-> Load(\"C:\\100%%\\\")");
    EXPECT_EQ(calls[0].text, "-> Load(\"C:\\100%\\\")");
    EXPECT_EQ(calls[1].format, "<- Load(\"C:\\100%%\\\")");
    EXPECT_EQ(calls[1].text, "<- Load(\"C:\\100%\\\")");
}

TEST_F(CallLoggerTest, DefaultConstructedLoggerWritesNothing) {
    { PluginCallLogger logger; }
    { ApiCallLogger logger; }
    EXPECT_TRUE(host_.calls().empty());
}

TEST_F(CallLoggerTest, FunctionLeftByAnExceptionStillWritesItsExitText) {
    // The throw unwinds the lambda's scope, so the logger's destructor runs before EXPECT_THROW
    // returns.
    const auto leaveByException = [] {
        PluginCallLogger logger("PluginMain::ReceivePassThroughMessage(...)");
        throw std::runtime_error("left");
    };
    EXPECT_THROW(leaveByException(), std::runtime_error);
    EXPECT_EQ(host_.texts(5).back(), "<- PluginMain::ReceivePassThroughMessage(...)");
}

TEST_F(CallLoggerTest, MessageWritesItsTextBetweenEntryAndExit) {
    {
        ApiCallLogger logger("KalvueImageUtility::StripTiffHeaderFromJpeg(...)");
        logger.Message("ReadFailed. Returning.");
    }
    EXPECT_EQ(host_.texts(5), (std::vector<std::string>{"-> KalvueImageUtility::StripTiffHeaderFromJpeg(...)",
                                                        "ReadFailed. Returning.",
                                                        "<- KalvueImageUtility::StripTiffHeaderFromJpeg(...)"}));
}

TEST_F(CallLoggerTest, WithoutAHostNothingIsWrittenAndNothingFails) {
    // Undoes the registration of SetUp; host_ stays alive to show that no call reached it.
    setCallLoggerHost(nullptr);
    { PluginCallLogger logger("x(%d)", 1); }
    HostLogging logging;
    logging.LogInfo("%s", "dropped");
    EXPECT_TRUE(host_.calls().empty());
}

TEST_F(CallLoggerTest, HostLoggingReachesEachSlotAndInformationPrintsPercentOnce) {
    HostLogging logging(&host_);
    logging.LogCallTrace("a %d", 1);
    logging.LogDetail("b %s", "50%");
    logging.LogError("c");
    // The "%3" comes from an argument, so it must reach the host as "%%3" or it would be read as
    // the start of a conversion.
    logging.LogInfo("%s returned %s", "GetRRdr1CodeLine", "12%3");
    const auto calls = host_.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].slot, 5);
    EXPECT_EQ(calls[1].text, "b 50%");
    EXPECT_EQ(calls[2].slot, 7);
    EXPECT_EQ(calls[3].format, "GetRRdr1CodeLine returned 12%%3");
    EXPECT_EQ(calls[3].text, "GetRRdr1CodeLine returned 12%3");
}

}  // namespace
