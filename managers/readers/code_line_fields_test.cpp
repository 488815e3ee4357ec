// Routing and amount fields of E-13B code lines.
#include <gtest/gtest.h>

#include <string>

#include "managers/readers/code_line_fields.h"

namespace kvmgr::readers {
namespace {

// A line in reading order with the symbols T transit, A amount, U on-us,
// D dash and ? reject, turned right to left.
std::vector<uint8_t> rightToLeft(const std::string& reading) {
    std::vector<uint8_t> out;
    for (auto it = reading.rbegin(); it != reading.rend(); ++it) {
        switch (*it) {
        case 'T': out.push_back(kE13bTransit); break;
        case 'A': out.push_back(kE13bAmount); break;
        case 'U': out.push_back(kE13bOnUs); break;
        case 'D': out.push_back(kE13bDash); break;
        case '?': out.push_back(kCodeLineReject); break;
        default: out.push_back(static_cast<uint8_t>(*it)); break;
        }
    }
    return out;
}
std::string readingOrder(const std::vector<uint8_t>& rl) {
    std::string s;
    for (auto it = rl.rbegin(); it != rl.rend(); ++it) {
        switch (*it) {
        case kE13bTransit: s += 'T'; break;
        case kE13bAmount: s += 'A'; break;
        case kE13bOnUs: s += 'U'; break;
        case kE13bDash: s += 'D'; break;
        case kCodeLineReject: s += '?'; break;
        default: s += static_cast<char>(*it); break;
        }
    }
    return s;
}

TEST(RoutingField, CheckSumRepairAndRefusals) {
    const struct {
        const char* number;
        int result;
    } cases[] = {
        {"021000021", 0},
        {"021000022", kRoutingNotFound},
        {"0210000?1", '2'},
        {"0115000?0", '1'},  // the other digits weigh 23; weight 7 makes 30
        {"131000021", kRoutingInvalid},
        {"0?1000?21", kRoutingTwoRejects},
        {"0210D0021", kRoutingInvalid},
        {"0210X0021", kRoutingNotFound},
        {"221000025", 0},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> nine = rightToLeft(c.number);
        EXPECT_EQ(CheckRoutingField(nine), c.result) << c.number;
    }
}

TEST(RoutingField, TransitSymbolsPlaceTheField) {
    const struct {
        const char* line;
        std::vector<int> positions;  // per reading-order character, when used
        int result;
    } cases[] = {
        {"T021000021T 123U", {}, 6},
        {"T02100002T", {}, kTransitAmbiguous},  // nine apart
        {"T021T00021T", {}, kTransitThree},
        {"1234", {}, kRoutingNotFound},
        // One symbol, 33 pitches from the right: the field follows it.
        {"?021000021T123", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 33 * 125, 0, 0, 0}, 4},
        // One symbol, 45 pitches from the right: the field lies right of it.
        {"123T021000021?", {0, 0, 0, 45 * 125, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
        // ... unless the reject that should close it is not there.
        {"123T0210000215", {0, 0, 0, 45 * 125, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kRoutingNotFound},
        // A symbol where no field can be placed is no field.
        {"T021000021?12", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kRoutingNotFound},
        // A lone symbol at index 3 would look ten characters past the line.
        {"0000T123", {0, 0, 0, 0, 45 * 125, 0, 0, 0}, kRoutingNotFound},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> text = rightToLeft(c.line);
        std::vector<int> positions(c.positions.rbegin(), c.positions.rend());
        EXPECT_EQ(FindTransitField(text, static_cast<int>(text.size()), positions), c.result) << c.line;
    }
}

TEST(AmountField, TwoSymbolsAtTheRightEnd) {
    const struct {
        const char* line;
        int result;
    } cases[] = {
        {"U123A0000012345A", 0},
        {"U123A0000012345A  ", 2},
        {"A0000A012345A", -1},
        {"A00000123U45", -1},
        {"A0000012345AU12", -1},  // the first symbol lies too far left
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> text = rightToLeft(c.line);
        EXPECT_EQ(FindAmountField(static_cast<int>(text.size()), text), c.result) << c.line;
    }
}

TEST(RoutingField, MergingTheThreeReadings) {
    const struct {
        const char* rule;
        const char* merged;
        const char* optical;
        const char* magnetic;
        int result;
        const char* after;
    } cases[] = {
        {"merged checks", "T021000021T 123U", "", "", 6, "T021000021T 123U"},
        {"both others check, merged not", "T021000022T", "T021000021T", "T021000021T", 1, "T?????????T"},
        {"merged has a dash, magnetic checks", "T0210D0021T", "", "T021000021T", 1, "T021000021T"},
        {"merged has a dash, neither checks", "T0210D0021T", "T0210??021T", "T02?0??021T", 1, "T0210D0021T"},
        {"three transit symbols", "T021T000021T", "", "", -1, "T021T000021T"},
        {"magnetic checks", "T02100??21T", "", "T021000021T", 1, "T021000021T"},
        {"optical checks", "T02100??21T", "T021000021T", "", 1, "T021000021T"},
        {"nothing checks", "T021000022T", "", "", 1, "T?????????T"},
        {"merged repairs one digit", "T0210000?1T", "", "", 1, "T021000021T"},
        {"others not found", "T02?00??21T", "T02?0000?1T", "", 1, "T02?00??21T"},
        {"both others repair", "T02??0??21T", "T021000?21T", "T0210000?1T", 1, "T021000021T"},
    };
    for (const auto& c : cases) {
        CodeLineText m{rightToLeft(c.merged), {}}, o{rightToLeft(c.optical), {}}, g{rightToLeft(c.magnetic), {}};
        EXPECT_EQ(MergeTransitField(o, m, g), c.result) << c.rule;
        EXPECT_EQ(readingOrder(m.chars), c.after) << c.rule;
    }
}

}  // namespace
}  // namespace kvmgr::readers
