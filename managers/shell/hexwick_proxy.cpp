#include "managers/shell/hexwick_proxy.h"

#include <utility>

#include "managers/shell/wc_trace.h"
#include "platform/process.h"

namespace kvmgr {

HexwickProxy::HexwickProxy(Options options) : options_(std::move(options)) {}

HexwickProxy::~HexwickProxy() = default;

const HexwickProxy::Functions* HexwickProxy::bind() {
    if (!options_.enabled) return nullptr;
    std::call_once(bindOnce_, [this] {
        std::string folder = options_.folder.empty() ? platform::installationFolder() : options_.folder;
        if (!folder.empty() && folder.back() != '/') folder.push_back('/');
        std::string error;
        // A full path: the loader then looks in that folder only.
        platform::Library library =
            folder.empty() ? platform::Library() : platform::Library::load(folder + std::string(kHexwickLibraryName), &error);
        if (folder.empty()) error = "installation folder unknown";
        Functions functions;
        if (library) {
            auto get = [&](std::string_view name) { return library.symbol(name, &error); };
            functions.initializeClientEx = reinterpret_cast<HexwickInitializeClientExFn>(get(kHexwickInitializeClientEx));
            functions.pushItemStats = reinterpret_cast<HexwickPushItemStatsFn>(get(kHexwickPushItemStats));
            functions.updateWSStats = reinterpret_cast<HexwickUpdateWSStatsFn>(get(kHexwickUpdateWSStats));
            functions.pushExceptionInfoFromCode =
                reinterpret_cast<HexwickPushExceptionInfoFromCodeFn>(get(kHexwickPushExceptionInfoFromCode));
            functions.shutDownClient = reinterpret_cast<HexwickShutDownClientFn>(get(kHexwickShutDownClient));
        }
        if (library && functions.initializeClientEx && functions.pushItemStats && functions.updateWSStats &&
            functions.pushExceptionInfoFromCode && functions.shutDownClient) {
            library_ = std::move(library);
            functions_ = functions;
            bound_ = true;
            return;
        }
        if (options_.trace) {
            const std::string line = std::string(kHexwickAbsentText) + error;
            options_.trace->TraceText(line.c_str(), kTraceHexwickText);
        }
    });
    return bound_ ? &functions_ : nullptr;
}

bool HexwickProxy::available() { return bind() != nullptr; }

int HexwickProxy::InitializeClientEx(const InitClientEvent* event) {
    const Functions* f = bind();
    return f ? f->initializeClientEx(event) : kHexwickComponentsMissing;
}

void HexwickProxy::PushItemStats(const ItemStatsEvent* event) {
    if (const Functions* f = bind()) f->pushItemStats(event);
}

void HexwickProxy::UpdateWSStats(const WorkstationStats* stats) {
    if (const Functions* f = bind()) f->updateWSStats(stats);
}

void HexwickProxy::PushExceptionInfoFromCode(const uint8_t* exceptionBytes) {
    if (const Functions* f = bind()) f->pushExceptionInfoFromCode(exceptionBytes);
}

void HexwickProxy::ShutDownClient() {
    if (const Functions* f = bind()) f->shutDownClient();
}

}  // namespace kvmgr
