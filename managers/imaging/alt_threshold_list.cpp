/*
 * Loads a list of routing/transit numbers and accounts with numbered threshold regions, and looks
 * up the regions for a document. Loading reads the region sections first, then filters the same
 * file as text, parses the sorted lines and sorts the resulting entries. A lookup takes the R/T
 * and account that SplitCodelineRtAccount cuts from a code line and finds the R/T by binary
 * search, so it depends on the order that loading leaves. Entries store region numbers, and the
 * rectangles are fetched from the shared region table at lookup.
 */
#include "managers/imaging/alt_threshold_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/ini_file.h"
#include "platform/paths.h"

namespace kvmgr {

namespace {

// The casts matter where char is signed: 0x97 is 151 as an int but -105 as such a char, and the
// two would not compare equal.
constexpr char kTransit = static_cast<char>(0x97);
constexpr char kOnUs = static_cast<char>(0x98);
constexpr char kDashSymbol = static_cast<char>(0x99);
// Characters outside this set are dropped from list lines, including spaces, letters and carriage
// returns; comma and slash stay because they separate the parts.
constexpr const char* kListCharacters = "0123456789-,/";

bool regionDefined(const AltThresholdDocuments& list, int n) {
    // The range test comes first because it guards the array index.
    return n >= 1 && n <= kAltThresholdRegionCount && list.regions[static_cast<std::size_t>(n - 1)].x1 != 0;
}

// "R/T[,account][/n/n...]" into its parts; only defined regions count.
void parseListLine(const AltThresholdDocuments& list, const std::string& line, std::string* rt, std::string* account,
                   bool* hasAccount, AltThresholdEntry* regions) {
    std::string head = line;
    regions->regionCount = 0;
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos) {
        head = line.substr(0, slash);
        std::size_t at = slash;
        // For "12,34/2/7" the head is "12,34" and the numbers are 2 and 7. The loop ends at the
        // last slash or after six accepted numbers; undefined numbers take up no place, and
        // repeated ones are kept.
        while (at != std::string::npos && regions->regionCount < kAltThresholdRegionsPerEntry) {
            const std::size_t next = line.find('/', at + 1);
            const std::string number = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            // An empty part, as between two slashes, becomes 0, which regionDefined rejects.
            const int n = number.empty() ? 0 : platform::ini::parseInt(number);
            if (regionDefined(list, n)) regions->regions[static_cast<std::size_t>(regions->regionCount++)] = n;
            at = next;
        }
    }
    // Just the head is searched, so a comma after the first slash starts no account. "12," does
    // have an account, an empty one.
    const std::size_t comma = head.find(',');
    *hasAccount = comma != std::string::npos;
    *rt = head.substr(0, comma);
    *account = *hasAccount ? head.substr(comma + 1) : std::string();
}

}  // namespace

// The region table is left as it is; LoadAltThresholdList resets that itself.
void ClearAltThresholdList(AltThresholdDocuments& list) {
    list.entries.clear();
    list.rawLines.clear();
}

int LoadAltThresholdList(const std::string& path, AltThresholdDocuments& list, int32_t defaultThreshold) {
    ClearAltThresholdList(list);
    // Regions must be complete before list lines are parsed, because a line keeps just the numbers
    // of regions that are already defined.
    list.regions.fill(AltThresholdRegion{0, 0, 0, 0, 0});
    for (int n = 1; n <= kAltThresholdRegionCount; ++n) {
        const std::string section = "ROI" + std::to_string(n);
        AltThresholdRegion& r = list.regions[static_cast<std::size_t>(n - 1)];
        // x1 doubles as the mark for a defined region. A missing section yields 0 and is skipped,
        // and a rectangle with its corners in the wrong order is set back to 0 below: X1=500 with
        // X2=100 can stay, the reverse cannot.
        r.x1 = platform::ini::getInt(section, "X1", 0, path);
        if (r.x1 == 0) continue;
        r.y1 = platform::ini::getInt(section, "Y1", 0, path);
        r.x2 = platform::ini::getInt(section, "X2", 0, path);
        r.y2 = platform::ini::getInt(section, "Y2", 0, path);
        r.threshold = platform::ini::getInt(section, "Threshold", defaultThreshold, path);
        // Regions are measured from the end of the line: X1 lies beyond X2.
        if (r.x1 <= r.x2 || r.y1 <= r.y2) r.x1 = 0;
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // A line made up of separators alone is no entry. Section and key lines with digits do
        // pass, so "X1=500" is filtered to "1500".
        if (line.find_first_of("0123456789-") == std::string::npos) continue;
        std::string clean;
        // strchr also finds the terminating zero of the set, so a zero byte in the file needs its
        // own test.
        for (char ch : line)
            if (std::strchr(kListCharacters, ch) != nullptr && ch != '\0') clean += ch;
        if (!clean.empty()) list.rawLines.push_back(clean);
    }
    // rawLines keeps the order of the file; sorting a copy makes the merging below independent of
    // it. Comma sorts before slash, so "12,34" is handled before "12/2", and the latter then
    // counts as a later line without an account.
    std::vector<std::string> sorted = list.rawLines;
    std::stable_sort(sorted.begin(), sorted.end());
    for (const std::string& text : sorted) {
        std::string rt, account;
        bool hasAccount = false;
        AltThresholdEntry parsed;
        parseListLine(list, text, &rt, &account, &hasAccount, &parsed);
        // Lines such as ",34" or "/3" name no R/T.
        if (rt.empty()) continue;
        auto entry = std::find_if(list.entries.begin(), list.entries.end(),
                                  [&](const AltThresholdEntry& e) { return e.text == rt; });
        const bool isNew = entry == list.entries.end();
        if (isNew) {
            AltThresholdEntry e;
            e.text = rt;
            // Regions on a line with an account belong to that account, so the R/T entry itself
            // starts without any.
            if (!hasAccount) {
                e.regionCount = parsed.regionCount;
                e.regions = parsed.regions;
            }
            list.entries.push_back(std::move(e));
            // push_back may move the elements, so the iterator is set anew before it is used
            // below.
            entry = list.entries.end() - 1;
        }
        if (hasAccount) {
            AltThresholdEntry a;
            a.text = account;
            a.regionCount = parsed.regionCount;
            a.regions = parsed.regions;
            entry->hasAccounts = true;
            entry->accounts.push_back(std::move(a));
        }
        // A later line of the same R/T without an account is dropped.
    }
    // Sorting whole lines does not sort the keys: "12-3" comes before "12/1", yet "12" must come
    // before "12-3". The binary search in FindAltThresholdRegions needs the order by key.
    std::stable_sort(list.entries.begin(), list.entries.end(),
                     [](const AltThresholdEntry& a, const AltThresholdEntry& b) { return a.text < b.text; });
    for (AltThresholdEntry& e : list.entries)
        std::stable_sort(e.accounts.begin(), e.accounts.end(),
                         [](const AltThresholdEntry& a, const AltThresholdEntry& b) { return a.text < b.text; });
    return static_cast<int>(list.entries.size());
}

bool SplitCodelineRtAccount(const std::string& codeLine, std::string* rt, std::string* account) {
    const auto dashes = [](std::string text) {
        std::replace(text.begin(), text.end(), kDashSymbol, '-');
        return text;
    };
    // Cleared first, so a code line without symbols leaves both results empty.
    rt->clear();
    account->clear();
    const std::size_t firstTransit = codeLine.find(kTransit);
    const std::size_t lastTransit = codeLine.rfind(kTransit);
    // With T, U and D for transit, on-us and dash, "T12D34T 5D67U 89" gives the R/T "12-34" and
    // the account "5-67". With a single transit symbol the R/T is everything before it.
    if (firstTransit != std::string::npos) {
        *rt = firstTransit == lastTransit ? codeLine.substr(0, firstTransit)
                                          : codeLine.substr(firstTransit + 1, lastTransit - firstTransit - 1);
        *rt = dashes(*rt);
    }
    const std::size_t lastOnUs = codeLine.rfind(kOnUs);
    if (lastOnUs != std::string::npos) {
        std::string text = codeLine.substr(0, lastOnUs);
        const std::size_t transit = text.rfind(kTransit);
        if (transit != std::string::npos) {
            const std::size_t onUs = text.rfind(kOnUs);
            // The account starts after whichever symbol stands closer to the last on-us. In "U12U
            // T34T 56U" that is the second transit, which gives "56".
            const std::size_t from = onUs != std::string::npos && onUs > transit ? onUs : transit;
            text = text.substr(from + 1);
        } else if (const std::size_t onUs = text.rfind(kOnUs); onUs != std::string::npos) {
            text = text.substr(onUs + 1);
        }
        text = dashes(text);
        // Whatever stands before the first digit or dash is cut off; spaces further in are removed
        // afterwards.
        const std::size_t start = text.find_first_of("0123456789-");
        text = start == std::string::npos ? std::string() : text.substr(start);
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        *account = text;
    }
    // The result speaks for the R/T alone; the account may be empty even when it is true.
    return !rt->empty();
}

bool FindAltThresholdRegions(const AltThresholdDocuments& list, const std::string& rt, AltThresholdRegion* out,
                             const std::string& account, int* count) {
    *count = 0;
    // The count is already 0 here, so it is valid on each failing return as well.
    if (list.entries.empty() || rt.empty()) return false;
    auto entry = std::lower_bound(list.entries.begin(), list.entries.end(), rt,
                                  [](const AltThresholdEntry& e, const std::string& key) { return e.text < key; });
    if (entry == list.entries.end() || entry->text != rt) return false;
    const AltThresholdEntry* found = &*entry;
    // Once an R/T has accounts, one of them must match exactly; regions on the R/T itself are not
    // used as a fallback. If an account is listed twice, the first one is taken.
    if (entry->hasAccounts) {
        auto a = std::find_if(entry->accounts.begin(), entry->accounts.end(),
                              [&](const AltThresholdEntry& e) { return e.text == account; });
        if (a == entry->accounts.end()) return false;
        found = &*a;
    }
    // The sort works on a copy, so the lookup leaves the shared list unchanged.
    std::array<int, kAltThresholdRegionsPerEntry> numbers = found->regions;
    const int n = std::clamp(found->regionCount, 0, kAltThresholdRegionsPerEntry);
    // Just the first n numbers are sorted. With 7, 2 and four unused zeros this gives 2, 7;
    // sorting all six would bring the zeros to the front and index record -1.
    std::sort(numbers.begin(), numbers.begin() + n);
    for (int i = 0; i < n; ++i) out[i] = list.regions[static_cast<std::size_t>(numbers[static_cast<std::size_t>(i)] - 1)];
    *count = n;
    // True means the document is listed, even if it has no regions, so callers must look at the
    // count too.
    return true;
}

void DumpAltThresholdList(const AltThresholdDocuments* list, const std::string& path) {
    if (list == nullptr) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A file that cannot be opened ends the dump silently; the caller gets no result to check.
    if (!out) return;
    char line[160];
    // Set at the first defined region, so the heading and the gap after the table appear just when
    // there is a table.
    bool any = false;
    for (int n = 1; n <= kAltThresholdRegionCount; ++n) {
        const AltThresholdRegion& r = list->regions[static_cast<std::size_t>(n - 1)];
        if (r.x1 == 0) continue;
        if (!any) out << "Region Definitions:\n";
        any = true;
        std::snprintf(line, sizeof line, "Region %d: X1=%d Y1=%d X2=%d Y2=%d T=%d\n", n, r.x1, r.y1, r.x2, r.y2,
                      r.threshold);
        out << line;
    }
    if (any) out << "\n\n";
    out << "Alt Threshold RTs followed by indented accounts (if any):\n\n";
    for (const AltThresholdEntry& e : list->entries) {
        out << e.text;
        if (e.regionCount > 0) {
            out << " : Region Numbers for this RT: ";
            for (int i = 0; i < e.regionCount; ++i) out << e.regions[static_cast<std::size_t>(i)] << ' ';
            out << '\n';
        }
        out << '\n';
        // Accounts are written one level deep, which is as deep as loading ever nests them.
        for (const AltThresholdEntry& a : e.accounts) {
            out << '\t' << a.text;
            if (a.regionCount > 0) {
                out << " : Region Numbers for this Account: ";
                for (int i = 0; i < a.regionCount; ++i) out << a.regions[static_cast<std::size_t>(i)] << ' ';
            }
            out << '\n';
        }
    }
}

std::unique_ptr<AltThresholdList> CreateAndLoadAltThresholdList(const std::string& path, int32_t defaultThreshold) {
    auto list = std::make_unique<AltThresholdDocuments>();
    // With 0 entries the list is released on return and the caller gets null, so a missing file
    // and one without list lines look the same.
    if (LoadAltThresholdList(platform::resolvePath(path), *list, defaultThreshold) == 0) return nullptr;
    return list;
}

}  // namespace kvmgr
