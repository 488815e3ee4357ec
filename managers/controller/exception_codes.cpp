/*
 * Looks up the application exception for a failed track command and converts codes to and from the
 * five event bytes. The lookup relies on row order, and packing and unpacking share one byte
 * layout, so the two must change together.
 */
#include "managers/controller/exception_codes.h"

namespace kvmgr {

ApplicationException exceptionFromTcResult(uint32_t exceptionType, uint32_t secondary) {
    for (const ExceptionCodeRule& rule : kExceptionCodeRules) {
        if (exceptionType < rule.typeFirst || exceptionType > rule.typeLast) continue;
        if (secondary < rule.secondaryFirst || secondary > rule.secondaryLast) continue;
        return {rule.plusSecondary ? rule.code + secondary : rule.code, rule.appType, rule.device,
                rule.trace};
    }
    // The rows between them cover every type and secondary, so this is reached only if an edit
    // leaves a gap.
    return {0, 0, 0, ExceptionTraceKind::UnknownType};
}

ExceptionBytes exceptionBytes(uint32_t code) {
    static constexpr uint32_t kRepeatedByteCodes[] = {0x01010101, 0x02020202, 0x03030303,
                                                      0x04040404, 0x05050505};
    ExceptionBytes bytes{};
    for (uint32_t repeated : kRepeatedByteCodes)
        if (code == repeated) bytes[0] = static_cast<uint8_t>(code >> 24);
    bytes[1] = static_cast<uint8_t>(code >> 24);
    bytes[2] = static_cast<uint8_t>(code >> 16);
    bytes[3] = static_cast<uint8_t>(code >> 8);
    bytes[4] = static_cast<uint8_t>(code);
    return bytes;
}

uint32_t exceptionCodeFromBytes(std::span<const uint8_t, kExceptionByteCount> bytes) {
    // Byte 0 is ignored, and widening first keeps the 24-bit shift unsigned.
    return (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 8) |
           bytes[4];
}

}  // namespace kvmgr
