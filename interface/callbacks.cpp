#include "interface/callbacks.h"

#include <cstddef>
#include <cstring>
#include <cstdint>
#include <algorithm>
#include <mutex>

#include "interface/prandek_state.h"
#include "interface/zqocxctl.h"

namespace {

// The installed tables: written by the application thread that installs them,
// read by the event thread. An application may install a table again while
// events arrive, so a table changes whole under the lock and each Fire takes
// its callback under it; no callback runs with the lock held.
std::mutex tableLock;
ZQCallbackTable callbackTable{};
ZQMtrCallbackTable mtrCallbackTable{};

template <typename Slot>
Slot installed(Slot ZQCallbackTable::*slot) {
    std::lock_guard<std::mutex> lock(tableLock);
    return callbackTable.*slot;
}
ZQHandleCallback installed(ZQHandleCallback ZQMtrCallbackTable::*slot) {
    std::lock_guard<std::mutex> lock(tableLock);
    return mtrCallbackTable.*slot;
}

constexpr size_t kCallbacksAlwaysTaken = offsetof(ZQCallbackTable, NVMReadComplete);
constexpr size_t kStateTextLimit = 255;

int32_t currentLong(zq::PropertyId id) {
    CZqocxCtrl* control = prandek::control();
    return control ? control->Properties().getLong(id) : 0;
}

// Calls one callback with the handle record of the open device, writing its
// entry text first and its exit text (when it has one) after it returns.
void fire(ZQHandleCallback callback, const char* entry, const char* exit = nullptr, int32_t value = 0,
          bool withValue = false) {
    if (!callback) return;
    if (withValue)
        prandek::debugText(prandek::kCommandTextSize, entry, prandek::threadNumber(), static_cast<int>(value));
    else
        prandek::debugText(prandek::kCommandTextSize, entry, prandek::threadNumber());
    callback(prandek::currentHandle());
    if (exit) prandek::debugText(prandek::kCommandTextSize, exit, prandek::threadNumber());
}

}  // namespace

extern "C" ZQ_API int32_t ZQSetCallBacks(PrandekHandle* handle, const ZQCallbackTable* table) {
    ZQCallbackTable taken{};
    if (table) {
        // The size word decides only about the slots after Warning, each taken
        // only when the size covers it whole; the others are taken whatever
        // it says.
        std::memcpy(&taken, table, kCallbacksAlwaysTaken);
        if (table->size >= offsetof(ZQCallbackTable, NVMReadComplete) + sizeof(ZQHandleCallback))
            taken.NVMReadComplete = table->NVMReadComplete;
        if (table->size >= sizeof(ZQCallbackTable)) taken.MakeReadyToFlowComplete = table->MakeReadyToFlowComplete;
    }
    {
        std::lock_guard<std::mutex> lock(tableLock);
        callbackTable = taken;
    }
    prandek::debugText(prandek::kCommandTextSize, "[Thread-%d] ZQSetCallBacks(0x%x, 0x%x).", prandek::threadNumber(),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(table)));
    return ZQ_RESULT_OK;
}

extern "C" ZQ_API int32_t ZQQHVMTRC(PrandekHandle* handle, const ZQMtrCallbackTable* table) {
    ZQMtrCallbackTable taken{};
    if (table) {
        // Each slot is taken only when the size word covers it whole.
        ZQHandleCallback ZQMtrCallbackTable::*const slots[] = {
            &ZQMtrCallbackTable::MTREntered, &ZQMtrCallbackTable::MTRExited, &ZQMtrCallbackTable::MTRResponse,
            &ZQMtrCallbackTable::MTRResponseBinary};
        size_t end = offsetof(ZQMtrCallbackTable, MTREntered);
        for (auto slot : slots) {
            end += sizeof(ZQHandleCallback);
            if (table->size >= end) taken.*slot = table->*slot;
        }
        taken.size = table->size;
    }
    {
        std::lock_guard<std::mutex> lock(tableLock);
        mtrCallbackTable = taken;
    }
    prandek::debugText(prandek::kCommandTextSize, "[Thread-%d] ZQQHVMTRC(0x%x, 0x%x).", prandek::threadNumber(),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(table)));
    return ZQ_RESULT_OK;
}

namespace prandek {

void FireConnected() { fire(installed(&ZQCallbackTable::Connected), "\n[Thread-%d] FireConnected()\n"); }
void FireDisconnected() { fire(installed(&ZQCallbackTable::Disconnected), "\n[Thread-%d] FireDisconnected()\n"); }
void FireDocComplete() {
    fire(installed(&ZQCallbackTable::DocComplete), "\n[Thread-%d] FireDocComplete() DIN=%d\n",
         "\n[Thread-%d] FireDocComplete() exit\n", currentLong(zq::PropertyId::cAppDocDIN), true);
}
void FireDocImageComplete() {
    fire(installed(&ZQCallbackTable::DocImageComplete), "\n[Thread-%d] FireDocImageComplete() docid=%d\n",
         "\n[Thread-%d] FireDocImageComplete() exit\n", currentLong(zq::PropertyId::imgDocId), true);
}
void FireDocImageSnippetComplete() {
    fire(installed(&ZQCallbackTable::DocImageSnippetComplete), "[Thread-%d] FireDocImageSnippetComplete().");
}
void FireDocReadComplete() {
    fire(installed(&ZQCallbackTable::DocReadComplete), "\n[Thread-%d] FireDocReadComplete() docid=%d\n",
         "\n[Thread-%d] FireDocReadComplete() exit\n", currentLong(zq::PropertyId::rRdrDocId), true);
}
void FireExceptionComplete() {
    fire(installed(&ZQCallbackTable::ExceptionComplete), "[Thread-%d] FireExceptionComplete().");
}
void FireExceptionInProgress() {
    fire(installed(&ZQCallbackTable::ExceptionInProgress), "[Thread-%d] FireExceptionInProgress().");
}
void FireFlowStopped() { fire(installed(&ZQCallbackTable::FlowStopped), "\n[Thread-%d] FireFlowStopped()\n"); }
void FireHopperEmpty() { fire(installed(&ZQCallbackTable::HopperEmpty), "\n[Thread-%d] FireHopperEmpty()\n"); }
void FireIdle() { fire(installed(&ZQCallbackTable::Idle), "\n[Thread-%d] FireIdle()\n"); }
void FireMachineDead() { fire(installed(&ZQCallbackTable::MachineDead), "[Thread-%d] FireMachineDead()."); }
void FireMakeReadyToFlowComplete() {
    fire(installed(&ZQCallbackTable::MakeReadyToFlowComplete), "[Thread-%d] FireMakeReadyToFlowComplete().");
}
void FireNVMReadComplete() { fire(installed(&ZQCallbackTable::NVMReadComplete), "[Thread-%d] FireNVMReadComplete()."); }
void FirePoweredDown() { fire(installed(&ZQCallbackTable::PoweredDown), "[Thread-%d] FirePoweredDown()."); }
void FirePoweredUp() { fire(installed(&ZQCallbackTable::PoweredUp), "[Thread-%d] FirePoweredUp()."); }
void FirePoweringUp() { fire(installed(&ZQCallbackTable::PoweringUp), "[Thread-%d] FirePoweringUp()."); }
void FireReadying() { fire(installed(&ZQCallbackTable::Readying), "[Thread-%d] FireReadying()."); }
void FireReadyToProcess() { fire(installed(&ZQCallbackTable::ReadyToProcess), "[Thread-%d] FireReadyToProcess()."); }
void FireWarning() { fire(installed(&ZQCallbackTable::Warning), "[Thread-%d] FireWarning()."); }

void FireStateException(const char* state, const char* method, const char* message) {
    const ZQStateExceptionCallback callback = installed(&ZQCallbackTable::StateException);
    if (!callback) return;
    char cut[3][kStateTextLimit + 1];
    const char* texts[3] = {state, method, message};
    for (int i = 0; i < 3; ++i) {
        std::strncpy(cut[i], texts[i] ? texts[i] : "", kStateTextLimit);
        cut[i][kStateTextLimit] = '\0';
    }
    debugText(kOpenCloseTextSize, "[Thread-%d] FireStateException(State[%s], Method[%s], Msg[%s])", threadNumber(),
              cut[0], cut[1], cut[2]);
    callback(currentHandle(), cut[0], cut[1], cut[2]);
}

void FireMTREntered() { fire(installed(&ZQMtrCallbackTable::MTREntered), "[Thread-%d] FireMTREntered()."); }
void FireMTRExited() { fire(installed(&ZQMtrCallbackTable::MTRExited), "[Thread-%d] FireMTRExited()."); }
void FireMTRResponse() { fire(installed(&ZQMtrCallbackTable::MTRResponse), "[Thread-%d] FireMTRResponse()."); }
void FireMTRResponseBinary() {
    fire(installed(&ZQMtrCallbackTable::MTRResponseBinary), "[Thread-%d] FireMTRResponseBinary().");
}

}  // namespace prandek
