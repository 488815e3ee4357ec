// The receipt-print endpoint of a running manager, reached by another
// program's client as the application works the scanner through ZQ.
#include <cstdint>
#include <vector>

#include "managers/shell/receipt_client.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

using namespace kvmgr::receipt;

class ScannerReceipt : public ScannerSession {};

TEST_F(ScannerReceipt, TheEndpointServesItsUnitWhileTheManagerRuns) {
    ASSERT_NO_FATAL_FAILURE(open());
    ReceiptClient client;
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.PingRPC(), kOk);
    uint64_t context = 0;
    int32_t status = -1;
    EXPECT_EQ(client.OpenScannerPrint("1", context), kWrongScannerName);
    EXPECT_EQ(client.GetScannerPrintStatus(kUnitContext, status), kUnknownContext);
    ASSERT_EQ(client.OpenScannerPrint("0", context), kOk);
    EXPECT_EQ(context, kUnitContext);

    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
    const std::vector<uint8_t> image(64, 0xFF);
    EXPECT_EQ(client.PrintToScanner(context, image.data(), 64, 0, 0, status), kCannotPrintNow);
    EXPECT_EQ(status, 0) << "no job started";
    EXPECT_EQ(client.StartPrintJob(context), kOk);
    EXPECT_EQ(client.EndPrintJob(context), kOk);
    EXPECT_EQ(client.CloseScannerPrint(context), kOk);

    ASSERT_NO_FATAL_FAILURE(close());
    ReceiptClient late;
    EXPECT_FALSE(late.connect()) << "the endpoint ends with the manager";
}

}  // namespace
}  // namespace e2e
