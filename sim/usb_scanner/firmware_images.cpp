/*
 * Builds and checks the firmware images that the simulated scanner takes. The S-record text,
 * rev-build program and logic image each have a maker and a checker; the motor ramp table has a
 * maker alone. A maker lays out a header, appends payload and seals it with a checksum: per line
 * in S-record text, one CRC over the payload in the two binary forms. The checkers go through the
 * same layout in reverse and fill the caller's result only after the last test has passed. At the
 * end, a table pairs file names with functions that build sample images from seeded pattern bytes,
 * so each build gives the same content.
 */
#include "sim/usb_scanner/firmware_images.h"

#include "sim/usb_scanner/nvm_tables.h"

#include <algorithm>

namespace sim::firmware {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kSrecPrefixChars = 4;  // 'S', type, two count digits
// Characters after the colon of a header line: "01.02.03" is the version alone, and the date
// "04/05/06" directly behind it makes 16.
constexpr std::size_t kHeaderVersionChars = 8;
constexpr std::size_t kHeaderDateChars = 16;
constexpr std::size_t kMotorRampHeaderSize = 8;
constexpr std::array<uint8_t, 4> kMotorRampMagic{'Q', 'R', 'M', 'P'};

// Returns -1 for a character that is no hex digit; the record parser treats that as an error,
// while digitPair turns it into 0.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void appendHexByte(std::string& s, uint8_t b) {
    s.push_back(kHexDigits[b >> 4]);
    s.push_back(kHexDigits[b & 0xF]);
}

void storeLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t loadLe32(const uint8_t* p) {
    // Each byte is widened before its shift: a plain uint8_t would be promoted to signed int, and
    // a top byte of 0x80 or more would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A digit pair as tens and units; a hex letter counts with its hex value and
// any other character as 0.
uint8_t digitPair(char tens, char units) {
    auto value = [](char c) { return std::max(hexValue(c), 0); };
    return static_cast<uint8_t>(value(tens) * 10 + value(units));
}

// Keeps the last two decimal digits, so 7 gives "07" and 123 gives "23"; only values up to 99
// survive the trip through a header line.
std::string twoDigits(uint8_t v) {
    std::string s(2, '0');
    s[0] = static_cast<char>('0' + (v / 10) % 10);
    s[1] = static_cast<char>('0' + v % 10);
    return s;
}

}  // namespace

std::string_view srecErrorName(SrecError error) {
    switch (error) {
    case SrecError::None: return "ok";
    case SrecError::NotARecord: return "not an S-record";
    case SrecError::BadHex: return "bad hex digit";
    case SrecError::BadLength: return "bad record length";
    case SrecError::BadChecksum: return "bad checksum";
    }
    // Reached only by a value outside the enumeration, since the switch has no default.
    return "unknown";
}

// The width of the address field by record type. 0 marks a type that is not supported, '4' among
// them, and parseSrecLine uses it as its test for a valid type.
std::size_t srecAddressBytes(char type) {
    switch (type) {
    case '0': case '1': case '5': case '9': return 2;
    case '2': case '6': case '8': return 3;
    case '3': case '7': return 4;
    default: return 0;
    }
}

// The ones' complement of the low byte of the sum. For an S7 record with address 0 the bytes are
// 05 00 00 00 00, the sum is 05 and the checksum FA, giving the line "S70500000000FA".
uint8_t srecChecksum(std::span<const uint8_t> countAddressAndData) {
    unsigned sum = 0;
    for (uint8_t b : countAddressAndData) sum += b;
    return static_cast<uint8_t>(~sum & 0xFF);
}

// Builds the record in binary first, because the checksum covers the count, address and data bytes
// and not their hex digits. The type must be one that srecAddressBytes knows.
std::string srecLine(char type, uint32_t address, std::span<const uint8_t> data) {
    const std::size_t addressBytes = srecAddressBytes(type);
    std::vector<uint8_t> body;
    // The count takes in the address, the data and the checksum byte still to come. It is a single
    // byte, so an S3 record can hold at most 250 data bytes (4 + 250 + 1 = 255).
    body.push_back(static_cast<uint8_t>(addressBytes + data.size() + 1));
    // The address goes out highest byte first; testing before the decrement lets the unsigned
    // index stop after 0.
    for (std::size_t i = addressBytes; i-- > 0;)
        body.push_back(static_cast<uint8_t>(address >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
    std::string line = "S";
    line.push_back(type);
    for (uint8_t b : body) appendHexByte(line, b);
    appendHexByte(line, srecChecksum(body));
    return line;
}

// Leaves out untouched unless the whole line is valid. Lower-case hex digits are accepted, but the
// leading 'S' must be upper case.
SrecError parseSrecLine(std::string_view line, SrecRecord& out) {
    if (line.size() < kSrecPrefixChars || line[0] != 'S' || srecAddressBytes(line[1]) == 0)
        return SrecError::NotARecord;
    const char type = line[1];
    const int countHigh = hexValue(line[2]);
    const int countLow = hexValue(line[3]);
    if (countHigh < 0 || countLow < 0) return SrecError::BadHex;
    const std::size_t count = static_cast<std::size_t>(countHigh * 16 + countLow);
    const std::size_t addressBytes = srecAddressBytes(type);
    // The count must leave room for the address and the checksum, and the line must hold that many
    // digit pairs. This keeps the indexing below within the line and ensures that body ends in a
    // checksum byte.
    if (count < addressBytes + 1 || line.size() < kSrecPrefixChars + 2 * count)
        return SrecError::BadLength;
    // The count byte goes in first because the checksum covers it; the address therefore starts at
    // body[1].
    std::vector<uint8_t> body{static_cast<uint8_t>(count)};
    for (std::size_t i = 0; i < count; ++i) {
        const int hi = hexValue(line[kSrecPrefixChars + 2 * i]);
        const int lo = hexValue(line[kSrecPrefixChars + 2 * i + 1]);
        if (hi < 0 || lo < 0) return SrecError::BadHex;
        body.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    const std::string_view trailing = line.substr(kSrecPrefixChars + 2 * count);
    // Only the header record may carry text after its checksum (the version).
    if (type != '0' && !trailing.empty()) return SrecError::BadLength;
    const uint8_t stored = body.back();
    body.pop_back();
    if (srecChecksum(body) != stored) return SrecError::BadChecksum;
    out.type = type;
    out.address = 0;
    for (std::size_t i = 0; i < addressBytes; ++i) out.address = (out.address << 8) | body[1 + i];
    // Data is what lies between the address and the removed checksum; it is empty for a record
    // such as S7 that has none.
    out.data.assign(body.begin() + 1 + static_cast<std::ptrdiff_t>(addressBytes), body.end());
    out.trailing = std::string(trailing);
    return SrecError::None;
}

// Stops at the first bad line and returns its number, counted from 1 with blank lines included.
// The records read before it stay in the list.
SrecTextParse parseSrecText(std::string_view text, std::vector<SrecRecord>& records) {
    records.clear();
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed; the text then becomes empty and ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty()) continue;
        SrecRecord record;
        const SrecError error = parseSrecLine(line, record);
        if (error != SrecError::None) return {error, lineNumber};
        records.push_back(std::move(record));
    }
    return {};
}

// Appends the version as plain text behind the checksum. Version 1.2.3 with date 4, 5, 6 gives
// ":01.02.0304/05/06", with no separator between build and date.
std::string s0HeaderLine(std::string_view moduleName, const ProgramVersion& version) {
    const std::vector<uint8_t> name(moduleName.begin(), moduleName.end());
    std::string line = srecLine('0', 0, name);
    line += ":" + twoDigits(version.major) + "." + twoDigits(version.minor) + "." +
            twoDigits(version.build) + twoDigits(version.date[0]) + "/" +
            twoDigits(version.date[1]) + "/" + twoDigits(version.date[2]);
    return line;
}

std::optional<ProgramVersion> versionOfHeaderLine(std::string_view line) {
    if (line.size() < 2 || line.substr(0, 2) != "S0") return std::nullopt;
    // The module name is stored as hex digits, so even a colon in the name cannot be mistaken for
    // this one.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.size() < colon + 1 + kHeaderVersionChars)
        return std::nullopt;
    // Offsets count from the colon: 1, 4 and 7 are major, minor and build, then 9, 12 and 15 the
    // date. The build ends at 8 and the date follows at once, hence the step of two. The
    // separators themselves are not checked.
    auto pair = [&](std::size_t first) { return digitPair(line[colon + first], line[colon + first + 1]); };
    ProgramVersion version{pair(1), pair(4), pair(7), {}};
    // A line that ends before the full date still gives a version, with the date left at zeros.
    if (line.size() >= colon + 1 + kHeaderDateChars) version.date = {pair(9), pair(12), pair(15)};
    return version;
}

// Writes the header, S3 records at rising addresses and an S7 record that repeats the load
// address. An empty payload gives no S3 record, and checkSrecProgram refuses such a text as
// BadFormat.
std::string makeSrecProgram(std::string_view moduleName, const ProgramVersion& version,
                            uint32_t loadAddress, std::span<const uint8_t> payload) {
    std::string text = s0HeaderLine(moduleName, version) + "\r\n";
    for (std::size_t offset = 0; offset < payload.size(); offset += kSrecDataBytesPerLine) {
        const std::size_t n = std::min(kSrecDataBytesPerLine, payload.size() - offset);
        text += srecLine('3', loadAddress + static_cast<uint32_t>(offset), payload.subspan(offset, n));
        text += "\r\n";
    }
    text += srecLine('7', loadAddress, {}) + "\r\n";
    return text;
}

std::vector<uint8_t> makeRevBuildProgram(uint16_t revBuild, const ProgramVersion& version,
                                         std::span<const uint8_t> payload) {
    namespace o = rev_build_offset;
    std::vector<uint8_t> image(kRevBuildHeaderSize, 0);
    // The rev-build number is stored high byte first, unlike the length and CRC below, which are
    // little-endian.
    image[o::kRevBuild] = static_cast<uint8_t>(revBuild >> 8);
    image[o::kRevBuild + 1] = static_cast<uint8_t>(revBuild);
    std::copy(kRevBuildMagic.begin(), kRevBuildMagic.end(), image.begin() + o::kMagic);
    image[o::kMajor] = version.major;
    image[o::kMinor] = version.minor;
    image[o::kBuild] = version.build;
    std::copy(version.date.begin(), version.date.end(), image.begin() + o::kDate);
    storeLe32(&image[o::kPayloadLength], static_cast<uint32_t>(payload.size()));
    // The CRC covers the payload only, so a changed version or date in the header does not alter
    // it.
    storeLe32(&image[o::kPayloadCrc], nvm::crcOf(payload));
    image.insert(image.end(), payload.begin(), payload.end());
    return image;
}

// totalSize counts the header too, and a smaller value is raised to the bare header. The whole
// image is filled with pattern bytes before the header fields are written over its start, so the
// payload depends on the major version and the size but not on the minor version.
std::vector<uint8_t> makeLogicImage(const LogicVersion& version, std::size_t totalSize) {
    namespace o = logic_offset;
    totalSize = std::max(totalSize, kLogicHeaderSize);
    std::vector<uint8_t> image = patternBytes(totalSize, 0x4C474300u + version.major);
    std::copy(kLogicMagic.begin(), kLogicMagic.end(), image.begin() + o::kMagic);
    image[o::kMajor] = version.major;
    image[o::kMinor] = version.minor;
    image[6] = image[7] = 0;
    // A view into the image itself: the vector must not grow while it is in use. The stores below
    // touch only the header, so the CRC still matches the payload.
    const std::span<const uint8_t> payload(image.data() + kLogicHeaderSize, totalSize - kLogicHeaderSize);
    storeLe32(&image[o::kPayloadLength], static_cast<uint32_t>(payload.size()));
    storeLe32(&image[o::kPayloadCrc], nvm::crcOf(payload));
    return image;
}

std::vector<uint8_t> makeMotorRampTable(uint16_t table, std::size_t steps) {
    std::vector<uint8_t> image(kMotorRampMagic.begin(), kMotorRampMagic.end());
    image.push_back(static_cast<uint8_t>(table));
    image.push_back(0);
    image.push_back(static_cast<uint8_t>(steps));
    image.push_back(static_cast<uint8_t>(steps >> 8));
    // A ramp of step periods in microseconds, falling towards full speed.
    for (std::size_t i = 0; i < steps && image.size() + 2 <= kMotorRampMaxSize; ++i) {
        // With 200 steps the period starts at 4000, is 2500 at step 100 and ends at 1015 at step
        // 199; it comes close to 1000 but does not reach it.
        const uint16_t period = static_cast<uint16_t>(4000 - (3000 * i) / (steps ? steps : 1));
        image.push_back(static_cast<uint8_t>(period));
        image.push_back(static_cast<uint8_t>(period >> 8));
    }
    static_assert(kMotorRampHeaderSize == 8);
    return image;
}

std::string_view imageErrorName(ImageError error) {
    switch (error) {
    case ImageError::None: return "ok";
    case ImageError::Empty: return "empty image";
    case ImageError::TooLarge: return "image too large";
    case ImageError::BadFormat: return "bad image format";
    case ImageError::BadLength: return "bad length";
    case ImageError::BadChecksum: return "bad checksum";
    }
    return "unknown";
}

// The tests build on each other: the size check comes before the magic is read, and the length
// must match exactly before the CRC is taken over the rest.
ImageError checkRevBuildProgram(std::span<const uint8_t> image, ProgramInfo& info) {
    namespace o = rev_build_offset;
    if (image.empty()) return ImageError::Empty;
    if (image.size() < kRevBuildHeaderSize) return ImageError::BadFormat;
    if (!std::equal(kRevBuildMagic.begin(), kRevBuildMagic.end(), image.begin() + o::kMagic))
        return ImageError::BadFormat;
    const uint32_t length = loadLe32(&image[o::kPayloadLength]);
    if (length != image.size() - kRevBuildHeaderSize) return ImageError::BadLength;
    if (nvm::crcOf(image.subspan(kRevBuildHeaderSize)) != loadLe32(&image[o::kPayloadCrc]))
        return ImageError::BadChecksum;
    info.revBuild = static_cast<uint16_t>((image[o::kRevBuild] << 8) | image[o::kRevBuild + 1]);
    info.version = {image[o::kMajor], image[o::kMinor], image[o::kBuild],
                    {image[o::kDate], image[o::kDate + 1], image[o::kDate + 2]}};
    info.dataBytes = length;
    return ImageError::None;
}

// Each line's checksum is tested by the parser; what remains here is the order of the records: a
// header first, some data, and one termination record at the end.
ImageError checkSrecProgram(std::span<const uint8_t> text, ProgramInfo& info) {
    if (text.empty()) return ImageError::Empty;
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    std::vector<SrecRecord> records;
    const SrecTextParse parse = parseSrecText(view, records);
    switch (parse.error) {
    case SrecError::None: break;
    case SrecError::BadChecksum: return ImageError::BadChecksum;
    case SrecError::BadLength: return ImageError::BadLength;
    case SrecError::NotARecord:
    case SrecError::BadHex: return ImageError::BadFormat;
    }
    if (records.empty() || records.front().type != '0') return ImageError::BadFormat;
    // The version is read from the raw first line. The parser skips blank lines but this does not,
    // so a text that starts with a line break is refused as BadFormat.
    const std::size_t firstLineEnd = view.find_first_of("\r\n");
    const auto version = versionOfHeaderLine(view.substr(0, firstLineEnd));
    if (!version) return ImageError::BadFormat;
    std::size_t dataBytes = 0;
    bool terminated = false;
    for (const SrecRecord& r : records) {
        // Tested before the flag is set below, so the termination record itself passes and
        // whatever record comes next fails.
        if (terminated) return ImageError::BadFormat;  // nothing may follow the termination
        if (r.type >= '1' && r.type <= '3') dataBytes += r.data.size();
        if (r.type >= '7' && r.type <= '9') terminated = true;
    }
    if (!terminated || dataBytes == 0) return ImageError::BadFormat;
    info.version = *version;
    // The text form has no rev-build number; 0 replaces whatever the caller's info held before.
    info.revBuild = 0;
    info.dataBytes = dataBytes;
    return ImageError::None;
}

ImageError checkLogicImage(std::span<const uint8_t> image, LogicVersion& version) {
    namespace o = logic_offset;
    if (image.empty()) return ImageError::Empty;
    if (image.size() > kLogicMaxSize) return ImageError::TooLarge;
    // The size test must come first, as std::equal reads the magic without knowing where the image
    // ends.
    if (image.size() < kLogicHeaderSize ||
        !std::equal(kLogicMagic.begin(), kLogicMagic.end(), image.begin() + o::kMagic))
        return ImageError::BadFormat;
    if (loadLe32(&image[o::kPayloadLength]) != image.size() - kLogicHeaderSize)
        return ImageError::BadLength;
    if (nvm::crcOf(image.subspan(kLogicHeaderSize)) != loadLe32(&image[o::kPayloadCrc]))
        return ImageError::BadChecksum;
    version = {image[o::kMajor], image[o::kMinor]};
    return ImageError::None;
}

// A xorshift generator giving the low byte of each new state; seed 1 starts with 0x21. The same
// seed gives the same bytes, and a shorter run is the beginning of a longer one.
std::vector<uint8_t> patternBytes(std::size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    // Xorshift never leaves a state of 0 and would fill the buffer with zeros, so a seed of 0 is
    // replaced.
    uint32_t x = seed ? seed : 0x9E3779B9u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

namespace {
// The payload sizes count the bytes before framing; as S-record text each byte takes two digits,
// plus the prefix, address and checksum of its line.
constexpr std::size_t kQuarnPayloadBytes = 6000;
constexpr std::size_t kGorvikPayloadBytes = 20000;
constexpr std::size_t kQuarnTebPayloadBytes = 3000;
// Unlike the payload sizes above, the two logic sizes include the header, so the second image is
// 12288 bytes in all.
constexpr std::size_t kWfpgaBytes = 10000;
constexpr std::size_t kWfpgaDl2Bytes = 3 * 4096;  // ends exactly on a packet boundary
constexpr std::size_t kRampSteps = 200;

std::vector<uint8_t> bytesOfText(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> makeQuarn() {
    return bytesOfText(makeSrecProgram("QUARN", kQuarnVersion, kProgramLoadAddress,
                                       patternBytes(kQuarnPayloadBytes, 0x51554152)));
}
std::vector<uint8_t> makeGorvik() {
    return makeRevBuildProgram(kGorvikRevBuild, kGorvikVersion,
                               patternBytes(kGorvikPayloadBytes, 0x474F5256));
}
std::vector<uint8_t> makeQuarnTeb() {
    return bytesOfText(makeSrecProgram("QUARN_TEB", kQuarnTebVersion, kProgramLoadAddress,
                                       patternBytes(kQuarnTebPayloadBytes, 0x54454221)));
}
std::vector<uint8_t> makeWfpga() { return makeLogicImage(kWfpgaVersion, kWfpgaBytes); }
std::vector<uint8_t> makeWfpgaDl2() { return makeLogicImage(kWfpgaDl2Version, kWfpgaDl2Bytes); }
std::vector<uint8_t> makeFeederTable() { return makeMotorRampTable(1, kRampSteps); }
std::vector<uint8_t> makeTrackTable() { return makeMotorRampTable(2, kRampSteps); }

// Holds functions, not bytes: an image is built when its function is called. The array size is
// fixed at 7 and must change with the entries.
constexpr std::array<ShippedImage, 7> kShippedImages{{
    {"Quarn.hex", makeQuarn},
    {"Gorvik.hex", makeGorvik},
    {"Quarn_TEB.hex", makeQuarnTeb},
    {"WFPGA.rbf", makeWfpga},
    {"WFPGA_DL2.rbf", makeWfpgaDl2},
    {"TableFeeder.bin", makeFeederTable},
    {"TableTrack.bin", makeTrackTable},
}};
}  // namespace

// The span refers to a static table, so it stays valid for the life of the program.
std::span<const ShippedImage> shippedImages() { return kShippedImages; }

}  // namespace sim::firmware
