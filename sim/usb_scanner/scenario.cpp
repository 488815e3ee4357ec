/*
 * Builds the lists of documents that the scanner's hopper and ID-card entry start with, either
 * from a built-in default or from an INI file. Each section is read into a fresh Group: a table
 * maps its lower-case key names to small functions that check a value and store it. The finished
 * group is then expanded into its documents, which differ by consecutive seeds and share the same
 * faults. Problems come back as text in the result, and the first one found discards everything
 * read so far. At kit start, the settings decide between file and default.
 */
#include "sim/usb_scanner/scenario.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/settings_store.h"

namespace sim {

namespace {

using documents::BarcodeSymbology;
using documents::CodeLineFont;
using documents::DocumentKind;

std::string lower(std::string_view text) {
    std::string s(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Decimal, or hexadecimal after "0x"; nothing else on the line.
std::optional<uint32_t> parseNumber(std::string_view text) {
    int base = 10;
    // A bare "0x" does not count as a prefix: it stays decimal and fails below at the 'x'. "0x1F"
    // goes on as "1F" in base 16 and gives 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        // std::from_chars does not accept a "0x" prefix itself, so it has to be cut off first.
        text.remove_prefix(2);
    }
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // An unsigned from_chars takes no sign and no leading space, and reports values beyond 32 bits
    // as an error. It stops quietly at the first character that is not a digit, so the end check
    // is what refuses "12x".
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<DataStream> parseStream(std::string_view text) {
    const std::string s = lower(text);
    if (s == "front") return DataStream::Front;
    if (s == "rear") return DataStream::Rear;
    if (s == "reader") return DataStream::Reader;
    return std::nullopt;
}

// One group of documents as its section gives it.
struct Group {
    // The initial values are what a section without keys gets: one document in the hopper.
    // Optional fields are those where "not given" must stay distinct from a value.
    Entry entry = Entry::Hopper;
    // Stays empty until all keys are read, because the default kind depends on `entry`, which may
    // come later in the section.
    std::optional<DocumentKind> kind;
    uint32_t count = 1;
    // When empty, the seed is derived from the running total of documents in loadScenario.
    std::optional<uint32_t> seed;
    CodeLineFont font = CodeLineFont::E13B;
    std::string codeLine;
    // When empty, the document keeps the size makeDocument gave it.
    std::optional<uint16_t> widthTenths, lengthTenths;
    std::optional<std::pair<BarcodeSymbology, std::string>> barcode;
    DocumentFaults faults;
};

// A key's reader: false when the value is not one it takes.
using KeyReader = std::function<bool(Group&, const std::string&)>;

// The cast to T keeps the value only while `high` fits in T. Capturing by copy matters here and in
// the builders below: the returned function lives on in a static table, long after the arguments
// are gone.
template <typename T>
KeyReader number(T Group::*field, uint32_t low, uint32_t high) {
    return [=](Group& g, const std::string& v) {
        const auto n = parseNumber(v);
        if (!n || *n < low || *n > high) return false;
        g.*field = static_cast<T>(*n);
        return true;
    };
}

// Compares text rather than numbers, so "yes", "01" and "0x1" are all refused.
KeyReader flag(bool DocumentFaults::*field) {
    return [=](Group& g, const std::string& v) {
        if (v != "0" && v != "1") return false;
        g.faults.*field = v == "1";
        return true;
    };
}

KeyReader faultNumber(uint32_t DocumentFaults::*field, uint32_t low, uint32_t high) {
    return [=](Group& g, const std::string& v) {
        const auto n = parseNumber(v);
        if (!n || *n < low || *n > high) return false;
        g.faults.*field = *n;
        return true;
    };
}

// Zero is accepted and stored as a set value, which the optional keeps apart from a key that was
// not given.
KeyReader faultLines(std::optional<uint32_t> DocumentFaults::*field) {
    return [=](Group& g, const std::string& v) {
        const auto n = parseNumber(v);
        if (!n || *n > 0xFFFF) return false;
        g.faults.*field = static_cast<uint32_t>(*n);
        return true;
    };
}

// The names must be written in lower case, since loadScenario lowers a key before looking it up;
// an entry with a capital would not be found. The table is built once, on the first call.
const std::map<std::string, KeyReader>& keyReaders() {
    static const std::map<std::string, KeyReader> readers{
        {"entry", [](Group& g, const std::string& v) {
             const std::string s = lower(v);
             if (s != "hopper" && s != "idcard") return false;
             g.entry = s == "hopper" ? Entry::Hopper : Entry::IdCard;
             return true;
         }},
        {"kind", [](Group& g, const std::string& v) { return (g.kind = documents::documentKindNamed(v)).has_value(); }},
        {"count", number(&Group::count, 1, kMaxScenarioDocuments)},
        {"seed", [](Group& g, const std::string& v) { return (g.seed = parseNumber(v)).has_value(); }},
        {"font", [](Group& g, const std::string& v) {
             // An unknown name leaves the group's font untouched and reports failure.
             const auto font = documents::codeLineFontNamed(v);
             if (font) g.font = *font;
             return font.has_value();
         }},
        {"codeline", [](Group& g, const std::string& v) {
             g.codeLine = v;
             return true;
         }},
        {"width", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             if (!n || *n < 10 || *n > 120) return false;
             g.widthTenths = static_cast<uint16_t>(*n);
             return true;
         }},
        {"length", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             if (!n || *n < 10 || *n > 400) return false;
             g.lengthTenths = static_cast<uint16_t>(*n);
             return true;
         }},
        {"barcode", [](Group& g, const std::string& v) {
             // Splits at the first colon, so the data may hold further ones: "Code128:12:34" gives
             // the data "12:34". A value with nothing after the colon is refused.
             const auto colon = v.find(':');
             if (colon == std::string::npos || colon + 1 == v.size()) return false;
             const auto symbology = documents::barcodeSymbologyNamed(std::string_view(v).substr(0, colon));
             if (!symbology) return false;
             g.barcode = {{*symbology, v.substr(colon + 1)}};
             return true;
         }},
        {"jam", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             if (!n || *n == 0 || *n > 0xFFFF) return false;
             // Jam and JamFeederExit fill one JamFault and may come in either order, so whichever
             // is first creates it and the other must not reset it. The DeviceError and Detach
             // pairs work the same way.
             if (!g.faults.jam) g.faults.jam = JamFault{};
             g.faults.jam->bits = static_cast<uint16_t>(*n);
             return true;
         }},
        {"jamfeederexit", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             if (!n || *n > 0xFF) return false;
             if (!g.faults.jam) g.faults.jam = JamFault{};
             g.faults.jam->feederExit = static_cast<uint8_t>(*n);
             return true;
         }},
        {"doublefeed", flag(&DocumentFaults::doubleFeed)},
        {"missingfront", flag(&DocumentFaults::missingFront)},
        {"missingrear", flag(&DocumentFaults::missingRear)},
        {"deviceerror", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             if (!n || *n == 0 || *n > 0xFF) return false;
             if (!g.faults.deviceError) g.faults.deviceError = DeviceErrorFault{};
             g.faults.deviceError->code = static_cast<uint8_t>(*n);
             return true;
         }},
        {"deviceerrorafter", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             if (!n) return false;
             if (!g.faults.deviceError) g.faults.deviceError = DeviceErrorFault{};
             g.faults.deviceError->afterTransfers = *n;
             return true;
         }},
        {"measuredlength", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             if (!n || *n > 0xFFFF) return false;
             g.faults.measuredLengthTenths = static_cast<uint16_t>(*n);
             return true;
         }},
        {"measuredlengthunits", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             if (!n || *n > 0xFFFF) return false;
             g.faults.measuredLengthUnits = static_cast<uint16_t>(*n);
             return true;
         }},
        {"feednotconfirmed", flag(&DocumentFaults::feedNotConfirmed)},
        {"pocketnotreported", flag(&DocumentFaults::pocketNotReported)},
        {"detachafterdisposal", flag(&DocumentFaults::detachAfterDisposal)},
        {"detachstream", [](Group& g, const std::string& v) {
             const auto stream = parseStream(v);
             if (!stream) return false;
             // Creating the fault here or in DetachAfterBytes makes `detach` set, so its presence
             // alone does not prove that a stream was named; loadScenario checks that after the
             // last key.
             if (!g.faults.detach) g.faults.detach = DetachFault{};
             g.faults.detach->stream = *stream;
             return true;
         }},
        {"detachafterbytes", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             if (!n) return false;
             if (!g.faults.detach) g.faults.detach = DetachFault{};
             g.faults.detach->afterBytes = *n;
             return true;
         }},
        {"strayheaderbytes", faultNumber(&DocumentFaults::strayHeaderBytes, 1, 4096)},
        {"unknownopcode", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             // Besides values over one byte, the range 0x80 to 0x84 is refused: 0x7F and 0x85
             // pass, 0x83 does not.
             if (!n || *n > 0xFF || (*n >= 0x80 && *n <= 0x84)) return false;
             g.faults.unknownOpcode = static_cast<uint8_t>(*n);
             return true;
         }},
        {"unfinishedstream", [](Group& g, const std::string& v) {
             return (g.faults.unfinishedStream = parseStream(v)).has_value();
         }},
        {"wrongdocid", flag(&DocumentFaults::wrongDocId)},
        {"wrongsentbefore", flag(&DocumentFaults::wrongSentBefore)},
        {"oversizebytes", faultNumber(&DocumentFaults::oversizeBytes, 1, 0xC00000)},
        {"frontlines", faultLines(&DocumentFaults::frontLines)},
        {"rearlines", faultLines(&DocumentFaults::rearLines)},
        {"trackmargin", [](Group& g, const std::string& v) {
             const auto n = parseNumber(v);
             if (!n || *n > kTrackMarginPixels) return false;
             g.faults.pose.trackMargin = static_cast<int>(*n);
             return true;
         }},
    };
    return readers;
}

}  // namespace

Scenario defaultScenario() {
    Scenario scenario;
    for (auto& spec : documents::defaultHopper()) scenario.hopper.push_back({std::move(spec), {}});
    return scenario;
}

ScenarioLoad loadScenario(const std::string& path) {
    ScenarioLoad load;
    // Clears the groups already built, so a refused load has both entries empty. The text is never
    // empty, which is what makes ok() false.
    const auto refuse = [&](std::string why) {
        load.scenario = {};
        load.error = "scenario file \"" + path + "\": " + why;
        return load;
    };
    const auto sections = platform::ini::getSectionNames(path);
    // An absent file and one without sections both give an empty list, hence a message that covers
    // both.
    if (sections.empty()) return refuse("missing, or holds no [Documents] section");
    uint32_t total = 0;
    for (const std::string& section : sections) {
        // rfind with position 0 can match only at the start, so this is a prefix test that ignores
        // case: [documents card] passes, [Hopper] does not.
        if (lower(section).rfind(lower(kScenarioSectionPrefix), 0) != 0)
            return refuse("section [" + section + "] is not a [Documents...] section");
        Group group;
        for (const std::string& key : platform::ini::getKeyNames(section, path)) {
            // Comparing with end() from a second call is valid because both calls return the same
            // static map.
            const auto reader = keyReaders().find(lower(key));
            if (reader == keyReaders().end()) return refuse("[" + section + "] has the unknown key " + key);
            const std::string value = platform::ini::getString(section, key, "", path);
            if (!reader->second(group, value))
                return refuse("[" + section + "] " + key + "=" + value + " is not a value it takes");
        }
        // Asks the file itself, because the fault's stream holds a default value when only
        // DetachAfterBytes was given. It waits for the end of the key loop since the keys have no
        // fixed order.
        if (group.faults.detach && !platform::ini::getString(section, "DetachStream", "", path).size())
            return refuse("[" + section + "] DetachAfterBytes needs DetachStream");
        // The limit covers both entries together and is checked before any document of the group
        // is made. The sum cannot overflow: each count and the previous total are at most 10000.
        total += group.count;
        if (total > kMaxScenarioDocuments)
            return refuse("more than " + std::to_string(kMaxScenarioDocuments) + " documents");
        const DocumentKind kind =
            group.kind ? *group.kind : (group.entry == Entry::IdCard ? DocumentKind::IdCard : DocumentKind::PersonalCheque);
        // The total already includes this group. A first group of three gets seeds 303, 304 and
        // 305, and a single document after it gets 404. Changing the count of an earlier group
        // therefore changes the default seeds of later ones.
        const uint32_t seed = group.seed ? *group.seed : total * 101u;
        auto& entry = group.entry == Entry::IdCard ? load.scenario.idCards : load.scenario.hopper;
        for (uint32_t i = 0; i < group.count; ++i) {
            documents::DocumentSpec spec = documents::makeDocument(kind, seed + i, group.codeLine, group.font);
            // Sizes given in the file replace those makeDocument chose, so this must come after
            // it.
            if (group.widthTenths) spec.widthTenths = *group.widthTenths;
            if (group.lengthTenths) spec.lengthTenths = *group.lengthTenths;
            if (group.barcode) documents::addBarcode(spec, group.barcode->first, group.barcode->second);
            entry.push_back({std::move(spec), group.faults});
        }
    }
    return load;
}

Scenario kitStartScenario() {
    std::string path;
    // A setting that cannot be read and one that is empty both mean the default.
    if (platform::settings::queryString(kScenarioSettingsKey, kScenarioSettingName, path) != platform::settings::kOk ||
        path.empty())
        return defaultScenario();
    ScenarioLoad load = loadScenario(path);
    if (!load.ok()) {
        platform::debugOutput("Simulated scanner: " + load.error + "; the hopper and the ID-card entry stay empty\n");
        // Does not fall back to the default cheques, so a mistake in the file cannot pass for a
        // normal start.
        return {};
    }
    // The move is needed because returning a member of a local would otherwise copy it.
    return std::move(load.scenario);
}

}  // namespace sim
