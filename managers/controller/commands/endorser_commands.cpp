// The endorser: endorsements, renderer set-up, cartridge information, gauge
// marks, nose blow and priming.
#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/commands/device_payloads.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/shell/application_settings.h"
#include "platform/ini_file.h"
#include "platform/timing.h"

namespace kvmgr {
namespace {

constexpr int kTraceRendererHooks = 479;
constexpr int kTraceNoseBlow1 = 451, kTraceNoseBlow2 = 452, kTraceNoseBlow3 = 453;
// States reported for each logo in the endorser set-up result: converted, no path configured, or
// conversion not possible.
constexpr uint8_t kLogoLoaded = 0, kLogoNone = 1, kLogoFailed = 2;
constexpr std::size_t kEndorserSetupBytes = 72;
constexpr int kDefaultPrimeSteps = 4;
constexpr int kMaxPrimeSteps = 5;
constexpr uint8_t kMotorEndorser = 2;
constexpr uint8_t kMotorOff = 0, kMotorForward = 1, kMotorStop = 2;
constexpr uint32_t kEndorsementQueueWaitMs = 5000;

// Fallback ink figures for one ink type, with the ini section and key prefix under which the
// device ini file can override them.
struct InkDefaults {
    uint8_t inkType;
    const char* section;
    const char* prefix;
    uint32_t capacity, outOfInk, medium, high, lowInkWarning;
    // When false, the medium and high thresholds are not looked up and stay 0 in the cartridge
    // information.
    bool highAndMedium;
};
constexpr std::array<InkDefaults, 3> kInkDefaults{{
    {0, "Endorser", "Standard_Ink_", 750000000, 600000000, 400000000, 200000000, 600000000, true},
    {1, "Endorser", "Starter_Ink_", 250000000, 100000000, 0, 0, 100000000, false},
    {5, "Endorser_With_TM1_Ink", "Standard_Ink_", 390000000, 390000000, 340000000, 170000000,
     340000000, true},
}};

// Reads the number as text and converts it as unsigned decimal. The fallback takes the same path,
// being handed over as a string; text that does not start with a number gives 0.
uint32_t readNumber(const TrackCommandContext& ctx, const char* section, const std::string& key,
                    uint32_t fallback) {
    const std::string text = platform::ini::getString(section, key, std::to_string(fallback), ctx.deviceIni());
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// The nose blow's wait after a motor step.
uint32_t noseBlowWaitMs(uint8_t machineType, bool shortWait) {
    switch (machineType) {
    case 2: return shortWait ? 225 : 450;
    case 3:
    case 4: return shortWait ? 85 : 320;
    default: return shortWait ? 150 : 225;
    }
}

}  // namespace

// Takes the oldest prepared endorsement off the queue and, if b10 is set, sends its header and
// then its image. With b10 at 0 the item is discarded and the command succeeds. Once an item has
// been opened, it is closed and freed whatever the outcome, so a failed document does not leave
// its item for the next one.
TcResult tcSendEndorsement(TrackCommandContext& ctx, uint32_t documentId, uint8_t b8, uint8_t b9,
                           uint8_t b10) {
    TcResult result;
    uint8_t* item = nullptr;
    // The controller's endorsement preparation put the item there before the
    // command; waiting is bounded so that a missing item cannot hang the thread.
    for (uint32_t waited = 0; item == nullptr; ++waited) {
        item = ctx.queues->openOldestBufQue(BufQueId::Endorsement);
        if (item != nullptr) break;
        if (waited >= kEndorsementQueueWaitMs || (ctx.stop != nullptr && ctx.stop->stopRequested())) {
            result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
            // No item was opened, so there is nothing to close or free on this path.
            return result;
        }
        platform::sleepMs(kBufQueRetryIntervalMs);
    }
    const int32_t itemSize = ctx.queues->getBufSize(BufQueId::Endorsement);
    const uint32_t itemDocument = wire::loadLe32(item);
    // The item starts with its document ID. A mismatch means that the queue and the command are
    // out of step, so nothing is sent and the item is dropped.
    if (b10 != 0 && itemDocument != documentId) {
        result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
    } else if (b10 != 0) {
        EndorsementHeader header{};
        header.documentId = documentId;
        header.imageSize = wire::loadLe32(item + kEndorsementSizeOffset);
        header.imageSize2 = wire::loadLe32(item + kEndorsementSize2Offset);
        header.startPosition = item[kEndorsementStartOffset];
        header.byte8 = b8;
        header.byte9 = b9;
        // The image follows only if the header step succeeded and b8 is 0; with another b8 the
        // header alone is the whole request.
        if (standardStep(ctx, result, TrackDevice::TrackController,
                         writeSetup(opcode::kSendEndorsement, sizeof header), &header, sizeof header) &&
            b8 == 0) {
            // Never read past the item, whatever size its header claims.
            const uint32_t room = itemSize > static_cast<int32_t>(kEndorsementImageOffset)
                                      ? static_cast<uint32_t>(itemSize) - kEndorsementImageOffset
                                      : 0;
            // If the header claims 5000 bytes and 3000 remain after the image offset, 3000 are
            // sent.
            const uint32_t length = std::min(header.imageSize, room);
            const usb::KitStatus status = ctx.transport->usbOut(item + kEndorsementImageOffset, length);
            char text[128];
            std::snprintf(text, sizeof text, "USB Out. io_rslt = 0x%lx (/ %s /), length = %d bytes",
                          static_cast<unsigned long>(status), status == 0 ? "Success" : "Failure",
                          static_cast<int>(length));
            ctx.traceText(text, kTraceEndorserData);
            if (status != usb::kKitSuccess) result.fail(TcExceptionType::UsbFailure, kTcSecondaryUsbFailure);
        }
    }
    // The item pointer must not be used after this, so the bulk transfer above has to be finished
    // first.
    ctx.queues->closeOldestBufQue(BufQueId::Endorsement);
    ctx.queues->freeOldestBufQue(BufQueId::Endorsement);
    return result;
}

// Loads the font, converts the logos and reports one 32-bit state per logo. The first word stays
// 0, logo n is at 4 + 4 * n, and the page logo follows the last numbered one. A font failure fails
// the command, but the logos are still converted and their states returned.
TcResult tcEndorserSetup(TrackCommandContext& ctx, const ApplicationSettings& settings,
                         std::span<uint8_t> resultData) {
    TcResult result;
    std::array<uint8_t, kEndorserSetupBytes> data{};
    ctx.traceEvent(kTraceRendererHooks, 1, 1, 0);
    // A missing font hook is not an error, whereas a missing logo hook below reports a configured
    // logo as failed.
    if (ctx.services.LoadEndorserFont && !ctx.services.LoadEndorserFont(settings))
        result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
    const auto logoState = [&](const char* path, int logo, const std::string& output) -> uint8_t {
        if (path[0] == '\0') return kLogoNone;
        if (!ctx.services.ConvertEndorserLogo) return kLogoFailed;
        return ctx.services.ConvertEndorserLogo(settings, logo, output) ? kLogoLoaded : kLogoFailed;
    };
    // Converted logos lie in the manager folder's "bin", where each
    // document's endorsement reads them.
    for (int logo = 0; logo < kEndorserLogoCount; ++logo) {
        char output[64];
        std::snprintf(output, sizeof output, "bin\\logo%d.bmp1bpp", logo);
        wire::storeLe32(data.data() + 4 + 4 * logo,
                        logoState(settings.LOGO[logo], logo, ctx.runtimeRoot() + output));
    }
    // The page logo is passed to the converter as number kEndorserLogoCount, one past the numbered
    // logos.
    wire::storeLe32(data.data() + 4 + 4 * kEndorserLogoCount,
                    logoState(settings.PAGELOGO, kEndorserLogoCount,
                              ctx.runtimeRoot() + "bin\\pagelogo0.bmp1bpp"));
    // A smaller caller buffer receives only the leading part of the data.
    std::copy_n(data.begin(), std::min(data.size(), resultData.size()), resultData.begin());
    return result;
}

// Decodes the 16 raw cartridge bytes and adds the ink figures for the ink type found. The device
// is not contacted; only the options and the device ini file are consulted.
EndorserCartridgeInfo buildCartridgeInfo(const TrackCommandContext& ctx,
                                         const std::array<uint8_t, kCartridgeRawBytes>& raw) {
    EndorserCartridgeInfo info{};
    std::memcpy(info.raw, raw.data(), raw.size());
    // Sixteen equal bytes, such as all 0x00 or all 0xFF, carry no cartridge data. Only the raw
    // bytes are filled then, and the capacity stays 0.
    if (std::all_of(raw.begin(), raw.end(), [&](uint8_t b) { return b == raw[0]; })) return info;
    info.serialNumber = wire::loadLe32(raw.data() + 6);
    // Builds a 12-bit gauge: the high nibble of byte 13 gives bits 0 to 3 and byte 14 gives bits 4
    // to 11. With byte 13 at 0x00 and byte 14 at 0x01 the gauge is 0x010, so the position is 4.
    const uint32_t gauge = (static_cast<uint32_t>(raw[13]) >> 4) | (static_cast<uint32_t>(raw[14]) << 4);
    // Zero is handled apart so that the position is 12, the value for no bit set, and not the 32
    // that countr_zero would return.
    info.gaugePosition = gauge == 0 ? kCartridgeGaugePositions : static_cast<uint32_t>(std::countr_zero(gauge));
    info.gaugePositions = kCartridgeGaugePositions;
    info.inkType = static_cast<uint8_t>(raw[2] >> 4);
    info.rawCartridgeId = raw[1] & 0x0F;
    // The option replaces only the effective ID; rawCartridgeId keeps what the cartridge reported.
    info.cartridgeId = ctx.options.UCartridge != 0 ? 4 : info.rawCartridgeId;
    // An ink type without a table entry leaves capacity and thresholds at 0, which inkUsedPercent
    // answers with no value.
    for (const InkDefaults& ink : kInkDefaults) {
        if (ink.inkType != info.inkType) continue;
        const std::string p = ink.prefix;
        info.inkCapacity = readNumber(ctx, ink.section, p + "Capacity", ink.capacity);
        info.outOfInkThreshold = readNumber(ctx, ink.section, p + "OutOfInk", ink.outOfInk);
        info.lowInkWarningThreshold = readNumber(ctx, ink.section, p + "LowInkWarning", ink.lowInkWarning);
        if (ink.highAndMedium) {
            info.mediumThreshold = readNumber(ctx, ink.section, p + "Medium", ink.medium);
            info.highThreshold = readNumber(ctx, ink.section, p + "High", ink.high);
        }
    }
    return info;
}

// Rounds down and stops at 100. With a capacity of 750000000, 187500000 dots give 25; 300000000
// dots from a capacity of 250000000 would be 120 and are returned as 100. A capacity of 0 gives no
// value and avoids the division.
std::optional<uint32_t> inkUsedPercent(const EndorserCartridgeInfo& info, uint64_t dotsUsed) {
    if (info.inkCapacity == 0) return std::nullopt;
    return static_cast<uint32_t>(std::min<uint64_t>(dotsUsed * 100 / info.inkCapacity, 100));
}

TcResult tcGetEndorserInfo(TrackCommandContext& ctx, std::span<uint8_t> resultData) {
    TcResult result;
    std::array<uint8_t, kCartridgeRawBytes> raw{};
    // Cleared before the device is asked, so a failed read leaves zeros and no leftovers of an
    // earlier command.
    if (resultData.size() >= sizeof(EndorserCartridgeInfo))
        std::fill_n(resultData.begin(), sizeof(EndorserCartridgeInfo), 0);
    if (!standardStep(ctx, result, TrackDevice::TrackController,
                      readSetup(opcode::kGetEndorserInfo, kEndorserRawInfoSize), nullptr, 0, raw.data(),
                      kEndorserRawInfoSize))
        return result;
    const EndorserCartridgeInfo info = buildCartridgeInfo(ctx, raw);
    if (resultData.size() >= sizeof info) std::memcpy(resultData.data(), &info, sizeof info);
    // Replaced only after a successful read, and even when the caller's buffer was too small; a
    // failed read leaves the previously kept cartridge in place.
    ctx.keptCartridge = info;
    return result;
}

TcResult tcWriteEndorserMemory(TrackCommandContext& ctx, uint8_t byteAddress, uint8_t bit) {
    TcResult result;
    const WriteEndorserMemoryRequest request{byteAddress, bit};
    standardStep(ctx, result, TrackDevice::TrackController,
                 writeSetup(opcode::kWriteEndorserMemory, sizeof request), &request, sizeof request);
    return result;
}

// Runs the endorser nose blow, on request after checking that no paper is in the way. The check
// looks twice, once while the endorser motor runs and once after it has stopped; a non-zero result
// from either look is returned and the blow is not started.
TcResult tcEndorserNoseBlow(TrackCommandContext& ctx, uint8_t paperCheck) {
    TcResult result;
    int steps = platform::ini::getInt("EndorserDebug", "PrimeStepsAboveTarget", kDefaultPrimeSteps,
                                      ctx.deviceIni());
    // A value above the limit falls back to the default instead of being cut to the limit: 5 stays
    // 5, but 9 becomes 4.
    if (steps > kMaxPrimeSteps) steps = kDefaultPrimeSteps;
    const uint32_t waitMs = noseBlowWaitMs(ctx.machineType, ctx.configureByte16Set);
    // Leaves with success before the track is idled or a motor is moved.
    if (ctx.options.NoBlow != 0) return result;
    tcGoIdle(ctx, nullptr);
    // Machine types 0 and 4 go straight to the blow, even when a paper check was requested.
    if (paperCheck != 0 && ctx.machineType != 0 && ctx.machineType != 4) {
        const auto stopMotors = [&] {
            tcRunMotors(ctx, kMotorEndorser, kMotorOff);
            tcRunMotors(ctx, kMotorEndorser, kMotorStop);
        };
        tcRunMotors(ctx, kMotorEndorser, kMotorForward);
        ctx.wait(waitMs);
        result = tcCheckForDocument(ctx);
        // The second wait lets the motor run on only if the first look found nothing; otherwise it
        // is stopped at once.
        if (result.result == 0) ctx.wait(waitMs);
        tcRunMotors(ctx, kMotorEndorser, kMotorStop);
        if (result.result != 0) {
            stopMotors();
            return result;
        }
        // Looks again with the motor stopped, to catch paper that the run has moved to the
        // sensors.
        result = tcCheckForDocument(ctx);
        if (result.result != 0) {
            stopMotors();
            return result;
        }
    }
    usb::Ep0Response response{};
    if (standardStep(ctx, result, TrackDevice::TrackController,
                     writeSetup(opcode::kNoseBlow, 0, static_cast<uint16_t>(steps)), nullptr, 0,
                     nullptr, 0, true, &response)) {
        ctx.traceEvent(kTraceNoseBlow1, response.u8At<10>(), response.u8At<4>(), response.u8At<7>());
        ctx.traceEvent(kTraceNoseBlow2, response.u8At<6>(), static_cast<uint32_t>(steps), response.u8At<5>());
        ctx.traceEvent(kTraceNoseBlow3, response.u8At<11>());
    }
    return result;
}

// Reads the priming limits under one of two schemes. Ink type 5 uses a maximum per line and a
// table of idle time against characters; other inks use a minimum, maximum, multiplier and gauge
// additions per line. Fields of the scheme not in use keep their initial values.
EndorserPrimeSettings ReadEndorserPrimeSettings(const TrackCommandContext& ctx, uint8_t inkType,
                                                uint32_t lineMask) {
    EndorserPrimeSettings s;
    const std::string ini = ctx.deviceIni();
    const auto lineUsed = [&](int line) {
        return lineMask == kPrimeAllLinesMask || (lineMask & (1u << (line - 1))) != 0;
    };
    char key[96];
    if (inkType == 5) {
        constexpr const char* kSection = "Endorser_With_TM1_Ink";
        for (int line = 1; line <= 4; ++line) {
            std::snprintf(key, sizeof key, "MaximumPrimeCharactersForLine%d", line);
            s.maximum[line - 1] = lineUsed(line) ? platform::ini::getInt(kSection, key, 20, ini) : 0;
        }
        // The two tables are read in pairs by index: by default the sixth entry couples 24000
        // seconds with 15 characters.
        constexpr std::array<int32_t, 10> kSeconds{30, 180, 1500, 2100, 6000, 24000, 36000, 0, 0, 0};
        constexpr std::array<int32_t, 10> kCharacters{0, 2, 4, 5, 6, 15, 19, 20, 20, 20};
        for (int i = 1; i <= 10; ++i) {
            std::snprintf(key, sizeof key, "SecondsSinceLastPrime%d", i);
            s.secondsSinceLastPrime[i - 1] = platform::ini::getInt(kSection, key, kSeconds[i - 1], ini);
            std::snprintf(key, sizeof key, "PrimeCharacters%d", i);
            s.primeCharacters[i - 1] = platform::ini::getInt(kSection, key, kCharacters[i - 1], ini);
        }
        return s;
    }
    constexpr const char* kSection = "Endorser";
    constexpr std::array<int32_t, 4> kAllLines{19, 0, 0, 0};
    constexpr std::array<int32_t, 4> kOwnLine{19, 19, 19, 25};
    constexpr std::array<double, 4> kMultipliers{1.5, 1.5, 1.5, 3.2};
    s.overnight = platform::ini::getInt(kSection, "OverNightPrimeCharactersForAllLines", 60, ini);
    for (int line = 1; line <= 4; ++line) {
        const int i = line - 1;
        std::snprintf(key, sizeof key, "MaximumPrimeCharactersForLine%d", line);
        if (lineMask == kPrimeAllLinesMask)
            s.maximum[i] = platform::ini::getInt(kSection, key, kAllLines[i], ini);
        else if ((lineMask & (1u << i)) != 0)
            s.maximum[i] = platform::ini::getInt(kSection, key, kOwnLine[i], ini);
        std::snprintf(key, sizeof key, "MinimumPrimeCharactersForLine%d", line);
        // The minimum never exceeds the maximum: with the default of 6 and a maximum of 4, the
        // minimum becomes 4.
        s.minimum[i] = std::min(platform::ini::getInt(kSection, key, 6, ini), s.maximum[i]);
        // A line that may not print any characters needs neither multiplier nor gauge additions,
        // so their keys are not read.
        if (s.maximum[i] < 1) continue;
        std::snprintf(key, sizeof key, "LogMultiplierForLine%d", line);
        const std::string text = platform::ini::getString(kSection, key, "", ini);
        // Read as text because the multiplier can be a fraction; only an empty entry takes the
        // built-in value.
        s.multiplier[i] = text.empty() ? kMultipliers[i] : std::strtod(text.c_str(), nullptr);
        // Thirteen levels, matching gaugePosition: 0 to 11 for the lowest set bit and 12 when no
        // bit is set.
        for (int level = 0; level <= 12; ++level) {
            std::snprintf(key, sizeof key, "AdditionalPrimeCharactersForLine%dAtGasGaugeLevel%d", line, level);
            s.gaugeAdditions[i][level] = platform::ini::getInt(kSection, key, 0, ini);
        }
    }
    return s;
}

// Computes, for each printhead row, the bit and word that PackPrintheadImage sets for its two
// nozzle pairs. The table is built on the first call and shared afterwards; initialisation of the
// local static is thread-safe.
const PrintheadMap& BuildScanlineMapTables() {
    static const PrintheadMap map = [] {
        PrintheadMap m;
        // The nozzles sit in staggered columns of 40 rows; each row's two
        // nozzle pairs land in their own bit and word of the firing groups.
        const auto group = [](int32_t b) { return b % 16 != 0 ? (b + 40) >> 4 : b >> 4; };
        for (int32_t i = 0; i < static_cast<int32_t>(kPrintheadRows); ++i) {
            const int32_t r = i % 40;
            // Rows 2 to 5 of each block of eight take the second position, rows 0, 1, 6 and 7 the
            // first. The extra offset t applies only to the second position, where it is 3 or 1.
            const int32_t a = ((r & 6) != 0 && ((r >> 1) & 3) != 3) ? 2 : 1;
            const int32_t b = i - (r & 7);
            const int32_t t = ((((i >> 1) & 3) + 1) % 3 + 1) * (a - 1);
            const int32_t column = 4 * (i / 40);
            // Counted down from the top of the word, modulo 32: row 0 uses bit 30 for pair A and
            // bit 31 for pair B, and row 40, one column on, uses bits 26 and 27.
            m.maskA[i] = 1u << (static_cast<uint32_t>(-2 * a - column) & 31);
            // The result lies between 0 and 19. Row 0 gives 0 - 0 + 4 = 4; row 8 is in group 3 and
            // gives 0 - 3 + 4 = 1; row 2 has t = 3 and gives 10 - 3 + 4 = 11.
            m.wordA[i] = static_cast<uint32_t>((i & 3) * 5 - (t + group(b)) % 5 + 4);
            m.maskB[i] = 1u << (static_cast<uint32_t>(1 - 2 * a - column) & 31);
            // The group 320 rows further on, which is 20 higher. As 20 is a multiple of 5, the
            // pair's word index comes out equal to wordA, and the pairs differ in their mask and
            // in the base offset used when packing.
            const int32_t groupB = (b + 320) % 16 != 0 ? (b + 360) >> 4 : (b >> 4) + 20;
            m.wordB[i] = static_cast<uint32_t>((i & 3) * 5 - (t + groupB) % 5 + 4);
        }
        return m;
    }();
    return map;
}

// Rows are padded to whole 32-bit words: 100 bits take 16 bytes, which gives (5 * 16 + 15) * 64 =
// 6080. That is 320 bytes per image byte column plus a tail of 960, needed because dots of the
// last columns land beyond their own group.
std::size_t packedPrintheadBytes(uint32_t widthBits) {
    const std::size_t groups = ((std::size_t{widthBits} + 31) >> 3) & ~std::size_t{3};
    return (5 * groups + 15) * 64;
}

// Rearranges a 1-bit image into the order in which the nozzles fire. Each byte column of the image
// has a 320-byte group, and each of its bits goes to a plane of 20 words inside or after that
// group. The image must have rows padded to 32 bits.
std::vector<uint8_t> PackPrintheadImage(std::span<const uint8_t> image, uint32_t widthBits) {
    constexpr std::size_t kGroupBytes = 320;
    constexpr std::size_t kPairBOffset = 80, kPairAOffset = 800, kPlaneStride = 80;
    const std::size_t stride = ((std::size_t{widthBits} + 31) >> 3) & ~std::size_t{3};
    std::vector<uint8_t> out(packedPrintheadBytes(widthBits), 0);
    // An image with too few rows yields a buffer of the full size with no dots set, so the caller
    // can still send it.
    if (image.size() < stride * kPrintheadRows) return out;
    const PrintheadMap& map = BuildScanlineMapTables();
    // Merges with OR because many rows share a word, each contributing its own bit.
    const auto set = [&](std::size_t offset, uint32_t mask) {
        if (offset + 4 > out.size()) return;
        wire::storeLe32(out.data() + offset, wire::loadLe32(out.data() + offset) | mask);
    };
    for (std::size_t g = 0; g < stride; ++g) {
        const std::size_t base = kGroupBytes * g;
        for (uint32_t i = 0; i < kPrintheadRows; ++i) {
            // Rows are taken from the bottom up: i = 0 reads the last row of the image.
            const uint8_t v = image[(kPrintheadRows - 1 - i) * stride + g];
            const std::size_t wordB = base + kPairBOffset + 4 * map.wordB[i];
            const std::size_t wordA = base + kPairAOffset + 4 * map.wordA[i];
            // A 0 bit means ink.
            for (int k = 0; k < 4; ++k)
                if ((v & (0x80 >> (2 * k))) == 0) set(wordB + kPlaneStride * k, map.maskB[i]);
            // The loop above sends bits 0x80, 0x20, 0x08 and 0x02 to planes 0 to 3 of pair B; this
            // one sends 0x40, 0x10 and 0x04 to planes 1 to 3 of pair A.
            for (int k = 1; k < 4; ++k)
                if ((v & (0x80 >> (2 * k - 1))) == 0) set(wordA + kPlaneStride * k, map.maskA[i]);
            // The eighth bit goes four planes on, which is plane 0 of pair A in the next group.
            // For the last column this reaches at most 880 bytes past the groups, within the
            // 960-byte tail.
            if ((v & 0x01) == 0) set(wordA + kGroupBytes, map.maskA[i]);
        }
    }
    return out;
}

// Traces the priming settings of the four lines, then sends the packed image in two stages: a
// request that announces the byte count, and the bulk data itself.
TcResult SendEndorserPrimePattern(TrackCommandContext& ctx, uint8_t inkType, uint32_t lineMask,
                                  std::span<const uint8_t> image, uint32_t widthBits) {
    TcResult result;
    const EndorserPrimeSettings settings = ReadEndorserPrimeSettings(ctx, inkType, lineMask);
    for (int line = 0; line < 4; ++line) {
        char text[128];
        std::snprintf(text, sizeof text, "line=%d maxPrimeChars=%d minPrimeChars=%d mult=%f", line,
                      settings.maximum[line], settings.minimum[line], settings.multiplier[line]);
        ctx.traceText(text, kTraceFreeText);
    }
    const std::vector<uint8_t> packed = PackPrintheadImage(image, widthBits);
    // The announced size is that of the packed buffer, not of the source image, and must equal the
    // length of the bulk transfer below.
    const PrimePatternRequest request{static_cast<uint32_t>(packed.size())};
    if (!standardStep(ctx, result, TrackDevice::TrackController,
                      writeSetup(opcode::kPrimePattern, sizeof request), &request, sizeof request))
        return result;
    // Reached only when the device accepted the request. The outcome is traced before it is
    // judged, so failed transfers appear in the trace too.
    const usb::KitStatus status = ctx.transport->usbOut(packed.data(), static_cast<uint32_t>(packed.size()));
    char text[128];
    std::snprintf(text, sizeof text, "USB Out. io_rslt = 0x%lx (/ %s /), length = %d bytes",
                  static_cast<unsigned long>(status), status == 0 ? "Success" : "Failure",
                  static_cast<int>(packed.size()));
    ctx.traceText(text, kTraceEndorserData);
    if (status != usb::kKitSuccess) result.fail(TcExceptionType::UsbFailure, kTcSecondaryUsbFailure);
    return result;
}

}  // namespace kvmgr
