#include "sim/host/recording_host.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using simhost::RecordingHost;

TEST(RecordingHostTest, RecordsArgumentsImageCopiesAndThreads) {
    RecordingHost host;
    PluginToKalvueInterface& plugin = host;
    std::vector<uint8_t> image = {1, 2, 3};
    plugin.NewImageAvailable("Sorter", image.data(), image.size(), "<Image/>");
    image.assign(3, 0);  // the host copied the bytes during the call
    std::thread other([&] { plugin.TransportException("Sorter", "<Exception/>"); });
    other.join();
    plugin.LogInfo("%s returned %d", "FlowStart", 0);
    plugin.FeedingStopped("Sorter", 1, 2);

    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].slot, 25);
    EXPECT_EQ(calls[0].image, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(calls[0].xml, "<Image/>");
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[1].slot, 18);
    EXPECT_NE(calls[1].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[2].format, "%s returned %d");
    EXPECT_EQ(calls[2].text, "FlowStart returned 0");
    EXPECT_EQ(calls[3].numbers, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(host.texts(8), (std::vector<std::string>{"FlowStart returned 0"}));
}

TEST(RecordingHostTest, AnswersWhatThePluginReliesOn) {
    RecordingHost host;
    host.setUniqueOptionsFileName("C:\\Kalvue\\UniqueOptions.ini");
    host.setItemNumberOffset(100);
    PluginToKalvueInterface& plugin = host;
    EXPECT_NE(plugin.GetParentWindow(), nullptr);
    std::string path;
    plugin.GetUniqueOptionsFileName(path);
    EXPECT_EQ(path, "C:\\Kalvue\\UniqueOptions.ini");
    int32_t number = 7;
    plugin.GetItemNumber("Sorter", 7, number);
    EXPECT_EQ(number, 107);
    host.clear();
    EXPECT_TRUE(host.calls().empty());
}

}  // namespace
