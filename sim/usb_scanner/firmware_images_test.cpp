/*
 * Runs the image builders and the device's checkers against each other, then against files on
 * disk. The first tests pin the record and version-line formats to literal text, which a round
 * trip alone would not do. The image test builds a good image, sees it accepted, then damages the
 * same bytes step by step to see which error wins. The last test compares the files under
 * FIRMWARE_DIR with the builders' output and reads versions back from them.
 */
#include "sim/usb_scanner/firmware_images.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace sim::firmware {
namespace {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The span borrows the string's bytes, so the string must outlive the check that reads it.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A record from the format's own description: 19 bytes at 0x0000.
constexpr std::string_view kKnownRecord = "S1130000285F245F2212226A000424290008237C2A";

// The count 0x13 is 19: two address bytes, 16 data bytes and the checksum. Count, address and data
// add up to 0x2D5, and the complement of 0xD5 is the final 0x2A.
TEST(SrecLine, KnownRecordParsesAndIsRebuiltWithTheSameChecksum) {
    SrecRecord record;
    ASSERT_EQ(parseSrecLine(kKnownRecord, record), SrecError::None);
    EXPECT_EQ(record.type, '1');
    EXPECT_EQ(record.address, 0u);
    EXPECT_EQ(record.data.size(), 16u);
    EXPECT_EQ(srecLine('1', 0, record.data), kKnownRecord);
}

TEST(SrecLine, DamagedRecordsAreRefusedByKind) {
    struct Case {
        std::string line;
        SrecError error;
    };
    std::string badChecksum(kKnownRecord);
    badChecksum.back() = 'B';
    std::string badData(kKnownRecord);
    // Index 10 is the first digit of the second data byte: 5F becomes 6F and the sum moves by
    // 0x10.
    badData[10] = '6';  // the data changed, the checksum did not
    std::string trailing(kKnownRecord);
    trailing += "00";  // text after a data record
    // The checksums of S1020000FD and S4030000FC are right (0x02 gives FD, 0x03 gives FC), so
    // those rows fail for their count and type alone.
    const Case cases[] = {
        {badChecksum, SrecError::BadChecksum},
        {badData, SrecError::BadChecksum},
        {std::string(kKnownRecord.substr(0, kKnownRecord.size() - 2)), SrecError::BadLength},
        {trailing, SrecError::BadLength},
        {"S1020000FD", SrecError::BadLength},                      // count too small for the address
        {"S113000G285F245F2212226A000424290008237C2A", SrecError::BadHex},
        {"X1130000", SrecError::NotARecord},
        {"S4030000FC", SrecError::NotARecord},
    };
    for (const auto& c : cases) {
        SrecRecord record;
        EXPECT_EQ(parseSrecLine(c.line, record), c.error) << c.line;
    }
}

TEST(HeaderLine, VersionIsReadByCharacterPositionsAfterTheColon) {
    const std::string line = s0HeaderLine("QUARN", kQuarnVersion);
    EXPECT_EQ(line.substr(line.find(':')), ":02.10.0706/15/24");
    EXPECT_EQ(versionOfHeaderLine(line), kQuarnVersion);
    // A hex letter counts with its value; a short line has no date; too
    // short, no colon or not S0: no version.
    EXPECT_EQ(versionOfHeaderLine("S0:1A.02.03"), (ProgramVersion{20, 2, 3, {0, 0, 0}}));
    // Seven characters follow the colon, so the build pair at 7-8 lacks its second digit.
    EXPECT_FALSE(versionOfHeaderLine("S0:01.02.0"));
    EXPECT_FALSE(versionOfHeaderLine("S0 01.02.03"));
    EXPECT_FALSE(versionOfHeaderLine("S1:01.02.03"));
}

TEST(Images, DamageIsFoundByTheDevicesChecks) {
    const auto payload = patternBytes(100, 7);
    ProgramInfo info;
    auto program = makeRevBuildProgram(0x0200, kGorvikVersion, payload);
    ASSERT_EQ(checkRevBuildProgram(program, info), ImageError::None);
    EXPECT_EQ(info.revBuild, 0x0200);
    program.back() ^= 1;
    EXPECT_EQ(checkRevBuildProgram(program, info), ImageError::BadChecksum);
    program.pop_back();
    // The CRC is wrong by now as well; BadLength shows that the length is compared first.
    EXPECT_EQ(checkRevBuildProgram(program, info), ImageError::BadLength);
    EXPECT_EQ(checkRevBuildProgram({}, info), ImageError::Empty);

    LogicVersion logic;
    auto image = makeLogicImage({7, 2}, 4096);
    ASSERT_EQ(image.size(), 4096u);
    ASSERT_EQ(checkLogicImage(image, logic), ImageError::None);
    EXPECT_EQ(logic, (LogicVersion{7, 2}));
    // Byte 100 lies past the 16-byte header, so the damage hits the payload.
    image[100] ^= 0x10;
    EXPECT_EQ(checkLogicImage(image, logic), ImageError::BadChecksum);
    // These zero bytes carry no magic either, so TooLarge shows that the size is tested before the
    // format.
    EXPECT_EQ(checkLogicImage(std::vector<uint8_t>(kLogicMaxSize + 1), logic), ImageError::TooLarge);

    // The 100 payload bytes make three data records of 32 bytes and one of 4.
    const std::string text = makeSrecProgram("X", kQuarnVersion, kProgramLoadAddress, payload);
    ASSERT_EQ(checkSrecProgram(bytesOf(text), info), ImageError::None);
    EXPECT_EQ(info.dataBytes, payload.size());
    // S is not a hex digit, so this search cannot hit the inside of a record.
    const std::string noEnd = text.substr(0, text.rfind("S7"));
    EXPECT_EQ(checkSrecProgram(bytesOf(noEnd), info), ImageError::BadFormat);
}

// The shipped files are what the builders make, and the device takes each.
TEST(ShippedImages, FilesMatchTheBuildersAndCarryTheirVersions) {
    for (const auto& image : shippedImages()) {
        SCOPED_TRACE(std::string(image.fileName));
        const auto file = readFile(std::string(FIRMWARE_DIR) + "/" + std::string(image.fileName));
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file, image.make()) << "regenerate with make_firmware_images";
    }
    const auto path = [](const char* name) { return std::string(FIRMWARE_DIR) + "/" + name; };
    ProgramInfo info;
    ASSERT_EQ(checkSrecProgram(readFile(path("Quarn.hex")), info), ImageError::None);
    EXPECT_EQ(info.version, kQuarnVersion);
    ASSERT_EQ(checkRevBuildProgram(readFile(path("Gorvik.hex")), info), ImageError::None);
    EXPECT_EQ(info.revBuild, kGorvikRevBuild);
    EXPECT_EQ(info.version, kGorvikVersion);
    ASSERT_EQ(checkSrecProgram(readFile(path("Quarn_TEB.hex")), info), ImageError::None);
    EXPECT_EQ(info.version, kQuarnTebVersion);
    LogicVersion logic;
    ASSERT_EQ(checkLogicImage(readFile(path("WFPGA.rbf")), logic), ImageError::None);
    EXPECT_EQ(logic, kWfpgaVersion);
    ASSERT_EQ(checkLogicImage(readFile(path("WFPGA_DL2.rbf")), logic), ImageError::None);
    EXPECT_EQ(logic, kWfpgaDl2Version);
    EXPECT_LE(readFile(path("TableFeeder.bin")).size(), kMotorRampMaxSize);
    EXPECT_LE(readFile(path("TableTrack.bin")).size(), kMotorRampMaxSize);
}

}  // namespace
}  // namespace sim::firmware
