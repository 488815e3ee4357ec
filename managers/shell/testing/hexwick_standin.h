// The test side of the stand-in `Hexwick`: loads the same library the
// manager's proxy binds (the loader hands back the one instance for one
// file) and reads its journal of calls.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "managers/shell/hexwick_proxy.h"
#include "platform/library_loader.h"

namespace kvmgr::testing {

class HexwickStandin {
public:
    // folder: where the stand-in "Hexwick.dll" stands. False when it cannot be loaded.
    bool open(const std::string& folder) {
        std::string error;
        library_ = platform::Library::load(folder + "/" + std::string(kHexwickLibraryName), &error);
        if (!library_) return false;
        take_ = reinterpret_cast<TakeFn>(library_.symbol("HexwickStandinTakeJournal"));
        setInit_ = reinterpret_cast<SetInitFn>(library_.symbol("HexwickStandinSetInitResult"));
        if (!take_ || !setInit_) return false;
        take_(nullptr, 0);
        setInit_(kHexwickStarted);
        return true;
    }
    void setInitResult(int result) { setInit_(result); }
    // The calls since the last look, one line each.
    std::vector<std::string> take() {
        char buffer[8192];
        take_(buffer, sizeof buffer);
        std::vector<std::string> lines;
        std::istringstream in(buffer);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    using TakeFn = size_t (*)(char*, size_t);
    using SetInitFn = void (*)(int);
    platform::Library library_;
    TakeFn take_ = nullptr;
    SetInitFn setInit_ = nullptr;
};

}  // namespace kvmgr::testing
