/*
 * Makes up paper documents for a simulation: cheques, deposit slips and cards, each a DocumentSpec
 * with a size, a code line and a list of texts and rules placed in mils. makeDocument seeds one
 * generator and draws the size, the code line and the printed fields from it in turn, so adding or
 * moving a draw changes whatever is drawn after it. codeLineBox and addBarcode work from the
 * finished dimensions. The name functions turn fonts, kinds and symbologies into text and back,
 * ignoring ASCII case.
 */
#include "sim/documents/document.h"

#include <algorithm>
#include <cstdio>

namespace sim::documents {

namespace {

// splitmix64: a generator whose sequence is fixed by its seed on every
// platform (the standard distributions are not).
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // The state only moves on by a fixed odd step; the mixing works on a copy. The sums and
    // products are meant to wrap, which needs unsigned types.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [low, high].
    int32_t between(int32_t low, int32_t high) {
        // The + 1 makes high reachable: between(1, 12) adds 0 to 11 to 1. Equal bounds give that
        // bound but still use up a draw. With high one below low the divisor would be zero.
        return low + static_cast<int32_t>(next() % static_cast<uint64_t>(high - low + 1));
    }
    std::string digits(int count) {
        std::string s;
        for (int i = 0; i < count; ++i) s.push_back(static_cast<char>('0' + next() % 10));
        return s;
    }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        // Takes one draw whichever list is given, so choosing between people and companies leaves
        // the later draws in step.
        return items[next() % N];
    }

private:
    uint64_t state_;
};

constexpr const char* kBanks[] = {"FIRST HARBOUR BANK", "LANTERN SAVINGS", "NORTHGATE TRUST",
                                  "COPPER VALLEY CREDIT UNION", "MERIDIAN NATIONAL BANK"};
constexpr const char* kPeople[] = {"Alice Morgan", "Bruno Keller", "Chiara Valli", "Dmitri Orlov",
                                   "Elena Sousa", "Farid Haddad", "Grace Okafor", "Hiro Tanaka",
                                   "Ingrid Berg", "Jonas Weber"};
constexpr const char* kCompanies[] = {"Acme Tooling Ltd", "Bluewater Freight", "Cedar & Pine Joinery",
                                      "Delta Office Supply", "Evergreen Nurseries"};
constexpr const char* kStreets[] = {"12 Mill Lane", "48 Harbour Road", "7 Orchard Way", "230 King Street",
                                    "5 Station Square"};
constexpr const char* kMemos[] = {"Rent", "Invoice 2231", "Repairs", "Deposit", "Supplies", "Gift"};
constexpr const char* kUnits[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                                  "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                                  "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. Numbers below 20 come from kUnits, so the first two entries are not
// read.
constexpr const char* kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

// Whole dollars below a million in words, as a cheque writes them.
std::string inWords(uint32_t n) {
    // Splits off the thousands and recurses on both parts, leaving out a zero remainder: 2231
    // becomes "two thousand", 231 "two hundred" and 31 "thirty-one". "zero" therefore appears only
    // when the whole number is 0.
    if (n >= 1000) {
        const std::string rest = n % 1000 ? " " + inWords(n % 1000) : "";
        return inWords(n / 1000) + " thousand" + rest;
    }
    if (n >= 100) return inWords(n / 100) + " hundred" + (n % 100 ? " " + inWords(n % 100) : "");
    if (n >= 20) return std::string(kTens[n / 10]) + (n % 10 ? "-" + std::string(kUnits[n % 10]) : "");
    return kUnits[n];
}

// Inclusive bounds in tenths of an inch, as between() takes them.
struct Size {
    int32_t widthLow, widthHigh, lengthLow, lengthHigh;
};

Size sizeRange(DocumentKind kind) {
    switch (kind) {
    case DocumentKind::PersonalCheque: return {26, 30, 58, 66};
    case DocumentKind::BusinessCheque: return {30, 35, 80, 90};
    case DocumentKind::DepositSlip: return {28, 32, 66, 72};
    // The inches are rounded to whole tenths. Equal bounds give cards a single size, which is why
    // cardFields can use fixed coordinates.
    case DocumentKind::IdCard: return {21, 21, 34, 34};  // ID-1: 3.375 x 2.125 inches
    }
    return {28, 28, 60, 60};
}

std::string defaultCodeLine(DocumentKind kind, CodeLineFont font, Random& random) {
    // Drawn in separate statements and for every font, so another font changes the arrangement but
    // not the later draws. A business cheque uses 9 + 10 + 4 = 23 draws, the other kinds 21.
    const std::string routing = random.digits(9);
    const std::string account = random.digits(kind == DocumentKind::BusinessCheque ? 10 : 8);
    const std::string serial = random.digits(4);
    switch (font) {
    case CodeLineFont::E13B:
        // The business form puts the serial first, as in "U0042U T123456789T 1234567890U"; the
        // other kinds put it last.
        if (kind == DocumentKind::BusinessCheque) return "U" + serial + "U T" + routing + "T " + account + "U";
        return "T" + routing + "T " + account + "U " + serial;
    case CodeLineFont::CMC7: return "A" + serial + "B" + routing + "C" + account + "D";
    case CodeLineFont::OcrA:
    case CodeLineFont::OcrB: return serial + " " + routing + " " + account;
    }
    return serial;
}

std::string amountText(uint32_t cents) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%u.%02u", cents / 100, cents % 100);
    return buffer;
}

void text(DocumentSpec& d, Side side, int32_t x, int32_t y, int32_t w, int32_t h, std::string s,
          TextFont font = TextFont::Sans) {
    d.fields.push_back({side, {x, y, w, h}, std::move(s), font});
}

// Rules share the list with the texts but carry no text. A vertical rule passes its thickness as w
// and its length as h.
void rule(DocumentSpec& d, Side side, int32_t x, int32_t y, int32_t w, int32_t h = 8) {
    d.fields.push_back({side, {x, y, w, h}, {}, TextFont::Sans});
}

// Also lays out deposit slips, which differ only in the payee's caption and name. Horizontal
// positions hang on right and most vertical ones on the width, so the layout follows the drawn
// size. At 100 mils to the tenth, the smallest cheque, 58 by 26 tenths, has right = 5800 - 250 =
// 5550 and payeeY = 1300 - 450 = 850.
void chequeFields(DocumentSpec& d, Random& random) {
    const int32_t length = d.lengthTenths * kMilsPerTenth;
    const int32_t width = d.widthTenths * kMilsPerTenth;
    const bool business = d.kind == DocumentKind::BusinessCheque;
    const bool slip = d.kind == DocumentKind::DepositSlip;
    const int32_t right = length - 250;
    // Front: payer, bank, number and date across the top.
    text(d, Side::Front, 250, 150, 2400, 130, business ? random.pick(kCompanies) : random.pick(kPeople),
         TextFont::SansBold);
    text(d, Side::Front, 250, 300, 2400, 100, random.pick(kStreets));
    text(d, Side::Front, right - 2200, 150, 1600, 120, random.pick(kBanks), TextFont::Serif);
    text(d, Side::Front, right - 500, 150, 500, 120, random.digits(4), TextFont::Mono);
    text(d, Side::Front, right - 1700, 550, 600, 100, "DATE");
    text(d, Side::Front, right - 1050, 530, 1050, 120,
         std::to_string(random.between(1, 28)) + "/" + std::to_string(random.between(1, 12)) + "/2026",
         TextFont::Mono);
    rule(d, Side::Front, right - 1050, 660, 1050);
    // The payee and the amount, in figures and in words.
    const uint32_t cents = static_cast<uint32_t>(random.between(100, 999999));
    const int32_t payeeY = width / 2 - 450;
    text(d, Side::Front, 250, payeeY, 1300, 100, slip ? "DEPOSIT TO" : "PAY TO THE ORDER OF");
    // The payee stops 200 short of the amount box: with right at 5550 it runs from 1600 to 4050,
    // and the box starts at 4250. The rule below repeats the same width and must change with it.
    text(d, Side::Front, 1600, payeeY - 30, right - 1400 - 1700, 140,
         slip ? random.pick(kPeople) : (business ? random.pick(kPeople) : random.pick(kCompanies)));
    rule(d, Side::Front, 1600, payeeY + 120, right - 1400 - 1700);
    // The amount box: a frame of four rules with the figures inside.
    rule(d, Side::Front, right - 1300, payeeY - 60, 1300, 10);
    rule(d, Side::Front, right - 1300, payeeY + 130, 1300, 10);
    // The sides start where the top rule ends, at -60 + 10 = -50, and run 180 down to the bottom
    // rule at +130, which closes the corners.
    rule(d, Side::Front, right - 1300, payeeY - 50, 10, 180);
    rule(d, Side::Front, right - 10, payeeY - 50, 10, 180);
    text(d, Side::Front, right - 1250, payeeY - 30, 1200, 140, "$ " + amountText(cents), TextFont::Mono);
    const int32_t wordsY = payeeY + 250;
    // At most 999999 cents are drawn, so inWords gets no more than 9999. 123450 cents read "one
    // thousand two hundred thirty-four and 50/100 dollars".
    text(d, Side::Front, 250, wordsY, right - 250, 120,
         inWords(cents / 100) + " and " + std::to_string(cents % 100) + "/100 dollars",
         TextFont::Serif);
    rule(d, Side::Front, 250, wordsY + 140, right - 250);
    // Memo and signature above the code-line band.
    const int32_t lowY = width - 5 * kMilsPerInch / 8 - 300;
    // The band takes 5/8 inch, multiplied before dividing because 5 / 8 is 0 in integers. On a
    // 2600 mil wide cheque lowY is 2600 - 625 - 300 = 1675, and the rules below end at 1793, clear
    // of the band at 1975.
    text(d, Side::Front, 250, lowY, 500, 100, "MEMO");
    text(d, Side::Front, 800, lowY - 20, 1800, 120, random.pick(kMemos), TextFont::Serif);
    rule(d, Side::Front, 800, lowY + 110, 1800);
    rule(d, Side::Front, right - 2400, lowY + 110, 2400);
    // Rear: the endorsement area at the leading edge.
    text(d, Side::Rear, 250, 200, 2000, 110, "ENDORSE HERE", TextFont::SansBold);
    for (int i = 0; i < 3; ++i) rule(d, Side::Rear, 250, 500 + i * 300, 2400);
    text(d, Side::Rear, 250, 1450, 3200, 80, "DO NOT WRITE, STAMP OR SIGN BELOW THIS LINE");
    rule(d, Side::Rear, 250, 1560, 3200, 10);
}

void cardFields(DocumentSpec& d, Random& random) {
    text(d, Side::Front, 150, 120, 2500, 150, random.pick(kBanks), TextFont::SansBold);
    rule(d, Side::Front, 150, 400, 900, 12);   // the photo frame
    rule(d, Side::Front, 150, 1488, 900, 12);
    // The sides run from 412 for 1076 to the lower rule at 1488. The right one ends at 1038 + 12 =
    // 1050, flush with the 900 long rules that start at 150.
    rule(d, Side::Front, 150, 412, 12, 1076);
    rule(d, Side::Front, 1038, 412, 12, 1076);
    text(d, Side::Front, 1200, 450, 2000, 140, random.pick(kPeople));
    text(d, Side::Front, 1200, 700, 2000, 120, "No. " + random.digits(8), TextFont::Mono);
    text(d, Side::Front, 1200, 950, 2000, 110, "VALID TO " + std::to_string(random.between(1, 12)) + "/2030");
    text(d, Side::Rear, 200, 200, 2800, 100, "If found, please return to the issuer.");
    rule(d, Side::Rear, 200, 600, 2800, 300);  // the signature strip
}

}  // namespace

int32_t codeLinePitchMils(CodeLineFont font) {
    return font == CodeLineFont::E13B || font == CodeLineFont::CMC7 ? kMagneticPitchMils : kOpticalPitchMils;
}

// The line is anchored at its right end and grows to the left. If it would pass the edge, left
// stays at 0 and the box narrows: with right at 5000 and 5500 needed, it is 5000 wide. Without a
// code line the box is empty.
Box codeLineBox(const DocumentSpec& document) {
    if (document.codeLine.empty()) return {};
    const int32_t right = document.lengthTenths * kMilsPerTenth - kCodeLineRightMarginMils;
    const int32_t bottom = document.widthTenths * kMilsPerTenth - kCodeLineBottomMarginMils;
    const int32_t width = static_cast<int32_t>(document.codeLine.size()) * codeLinePitchMils(document.codeLineFont);
    const int32_t left = std::max(0, right - width);
    return {left, bottom - kCodeLineHeightMils, right - left, kCodeLineHeightMils};
}

// The reverse lookup compares against these spellings, so changing one also changes which names
// are accepted.
std::string_view nameOf(CodeLineFont font) {
    switch (font) {
    case CodeLineFont::E13B: return "E13B";
    case CodeLineFont::CMC7: return "CMC7";
    case CodeLineFont::OcrA: return "OCRA";
    case CodeLineFont::OcrB: return "OCRB";
    }
    return "";
}

std::string_view nameOf(DocumentKind kind) {
    switch (kind) {
    case DocumentKind::PersonalCheque: return "PersonalCheque";
    case DocumentKind::BusinessCheque: return "BusinessCheque";
    case DocumentKind::DepositSlip: return "DepositSlip";
    case DocumentKind::IdCard: return "IdCard";
    }
    return "";
}

std::string_view nameOf(BarcodeSymbology symbology) {
    switch (symbology) {
    case BarcodeSymbology::Code128: return "Code128";
    case BarcodeSymbology::Interleaved2of5: return "Interleaved2of5";
    case BarcodeSymbology::Pdf417: return "PDF417";
    case BarcodeSymbology::QrCode: return "QRCode";
    case BarcodeSymbology::UpcA: return "UPCA";
    case BarcodeSymbology::Code39: return "Code39";
    }
    return "";
}

namespace {
// The sizes are compared first because std::equal reads as many characters from b as a has. Only A
// to Z are folded, so the locale plays no part.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Returns the first listed value whose nameOf matches, or nullopt. A new enumerator has to be
// added to the caller's array as well as to nameOf, or its name will not be found.
template <typename E, std::size_t N>
std::optional<E> named(std::string_view name, const E (&all)[N]) {
    for (E e : all)
        if (sameName(nameOf(e), name)) return e;
    return std::nullopt;
}
}  // namespace

std::optional<CodeLineFont> codeLineFontNamed(std::string_view name) {
    constexpr CodeLineFont all[] = {CodeLineFont::E13B, CodeLineFont::CMC7, CodeLineFont::OcrA, CodeLineFont::OcrB};
    return named(name, all);
}

std::optional<DocumentKind> documentKindNamed(std::string_view name) {
    constexpr DocumentKind all[] = {DocumentKind::PersonalCheque, DocumentKind::BusinessCheque,
                                    DocumentKind::DepositSlip, DocumentKind::IdCard};
    return named(name, all);
}

std::optional<BarcodeSymbology> barcodeSymbologyNamed(std::string_view name) {
    constexpr BarcodeSymbology all[] = {BarcodeSymbology::Code128, BarcodeSymbology::Interleaved2of5,
                                        BarcodeSymbology::Pdf417,  BarcodeSymbology::QrCode,
                                        BarcodeSymbology::UpcA,    BarcodeSymbology::Code39};
    return named(name, all);
}

DocumentSpec makeDocument(DocumentKind kind, uint32_t seed, std::string codeLine, CodeLineFont font) {
    // The seed fills the low 32 bits and the kind starts at bit 40, so they do not overlap: one
    // seed gives different kinds different streams.
    Random random(0x51DE0000ull ^ (static_cast<uint64_t>(kind) << 40) ^ seed);
    DocumentSpec d;
    d.kind = kind;
    d.seed = seed;
    const Size size = sizeRange(kind);
    d.widthTenths = static_cast<uint16_t>(random.between(size.widthLow, size.widthHigh));
    d.lengthTenths = static_cast<uint16_t>(random.between(size.lengthLow, size.lengthHigh));
    d.codeLineFont = font;
    // A card given no code line stays without one. Passing a line to another kind skips the draws
    // of defaultCodeLine, so the same seed then prints other names and amounts.
    d.codeLine = codeLine.empty() && kind != DocumentKind::IdCard ? defaultCodeLine(kind, font, random)
                                                                  : std::move(codeLine);
    if (kind == DocumentKind::IdCard)
        cardFields(d, random);
    else
        chequeFields(d, random);
    return d;
}

// Reads the document's dimensions, so these must be set first. Only a QR code gets a square box.
void addBarcode(DocumentSpec& document, BarcodeSymbology symbology, std::string data, Side side) {
    const bool square = symbology == BarcodeSymbology::QrCode;
    const int32_t height = square ? 600 : 400;
    const int32_t width = square ? 600 : 2000;
    Box box;
    if (side == Side::Front) {
        // Leading edge, just above the code-line band.
        box = {250, document.widthTenths * kMilsPerTenth - 5 * kMilsPerInch / 8 - 350 - height, width, height};
        // Takes effect on documents narrower than 625 + 350 + 400 = 1375 mils, or 1575 for a QR
        // code.
        if (box.y < 0) box.y = 0;
    } else {
        // Centred along the length, and below the cheque's rear notice, whose rule ends at 1570.
        box = {(document.lengthTenths * kMilsPerTenth - width) / 2, 1700, width, height};
    }
    document.barcodes.push_back({side, box, symbology, std::move(data)});
}

std::vector<DocumentSpec> defaultHopper() {
    std::vector<DocumentSpec> hopper;
    for (uint32_t i = 0; i < kDefaultHopperDocuments; ++i) {
        // Every fifth document, i = 4, 9 and so on, is a business cheque. The seed 1000 + i gives
        // each document its own contents.
        const DocumentKind kind = i % 5 == 4 ? DocumentKind::BusinessCheque : DocumentKind::PersonalCheque;
        hopper.push_back(makeDocument(kind, 1000 + i));
    }
    return hopper;
}

}  // namespace sim::documents
