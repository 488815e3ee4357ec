/*
 * Checks the id lookups and the udev lines built from the match table. The last test reads the
 * README at USB_README_PATH and compares both ways: each entry's line must be there, and the
 * number of rule lines must equal the table size.
 */
#include "managers/controller/usb/usb_ids.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kvmgr::usb {
namespace {

TEST(UsbIdsTest, MatchTableTakesBothVendorsOfEachKindAndNothingElse) {
    EXPECT_EQ(matchUsbDevice(0x0432, 0x0031), UsbDeviceKind::TrackController);
    EXPECT_EQ(matchUsbDevice(0x225C, 0x0031), UsbDeviceKind::TrackController);
    EXPECT_EQ(matchUsbDevice(0x0432, 0x0033), UsbDeviceKind::TebBoard);
    EXPECT_EQ(matchUsbDevice(0x225C, 0x0033), UsbDeviceKind::TebBoard);

    EXPECT_FALSE(matchUsbDevice(0x0432, 0x0032));
    EXPECT_FALSE(matchUsbDevice(0x1234, 0x0031));
    // Ids arrive widened to 32 bits; a stray high half must not match.
    EXPECT_FALSE(matchUsbDevice(0x10432, 0x0031));
    // Cut to 16 bits this id would be 0x0031 and match.
    EXPECT_FALSE(matchUsbDevice(0x0432, 0x10031));

    EXPECT_EQ(deviceKindOfProduct(0x31), UsbDeviceKind::TrackController);
    EXPECT_EQ(deviceKindOfProduct(0x33), UsbDeviceKind::TebBoard);
    EXPECT_FALSE(deviceKindOfProduct(0x32));
}

TEST(UsbIdsTest, UdevLineUsesLowerCaseFourDigitIds) {
    // Entry 1 has vendor 0x225C, whose letter shows the lower case, while product 0x0031 shows the
    // leading zeros.
    EXPECT_EQ(udevRuleLine(UsbMatchTable[1]),
              "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"225c\", ATTR{idProduct}==\"0031\", "
              "MODE=\"0660\", GROUP=\"scanner\"");
}

TEST(UsbIdsTest, ReadmeDocumentsOneUdevRulePerMatchEntry) {
    std::ifstream file(USB_README_PATH);
    ASSERT_TRUE(file) << USB_README_PATH;
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();

    for (const auto& entry : UsbMatchTable)
        EXPECT_NE(readme.find(udevRuleLine(entry) + "\n"), std::string::npos)
            << "missing: " << udevRuleLine(entry);

    // Counts lines that begin with the rule prefix, so a leftover rule for a removed entry fails
    // the test.
    std::size_t ruleLines = 0;
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("SUBSYSTEM==", 0) == 0) ++ruleLines;
    EXPECT_EQ(ruleLines, UsbMatchTable.size());
}

}  // namespace
}  // namespace kvmgr::usb
