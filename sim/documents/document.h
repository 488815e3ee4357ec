// Synthetic documents for the simulated scanners: what a cheque, deposit slip
// or identity card carries (its size, its code line in one of the four
// code-line fonts, its printed fields and barcodes) and a seed that chooses
// whatever the caller left open. A document is plain data: the same spec
// always gives the same renders (document_render.h), so a test can compare a
// scanner's raw data with a render of its own.
//
// Geometry: a document lies with its front up and its leading edge to the
// left, as the track carries it. Its length runs along the track (the
// render's columns), its width across it (the render's rows). Sizes are in
// tenths of an inch; the boxes of fields are in thousandths of an inch
// ("mils") from the top-left corner of their side. A rear box is measured on
// the rear as the rear camera sees it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::documents {

enum class Side : uint8_t { Front, Rear };

// E-13B and CMC-7 are magnetic fonts, drawn from their glyph geometry
// (magnetic_glyphs.h); OCR-A and OCR-B are optical fonts, drawn from Debian's
// font files.
enum class CodeLineFont : uint8_t { E13B, CMC7, OcrA, OcrB };

enum class DocumentKind : uint8_t { PersonalCheque, BusinessCheque, DepositSlip, IdCard };

// Faces for printed text (fonts-dejavu-core; OCR-B from fonts-ocr-b, for
// optical text beside a code line).
enum class TextFont : uint8_t { Sans, SansBold, Serif, Mono, OcrB };

enum class BarcodeSymbology : uint8_t { Code128, Interleaved2of5, Pdf417, QrCode, UpcA, Code39 };

struct Box {
    int32_t x = 0;  // mils from the side's left edge
    int32_t y = 0;  // mils from the side's top edge
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const Box&) const = default;
};

// Text in a box, or, with no text, a ruled line or bar that fills the box.
// Nothing of a field is drawn outside its box.
struct PrintedField {
    Side side = Side::Front;
    Box box;
    std::string text;
    TextFont font = TextFont::Sans;
    bool operator==(const PrintedField&) const = default;
};

// A barcode drawn into its box: modules of whole pixels from the box's
// top-left corner, cut at the box's edges.
struct BarcodeField {
    Side side = Side::Front;
    Box box;
    BarcodeSymbology symbology = BarcodeSymbology::Code128;
    std::string data;
    bool operator==(const BarcodeField&) const = default;
};

struct DocumentSpec {
    DocumentKind kind = DocumentKind::PersonalCheque;
    uint32_t seed = 0;             // paper texture and the contents makeDocument chose
    uint16_t widthTenths = 28;     // across the track
    uint16_t lengthTenths = 60;    // along the track
    // Characters of the code-line font: digits and blanks; E-13B symbols
    // 'T' transit, 'A' amount, 'U' on-us, 'D' dash; CMC-7 symbols 'A' to 'E'
    // (SI to SV); OCR-A and OCR-B any printable ASCII. Printed on the front,
    // right-aligned in the clear band along the bottom edge.
    std::string codeLine;
    CodeLineFont codeLineFont = CodeLineFont::E13B;
    std::vector<PrintedField> fields;
    std::vector<BarcodeField> barcodes;
    bool operator==(const DocumentSpec&) const = default;
};

inline constexpr std::array<int, 3> kResolutions{200, 240, 300};
constexpr bool isSupportedResolution(int dpi) { return dpi == 200 || dpi == 240 || dpi == 300; }

inline constexpr int32_t kMilsPerInch = 1000;
inline constexpr int32_t kMilsPerTenth = 100;

// Code-line placement: the right end of the line 5/16 inch from the
// document's trailing edge, its characters standing on a line 3/16 inch above
// the bottom edge, one character per pitch.
inline constexpr int32_t kCodeLineRightMarginMils = 312;
inline constexpr int32_t kCodeLineBottomMarginMils = 188;
inline constexpr int32_t kMagneticPitchMils = 125;  // 8 characters per inch
inline constexpr int32_t kOpticalPitchMils = 100;   // 10 characters per inch
inline constexpr int32_t kCodeLineHeightMils = 117;

int32_t codeLinePitchMils(CodeLineFont font);
// The band the code line occupies on the front; empty (width 0) without one.
// Characters that do not fit the document from the left are cut.
Box codeLineBox(const DocumentSpec& document);

std::string_view nameOf(CodeLineFont font);
std::string_view nameOf(DocumentKind kind);
std::string_view nameOf(BarcodeSymbology symbology);
std::optional<CodeLineFont> codeLineFontNamed(std::string_view name);
std::optional<DocumentKind> documentKindNamed(std::string_view name);
std::optional<BarcodeSymbology> barcodeSymbologyNamed(std::string_view name);

// A document of the kind, its size, contents and code line chosen by the
// seed; a non-empty codeLine is printed as given. Cheques and slips carry a
// bank, payee, date, amount, memo and signature line on the front and an
// endorsement area on the rear; cards a name, number and photo frame.
DocumentSpec makeDocument(DocumentKind kind, uint32_t seed, std::string codeLine = {},
                          CodeLineFont font = CodeLineFont::E13B);

// Adds a barcode in the place its side keeps for one: on the front above the
// code-line band at the leading edge, on the rear in the middle.
void addBarcode(DocumentSpec& document, BarcodeSymbology symbology, std::string data,
                Side side = Side::Front);

// What a simulated scanner's hopper holds when nothing else is asked for: 25
// personal and business cheques of varied sizes with E-13B code lines.
inline constexpr std::size_t kDefaultHopperDocuments = 25;
std::vector<DocumentSpec> defaultHopper();

}  // namespace sim::documents
