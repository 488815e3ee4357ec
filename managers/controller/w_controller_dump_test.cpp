// The controller's section of a trace dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "managers/controller/controller_test_fixture.h"

namespace kvmgr {
namespace {

using DumpFixture = testing::ControllerFixture;

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(CompletionStatusNamesTest, SetBitsAreNamedInTableOrderAndUnnamedBitsAreLeftOut) {
    EXPECT_EQ(CompletionStatusNames(0x8240), "Image_incomplete Rear_endorser_incomplete MICR_incomplete ");
    EXPECT_EQ(CompletionStatusNames(0x60000), "");
    EXPECT_EQ(CompletionStatusNames(0x200001), "XPORT_EXCEPTION ID_Card  ");
}

TEST_F(DumpFixture, TheSectionListsFinishedThenActiveDocumentsWithTheirFields) {
    controller_->m_bConnected = 1;
    std::strcpy(controller_->m_SerialNumber, "SN-77");
    for (uint16_t id : {4, 5}) {
        TrackDocumentRecord r;
        InitDocumentRecord(r);
        r.docId = id;
        r.readCompleteTick = 1000;
        r.processDocTick = id == 4 ? 1250 : 0;  // none: Delta 0
        r.docCompleteStatus = id == 4 ? 0x8240 : 0;
        r.inException = id == 5;
        std::strcpy(r.codeLine[0].data(), "123<456");
        controller_->RememberProcessedDocument(r);
    }
    TrackDocumentRecord active;
    InitDocumentRecord(active);
    active.docId = 6;
    controller_->addDocument(active);

    const std::string dump = controller_->dumpContent();
    const std::size_t heading = dump.find(">>>>>>>>>>>>>>>>>> Quindle Controller Content <<<<<<<<<<<<<<<<<<<<<");
    const std::size_t first = dump.find("[ProcessedDocId=4]\r\n");
    const std::size_t second = dump.find("[ProcessedDocId=5]....................................DOC IS IN AN EXCEPTION");
    const std::size_t activeList = dump.find("\r\nActive Document List:\r\n");
    const std::size_t activeBlock = dump.find("[ActiveDocId=6]");
    ASSERT_NE(heading, std::string::npos);
    EXPECT_LT(heading, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, activeList);
    EXPECT_LT(activeList, activeBlock);
    ASSERT_NE(activeBlock, std::string::npos);
    EXPECT_NE(dump.find("Sorter Serial #: SN-77\r\n\r\nQuindle connection state: connected"), std::string::npos);
    EXPECT_EQ(dump.find("IPAddress"), std::string::npos) << "a connected scanner has no IP line";
    EXPECT_NE(dump.find("Delta (msec) = 250\r\n"), std::string::npos);
    EXPECT_NE(dump.find("Delta (msec) = 0\r\n"), std::string::npos);
    EXPECT_NE(dump.find("codeLine1=123<456\r\n"), std::string::npos);
    EXPECT_NE(dump.find("docCompleteStatus=8240x\r\n                  [Image_incomplete Rear_endorser_incomplete "
                        "MICR_incomplete ]\r\n"),
              std::string::npos);
    EXPECT_EQ(occurrences(dump, "[ProcessedDocId="), 2u);

    controller_->m_bConnected = 0;
    EXPECT_NE(controller_->dumpContent().find("Sorter Serial #: SN-77\r\nSorter IPAddress: N/A\r\n"),
              std::string::npos);
}

TEST_F(DumpFixture, NoFinishedDocumentGivesAnEmptyList) {
    const std::string dump = controller_->dumpContent();
    EXPECT_NE(dump.find("Processed Document List:\r\n\r\nActive Document List:\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kvmgr
