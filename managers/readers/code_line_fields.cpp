#include "managers/readers/code_line_fields.h"

#include <algorithm>
#include <array>

namespace kvmgr::readers {

namespace {

constexpr std::array<int, kRoutingDigits> kRoutingWeights{1, 7, 3, 1, 7, 3, 1, 7, 3};
constexpr int kTransitPitch = 125;  // an eighth of an inch
constexpr int kFieldAfterLo = 29, kFieldAfterHi = 37;
constexpr int kFieldBeforeLo = 41, kFieldBeforeHi = 54;
constexpr int kFirstPairLow = 12, kFirstPairHighLo = 21, kFirstPairHighHi = 32;
constexpr int kNoRepairAt = 4;  // the fifth digit is never replaced
constexpr int kAmountLook = 15;
constexpr int kAmountBlanks = 5;

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool isRepair(int c) { return c >= '0' && c <= '9'; }

int checkAt(const std::vector<uint8_t>& text, int start) {
    if (start >= kFieldSearchCodes) return start;
    if (start < 0 || start + kRoutingDigits > static_cast<int>(text.size())) return kRoutingNotFound;
    return CheckRoutingField(std::span<const uint8_t>(text).subspan(static_cast<std::size_t>(start), kRoutingDigits));
}

void repairFirstReject(std::vector<uint8_t>& text, int start, int digit) {
    for (int i = 0; i < kRoutingDigits; ++i) {
        uint8_t& c = text[static_cast<std::size_t>(start + i)];
        if (i != kNoRepairAt && c == kCodeLineReject) {
            c = static_cast<uint8_t>(digit);
            return;
        }
    }
}

}  // namespace

int CheckRoutingField(std::span<const uint8_t> nine) {
    if (nine.size() < kRoutingDigits) return kRoutingNotFound;
    std::array<int, kRoutingDigits> d{};
    int rejectAt = -1;
    for (int i = 0; i < kRoutingDigits; ++i) {
        const uint8_t c = nine[static_cast<std::size_t>(i)];
        if (isDigit(c)) {
            d[static_cast<std::size_t>(i)] = c - '0';
        } else if (c == kCodeLineReject) {
            if (rejectAt >= 0) return kRoutingTwoRejects;
            rejectAt = i;
        } else if (c == kE13bDash) {
            return kRoutingInvalid;
        } else {
            return kRoutingNotFound;
        }
    }
    const int lead = d[8] * 10 + d[7];
    if (!(lead <= kFirstPairLow || (lead >= kFirstPairHighLo && lead <= kFirstPairHighHi))) return kRoutingInvalid;
    int sum = 0;
    for (std::size_t i = 0; i < kRoutingDigits; ++i) sum += kRoutingWeights[i] * d[i];
    if (rejectAt < 0) return sum % 10 == 0 ? 0 : kRoutingNotFound;
    const int w = kRoutingWeights[static_cast<std::size_t>(rejectAt)];
    for (int x = 0; x <= 9; ++x)
        if ((sum + w * x) % 10 == 0) return '0' + x;
    return kRoutingNotFound;
}

int FindTransitField(std::span<const uint8_t> text, int length, std::span<const int> positions) {
    length = std::clamp(length, 0, static_cast<int>(text.size()));
    int count = 0, first = -1, second = -1;
    for (int i = 0; i < length; ++i) {
        if (text[static_cast<std::size_t>(i)] != kE13bTransit) continue;
        if (++count == 3) return kTransitThree;
        (count == 1 ? first : second) = i;
    }
    int start = kRoutingNotFound;
    if (count == 2) {
        start = second - first == kRoutingDigits + 1 ? first + 1 : kTransitAmbiguous;
    } else if (count == 1) {
        const int i = first;
        const int where = !positions.empty() && static_cast<std::size_t>(i) < positions.size()
                              ? positions[static_cast<std::size_t>(i)] / kTransitPitch
                              : i;
        if (where >= kFieldAfterLo && where <= kFieldAfterHi) {
            if (i + 10 >= length) return kTransitAmbiguous;
            start = text[static_cast<std::size_t>(i + 10)] == kCodeLineReject ? i + 1 : kRoutingNotFound;
        } else if (where >= kFieldBeforeLo && where <= kFieldBeforeHi) {
            start = i >= 10 && text[static_cast<std::size_t>(i - 10)] == kCodeLineReject ? i - 9 : kRoutingNotFound;
        }
    }
    // The field and the marks either side of it lie inside the line.
    if (start < kFieldSearchCodes && (start - 1 < 0 || start + kRoutingDigits >= length)) return kRoutingNotFound;
    return start;
}

int FindAmountField(int length, std::span<const uint8_t> text) {
    int look = std::min({length, kAmountLook, static_cast<int>(text.size())});
    int blanks = 0, count = 0, first = -1;
    bool seenNonBlank = false;
    for (int i = 0; i < look; ++i) {
        const uint8_t c = text[static_cast<std::size_t>(i)];
        if (!seenNonBlank && c == kCodeLineBlank && blanks < kAmountBlanks) {
            ++blanks;
            look = std::min({look + 1, length, static_cast<int>(text.size())});
            continue;
        }
        seenNonBlank = seenNonBlank || c != kCodeLineBlank;
        if (c != kE13bAmount) continue;
        if (++count == 3) return -1;
        if (first < 0) first = i;
    }
    return count == 2 && first < blanks + 2 ? first : -1;
}

int MergeTransitField(const CodeLineText& o, CodeLineText& m, const CodeLineText& g) {
    const int length = static_cast<int>(m.chars.size());
    const int fM = FindTransitField(m.chars, length, m.positions);
    const int fO = FindTransitField(o.chars, static_cast<int>(o.chars.size()), {});
    const int fG = FindTransitField(g.chars, std::min(length, static_cast<int>(g.chars.size())), g.positions);
    const int cM = checkAt(m.chars, fM), cO = checkAt(o.chars, fO), cG = checkAt(g.chars, fG);
    const bool writable = fM < kFieldSearchCodes;
    const auto mark = [&] {
        if (!writable) return -1;
        m.chars[static_cast<std::size_t>(fM - 1)] = kE13bTransit;
        m.chars[static_cast<std::size_t>(fM + kRoutingDigits)] = kE13bTransit;
        return fM;
    };
    const auto copyFrom = [&](const std::vector<uint8_t>& from, int at) {
        for (int i = 0; i < kRoutingDigits; ++i)
            m.chars[static_cast<std::size_t>(fM + i)] = from[static_cast<std::size_t>(at + i)];
    };
    const auto rejects = [&] {
        if (!writable) return -1;
        std::fill_n(m.chars.begin() + fM, kRoutingDigits, kCodeLineReject);
        return fM;
    };
    if (cM == 0) return mark();
    if (cG == 0 && cO == 0 && cM == kRoutingNotFound) return rejects();
    if (cM == kRoutingInvalid && cG == 0) {
        if (!writable) return -1;
        copyFrom(g.chars, fG);
        return mark();
    }
    if (cM == kRoutingInvalid && cO != 0) return fM;
    if (cM == kTransitThree || cM == kTransitAmbiguous) return -1;
    if (cG == 0 || cO == 0) {
        if (!writable) return -1;
        copyFrom(cG == 0 ? g.chars : o.chars, cG == 0 ? fG : fO);
        return mark();
    }
    if (cM == kRoutingNotFound) return rejects();
    if (isRepair(cM)) {
        if (!writable) return -1;
        repairFirstReject(m.chars, fM, cM);
        return fM;
    }
    if (cG >= kFieldSearchCodes || cO >= kFieldSearchCodes) return writable ? fM : -1;
    // Both other readings can be repaired: keep what they agree on.
    if (!writable) return -1;
    std::vector<uint8_t> gf(g.chars.begin() + fG, g.chars.begin() + fG + kRoutingDigits);
    std::vector<uint8_t> of(o.chars.begin() + fO, o.chars.begin() + fO + kRoutingDigits);
    repairFirstReject(gf, 0, cG);
    repairFirstReject(of, 0, cO);
    for (int i = 0; i < kRoutingDigits; ++i)
        m.chars[static_cast<std::size_t>(fM + i)] =
            gf[static_cast<std::size_t>(i)] == of[static_cast<std::size_t>(i)] ? gf[static_cast<std::size_t>(i)]
                                                                               : kCodeLineReject;
    return mark();
}

}  // namespace kvmgr::readers
