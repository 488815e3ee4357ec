// A scan through the plug-in end to end: the host stand-in drives the
// plug-in, which drives Prandek and the USB manager over the simulated
// scanner.
#include <gtest/gtest.h>

#include "plugin/core/plugin_fixture.h"
#include "plugin/core/plugin_main.h"
#include "sim/documents/document.h"

namespace {

using namespace plugintest;
using Plugin = KalvueToPluginScannerInterface;
namespace docs = sim::documents;

const std::string kGenericImages =
    "<GenericOptions><OptionalDevices><NeedImaging>True</NeedImaging><NeedFrontImage1>True</NeedFrontImage1>"
    "<NeedRearImage1>True</NeedRearImage1></OptionalDevices></GenericOptions>";
const std::string kUnique = "<UniqueOptions></UniqueOptions>";


class PluginScan : public PluginFixture {
protected:
    // Start-up, options and the wait for the device to be idle and ready.
    void ready(const std::string& generic, const std::string& unique) {
        fitImageModule();
        ASSERT_NO_FATAL_FAILURE(startUp());
        std::string configuration;
        ASSERT_TRUE(host_->call([&](Plugin* p) { return p->GetDeviceConfiguration("d", configuration); }).value_or(false));
        ASSERT_TRUE(host_->call([](Plugin* p) { return p->PrepareToChangeOptions("d"); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("ReadyToChangeOptions"));
        ASSERT_TRUE(host_->call([&](Plugin* p) { return p->EnableOptions("d", generic, unique); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("DeviceIdle")) << texts(8);
    }

    static std::vector<sim::HopperDocument> cheques(size_t n) {
        std::vector<sim::HopperDocument> out;
        for (size_t i = 0; i < n; ++i) {
            docs::DocumentSpec document = docs::makeDocument(docs::DocumentKind::PersonalCheque, static_cast<uint32_t>(i + 1));
            out.push_back({document, {}});
        }
        return out;
    }

    // The operations of the item flow, in order, with the item number each
    // concerns.
    std::vector<std::pair<std::string, int32_t>> itemRoad() const {
        std::vector<std::pair<std::string, int32_t>> road;
        for (const auto& c : host_->recorder().calls()) {
            if (c.operation == "CreateNewItem") road.emplace_back(c.operation, static_cast<int32_t>(c.numbers[0]));
            if (c.operation == "GetItemNumber") road.emplace_back(c.operation, static_cast<int32_t>(c.numbers[0]));
            if (c.operation == "UpstreamDataAvailable" || c.operation == "NewImageAvailable" ||
                c.operation == "ItemFinished")
                road.emplace_back(c.operation, simhost::itemNumberOf(c.xml));
        }
        return road;
    }

    std::vector<std::string> passThroughEvents() const {
        std::vector<std::string> names;
        for (const auto& c : host_->recorder().calls())
            if (c.operation == "PassThroughEvent") names.push_back(elementOf(c.xml, "EventName"));
        return names;
    }
};

TEST_F(PluginScan, ThreeOfFiveChequesReachTheHostItemByItem) {
    sim::SimulatedScanner::instance().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(ready(kGenericImages, kUnique));
    sim::SimulatedScanner::instance().loadHopper(cheques(5));
    host_->recorder().setItemNumberOffset(1000);
    host_->setScript({.instructions = [](int32_t item) {
        return "<ItemProcessInstructions><ItemNumber>" + std::to_string(item) +
               "</ItemNumber><TargetLogicalPocket>" + std::to_string(item % 2 + 1) +
               "</TargetLogicalPocket></ItemProcessInstructions>";
    }});
    host_->recorder().clear();
    ASSERT_TRUE(host_->call([](Plugin* p) { return p->StartFeeding("d", 0, 3); }).value_or(false));
    ASSERT_TRUE(host_->waitFor("FeedingStopped")) << texts(8) << texts(7);
    ASSERT_TRUE(host_->waitFor("DeviceIdle")) << texts(8);
    EXPECT_EQ(numbersOf("FeedingStopped"), (std::vector<int64_t>{0, 0}));

    const auto road = itemRoad();
    for (int32_t item = 1; item <= 3; ++item) {
        std::vector<std::string> own;
        for (const auto& [operation, number] : road)
            if (number == item) own.push_back(operation);
        EXPECT_EQ(own, (std::vector<std::string>{"CreateNewItem", "GetItemNumber", "UpstreamDataAvailable",
                                                 "NewImageAvailable", "NewImageAvailable", "ItemFinished"}))
            << item << "\n" << texts(8) << texts(7);
    }
    std::vector<std::string> finished;
    for (const auto& c : host_->recorder().calls())
        if (c.operation == "ItemFinished") finished.push_back(c.xml);
    ASSERT_EQ(finished.size(), 3u) << texts(7);
    for (size_t i = 0; i < finished.size(); ++i) {
        SCOPED_TRACE(finished[i]);
        EXPECT_EQ(elementOf(finished[i], "ItemState"), "KalvueItemInPocket");
        EXPECT_EQ(elementOf(finished[i], "ItemState#"), "2");
        EXPECT_EQ(elementOf(finished[i], "FinalPhysicalPocket"), std::to_string((i + 1) % 2 + 1));
    }
    // FeedingStopped comes after the last item, DeviceIdle after it.
    const auto calls = host_->recorder().calls();
    size_t lastFinished = 0, stopped = 0, idle = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].operation == "ItemFinished") lastFinished = i;
        if (calls[i].operation == "FeedingStopped") stopped = i;
        if (calls[i].operation == "DeviceIdle") idle = i;
    }
    EXPECT_LT(lastFinished, stopped);
    EXPECT_LT(stopped, idle);
    // The host's number is the one the library completed the document under.
    EXPECT_TRUE(logged(8, "Finishing Item - Driver: Id 2 DIN: 1002")) << texts(8);
    // Each document's events reach the host as pass-through events (the
    // images come in two events, front first).
    auto events = passThroughEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "DocReadComplete"), 3);
    EXPECT_GE(std::count(events.begin(), events.end(), "DocImageComplete"), 3);
    EXPECT_EQ(std::count(events.begin(), events.end(), "DocComplete"), 3);

    // Without DocComplete pass-through events, the last two cheques.
    host_->call([](Plugin* p) {
        p->ReceivePassThroughMessage("d", "<PassThroughCall><Method>DisableDocCompletePassthrough</Method>"
                                          "<NumberOfArgs>0</NumberOfArgs></PassThroughCall>");
        return true;
    });
    host_->recorder().clear();
    ASSERT_TRUE(host_->call([](Plugin* p) { return p->StartFeeding("d", 0, 2); }).value_or(false));
    ASSERT_TRUE(host_->waitFor("FeedingStopped")) << texts(8) << texts(7);
    EXPECT_EQ(host_->count("ItemFinished"), 2u);
    events = passThroughEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "DocReadComplete"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "DocComplete"), 0);
    EXPECT_TRUE(shutdown());
}

}  // namespace
