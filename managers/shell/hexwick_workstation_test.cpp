#include "managers/shell/hexwick_workstation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "managers/shell/testing/hexwick_standin.h"
#include "managers/shell/testing/test_controller.h"
#include "managers/shell/wc_trace.h"

namespace kvmgr {
namespace {

class FactsController final : public testing::TestController {
public:
    WorkstationFacts workstationFacts() const override { return facts; }
    WorkstationFacts facts;
};

std::string workstationTraceText(WCTrace& trace) {
    StringTraceDumpSink sink;
    trace.writeRecords(sink);
    return sink.text;
}

TEST(HexwickModelName, ByMachineType) {
    EXPECT_EQ(HexwickModelName(0), "Quindle Nolvan");
    EXPECT_EQ(HexwickModelName(4), "Quindle Pellin Zentor");
    EXPECT_EQ(HexwickModelName(5), "Quindle");
    EXPECT_EQ(HexwickModelName(-1), "Quindle");
}

TEST(HexwicksUpdateWorkstation, StartsTheClientWithTheFactsAndMarksItByTheAnswer) {
    testing::HexwickStandin standin;
    ASSERT_TRUE(standin.open(ZQ_HEXWICK_STANDIN_FOLDER));
    WCTrace trace;
    trace.setStopped(false);
    HexwickProxy proxy({.enabled = true, .folder = ZQ_HEXWICK_STANDIN_FOLDER, .trace = &trace});
    FactsController controller;
    controller.m_MachineType = 2;
    std::strcpy(controller.serialNumber, "SN123");
    controller.facts.inkLevel = "Medium";
    controller.facts.lifetimeDocumentCount = 4711;
    controller.facts.flashVersion = {1, 2, 3, 4};
    controller.facts.controlwareVersion = {5, 6, 7, 8};

    const InitClientEvent event = MakeInitClientEvent(controller, controller.facts);
    EXPECT_EQ(event.controlwareVersion.part[2], 0);  // no revision: major, minor, 0, build
    EXPECT_EQ(event.controlwareVersion.part[3], 7);
    EXPECT_EQ(event.managerVersion.part[0], 9);

    // Answers and what they leave: only 0 counts as started.
    struct Case {
        int answer;
        bool started;
        const char* text;
    };
    for (const Case& c : {Case{kHexwickStarted, true, "WCONTROLLER: Hexwicks initialization successful."},
                          Case{kHexwickComponentsMissing, false, "because software components not present."},
                          Case{7, false, "WCONTROLLER: Hexwicks initialization failed."}}) {
        standin.setInitResult(c.answer);
        controller.m_bStatsClientLoaded = !c.started;
        EXPECT_EQ(HexwicksUpdateWorkstation(controller, proxy, &trace), c.answer);
        EXPECT_EQ(controller.m_bStatsClientLoaded.load(), c.started) << c.answer;
        EXPECT_NE(workstationTraceText(trace).find(c.text), std::string::npos) << c.answer;
        EXPECT_EQ(standin.take(), (std::vector<std::string>{"InitializeClientEx QuindleManager Olvenic Quindle Dravel "
                                                             "serial=SN123 ink=Medium flash=1.2.3.4 lifetime=4711"}));
    }
    const std::string text = workstationTraceText(trace);
    EXPECT_NE(text.find("InkJet Level = Medium"), std::string::npos);
    EXPECT_NE(text.find("LifetimeDocumentCount = 4711"), std::string::npos);
}

TEST(HexwicksUpdateWorkstation, EmptyCartridgeTracesTheEmptyFlagAndAbsentLibraryLeavesTheClientOff) {
    WCTrace trace;
    trace.setStopped(false);
    HexwickProxy proxy({.enabled = true, .folder = ::testing::TempDir(), .trace = &trace});
    FactsController controller;
    controller.facts.inkEmptyToday = true;
    controller.m_bStatsClientLoaded = true;
    EXPECT_EQ(HexwicksUpdateWorkstation(controller, proxy, &trace), kHexwickComponentsMissing);
    EXPECT_FALSE(controller.m_bStatsClientLoaded);
    EXPECT_NE(workstationTraceText(trace).find("InkJet Empty Today = 1"), std::string::npos);
}

}  // namespace
}  // namespace kvmgr
