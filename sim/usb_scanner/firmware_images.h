// The program, logic and table images that the scanner accepts, in the file
// formats the manager reads: Motorola S-records for the track controller's
// first-generation program and the endorser board's program (a version header
// line, data records and a termination record, every record with its
// checksum), a binary program that starts with its big-endian rev build for
// scanners that have one, and binary logic and motor-ramp images.
//
// The images the managers embed (managers/resources/firmware/) are made by
// these builders; the simulated scanner checks what it receives with the
// checkers here, so a file the device would refuse never ships.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::firmware {

// ---- S-records --------------------------------------------------------------------
inline constexpr std::size_t kSrecDataBytesPerLine = 32;
inline constexpr std::size_t kSrecMaxCount = 255;  // count byte: address + data + checksum

struct SrecRecord {
    char type = 0;  // '0' to '9'
    uint32_t address = 0;
    std::vector<uint8_t> data;
    std::string trailing;  // text after the checksum (only a header may carry it)
};

enum class SrecError : uint8_t {
    None,
    NotARecord,   // does not start with 'S' and a type digit
    BadHex,       // a character that is not a hex digit inside the record
    BadLength,    // the count does not fit the line or the address size, or text trails a data record
    BadChecksum,  // the checksum byte does not match
};

std::string_view srecErrorName(SrecError error);

// Address bytes of a record type; 0 for a type that has none defined.
std::size_t srecAddressBytes(char type);

// One's complement of the low byte of the sum of count, address and data bytes.
uint8_t srecChecksum(std::span<const uint8_t> countAddressAndData);

// One record as a line without its line end.
std::string srecLine(char type, uint32_t address, std::span<const uint8_t> data);

SrecError parseSrecLine(std::string_view line, SrecRecord& out);

struct SrecTextParse {
    SrecError error = SrecError::None;
    std::size_t line = 0;  // 1-based line of the error
};

// Every non-empty line (CR LF or LF) must be a record.
SrecTextParse parseSrecText(std::string_view text, std::vector<SrecRecord>& records);

// ---- Program versions --------------------------------------------------------------
struct ProgramVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t build = 0;
    std::array<uint8_t, 3> date{};  // in the order the revision prints them
    bool operator==(const ProgramVersion&) const = default;
};

// The header line of an S-record program: an S0 record naming the module,
// then ':' and the version as decimal digit pairs: characters 1-2, 4-5 and 7-8
// after the colon are major, minor and build, 9-10, 12-13 and 15-16 the date.
std::string s0HeaderLine(std::string_view moduleName, const ProgramVersion& version);

// Reads the version back from such a line, by the same character positions.
std::optional<ProgramVersion> versionOfHeaderLine(std::string_view line);

inline constexpr uint32_t kProgramLoadAddress = 0x00010000;

// S0 header, S3 data records of 32 bytes from loadAddress, S7 termination.
std::string makeSrecProgram(std::string_view moduleName, const ProgramVersion& version,
                            uint32_t loadAddress, std::span<const uint8_t> payload);

// ---- Binary program of a scanner with a rev build ---------------------------------
inline constexpr std::size_t kRevBuildHeaderSize = 64;  // the manager reads no rev build from less
inline constexpr std::array<uint8_t, 4> kRevBuildMagic{'Q', 'T', 'C', 'P'};
namespace rev_build_offset {
inline constexpr std::size_t kRevBuild = 0;  // u16 big-endian
inline constexpr std::size_t kMagic = 2;
inline constexpr std::size_t kMajor = 6, kMinor = 7, kBuild = 8;
inline constexpr std::size_t kDate = 9;           // three bytes
inline constexpr std::size_t kPayloadLength = 12;  // u32 little-endian
inline constexpr std::size_t kPayloadCrc = 16;     // u32 little-endian, zlib crc32
}  // namespace rev_build_offset

std::vector<uint8_t> makeRevBuildProgram(uint16_t revBuild, const ProgramVersion& version,
                                         std::span<const uint8_t> payload);

// ---- Logic image -------------------------------------------------------------------
inline constexpr std::size_t kLogicHeaderSize = 16;
inline constexpr std::array<uint8_t, 4> kLogicMagic{'Q', 'L', 'G', 'C'};
inline constexpr std::size_t kLogicMaxSize = 0x400200;  // what the manager reads of a file at most
namespace logic_offset {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kMajor = 4, kMinor = 5;
inline constexpr std::size_t kPayloadLength = 8;  // u32 little-endian
inline constexpr std::size_t kPayloadCrc = 12;    // u32 little-endian, zlib crc32
}  // namespace logic_offset

struct LogicVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    bool operator==(const LogicVersion&) const = default;
};

// A logic image of exactly totalSize bytes (at least the header).
std::vector<uint8_t> makeLogicImage(const LogicVersion& version, std::size_t totalSize);

// ---- Motor ramp table --------------------------------------------------------------
inline constexpr std::size_t kMotorRampMaxSize = 4096;
std::vector<uint8_t> makeMotorRampTable(uint16_t table, std::size_t steps);

// ---- Checks the device makes ---------------------------------------------------------
enum class ImageError : uint8_t {
    None,
    Empty,
    TooLarge,
    BadFormat,    // no header, wrong magic, no data or termination record
    BadLength,    // header length disagrees with the image, or an S-record length error
    BadChecksum,  // a payload CRC or an S-record checksum
};

std::string_view imageErrorName(ImageError error);

struct ProgramInfo {
    ProgramVersion version;
    uint16_t revBuild = 0;  // 0 for an S-record program
    std::size_t dataBytes = 0;
};

ImageError checkRevBuildProgram(std::span<const uint8_t> image, ProgramInfo& info);
ImageError checkSrecProgram(std::span<const uint8_t> text, ProgramInfo& info);
ImageError checkLogicImage(std::span<const uint8_t> image, LogicVersion& version);

// Deterministic filler for payloads.
std::vector<uint8_t> patternBytes(std::size_t count, uint32_t seed);

// ---- The images the managers ship -------------------------------------------------------
inline constexpr ProgramVersion kQuarnVersion{2, 10, 7, {6, 15, 24}};
inline constexpr ProgramVersion kGorvikVersion{3, 3, 0, {6, 15, 24}};
inline constexpr uint16_t kGorvikRevBuild = 0x0130;
inline constexpr ProgramVersion kQuarnTebVersion{1, 4, 2, {6, 15, 24}};
inline constexpr LogicVersion kWfpgaVersion{5, 1};
inline constexpr LogicVersion kWfpgaDl2Version{6, 1};

struct ShippedImage {
    std::string_view fileName;
    std::vector<uint8_t> (*make)();
};

std::span<const ShippedImage> shippedImages();

}  // namespace sim::firmware
