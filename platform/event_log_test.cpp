#include "platform/event_log.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(EventLogTest, EntriesReachTheSinkWithSourceAndStrings) {
    std::vector<EventLogEntry> seen;
    EventLogSink previous = setEventLogSink([&](const EventLogEntry& e) { seen.push_back(e); });
    EXPECT_TRUE(reportEventLogError("Quindle", {"Quindle error: 6", "QuindleManager failed to start successfully."}));
    EXPECT_TRUE(reportEventLogError("DeridezOdarud", {"Failed to Close all Threads."}));
    EXPECT_FALSE(reportEventLogError("", {"no source"}));
    setEventLogSink(previous);
    EXPECT_TRUE(reportEventLogError("Quindle", {"after the sink is gone"}));

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].source, "Quindle");
    EXPECT_EQ(seen[0].strings,
              (std::vector<std::string>{"Quindle error: 6", "QuindleManager failed to start successfully."}));
    EXPECT_EQ(seen[1].source, "DeridezOdarud");
    EXPECT_EQ(seen[1].strings, std::vector<std::string>{"Failed to Close all Threads."});
}

}  // namespace
