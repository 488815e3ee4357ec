// The alternate-threshold document list: cheques named by routing/transit
// number and, optionally, account number, each with up to six rectangular
// regions thresholded at levels of their own in the alternate bitonal images.
// The list and the regions share one file, an INI file whose lines with a
// digit or a dash are list lines as well.
//
// Loaded and cleared on the shell's thread while no document flows; looked
// up on the track controller's thread during the flow.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "managers/imaging/threshold.h"
#include "managers/shell/config_readers.h"

namespace kvmgr {

inline constexpr int kAltThresholdRegionCount = 500;
inline constexpr int kAltThresholdRegionsPerEntry = 6;

struct AltThresholdEntry {
    std::string text;  // the R/T, or the account in an account list
    int regionCount = 0;
    std::array<int, kAltThresholdRegionsPerEntry> regions{};  // region numbers, 1 to 500
    bool hasAccounts = false;
    std::vector<AltThresholdEntry> accounts;  // sorted by account
};

class AltThresholdDocuments;
void ClearAltThresholdList(AltThresholdDocuments& list);
void DumpAltThresholdList(const AltThresholdDocuments* list, const std::string& path);

class AltThresholdDocuments : public AltThresholdList {
public:
    void Dump(const std::string& path) const override { DumpAltThresholdList(this, path); }
    void Clear() override { ClearAltThresholdList(*this); }

    std::vector<AltThresholdEntry> entries;  // sorted by R/T
    std::vector<std::string> rawLines;
    // Region n is record n - 1; x1 == 0: not defined.
    std::array<AltThresholdRegion, kAltThresholdRegionCount> regions{};
    bool stripSpaces = true;
    bool stripDashes = false;
    bool skipZeros = false;
};

// path: a Linux path. The number of R/T entries.
int LoadAltThresholdList(const std::string& path, AltThresholdDocuments& list, int32_t defaultThreshold);
// codeLine: E-13B text (0x97 transit, 0x98 on-us, 0x99 dash). True when an
// R/T was found.
bool SplitCodelineRtAccount(const std::string& codeLine, std::string* rt, std::string* account);
// Copies the document's regions (at most six) into out.
bool FindAltThresholdRegions(const AltThresholdDocuments& list, const std::string& rt, AltThresholdRegion* out,
                             const std::string& account, int* count);
// DumpAltThresholdList writes the sorted list and the defined regions to
// path (a Linux path); nothing without a list.

// The shell's loader: a list from the document file (a Windows-style path),
// null when it gives no documents.
std::unique_ptr<AltThresholdList> CreateAndLoadAltThresholdList(const std::string& path, int32_t defaultThreshold);

}  // namespace kvmgr
