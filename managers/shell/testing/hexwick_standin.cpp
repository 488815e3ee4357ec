// Stand-in for the statistics library `Hexwick`: exports its five functions,
// answers InitializeClientEx with a result the test chooses and keeps a
// journal of every call, one line each, which the test reads back through
// the extra exports below.
#include <cstdio>
#include <mutex>
#include <string>

#include "managers/shell/hexwick_proxy.h"

namespace {

std::mutex lock;
std::string journal;
int initResult = kvmgr::kHexwickStarted;

void note(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    journal += line;
    journal += '\n';
}

std::string text(const char* value) { return value ? value : "(null)"; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int InitializeClientEx(const kvmgr::InitClientEvent* e) {
    char line[256];
    std::snprintf(line, sizeof line, "InitializeClientEx %s %s %s serial=%s ink=%s flash=%u.%u.%u.%u lifetime=%u",
                  text(e->managerName).c_str(), text(e->vendorName).c_str(), text(e->modelName).c_str(),
                  text(e->serialNumber).c_str(), text(e->inkLevel).c_str(), e->flashVersion.part[0],
                  e->flashVersion.part[1], e->flashVersion.part[2], e->flashVersion.part[3],
                  e->lifetimeDocumentCount);
    note(line);
    std::lock_guard<std::mutex> guard(lock);
    return initResult;
}

__attribute__((visibility("default"))) void PushItemStats(const kvmgr::ItemStatsEvent* e) {
    char line[128];
    std::snprintf(line, sizeof line, "PushItemStats reject=%u chars=%u printed=%u kind=%s/%u", e->micrRejectCount,
                  e->codelineChars, e->charactersPrinted, text(e->itemKind).c_str(), e->itemKindLength);
    note(line);
}

__attribute__((visibility("default"))) void UpdateWSStats(const kvmgr::WorkstationStats* s) {
    char line[128];
    std::snprintf(line, sizeof line, "UpdateWSStats ink=%s changed=%u empty=%u lifetime=%u", text(s->inkLevel).c_str(),
                  s->inkChangedToday, s->inkEmptyToday, s->lifetimeDocumentCount);
    note(line);
}

__attribute__((visibility("default"))) void PushExceptionInfoFromCode(const uint8_t* b) {
    char line[64];
    std::snprintf(line, sizeof line, "PushExceptionInfoFromCode %02x %02x %02x %02x %02x", b[0], b[1], b[2], b[3], b[4]);
    note(line);
}

__attribute__((visibility("default"))) void ShutDownClient() { note("ShutDownClient"); }

// Test controls.
__attribute__((visibility("default"))) void HexwickStandinSetInitResult(int result) {
    std::lock_guard<std::mutex> guard(lock);
    initResult = result;
}

// Copies the journal (cut to size - 1) and empties it; returns its length.
__attribute__((visibility("default"))) size_t HexwickStandinTakeJournal(char* buffer, size_t size) {
    std::lock_guard<std::mutex> guard(lock);
    const size_t length = journal.size();
    if (buffer && size) {
        const size_t copied = length < size ? length : size - 1;
        journal.copy(buffer, copied);
        buffer[copied] = '\0';
    }
    journal.clear();
    return length;
}

}  // extern "C"
