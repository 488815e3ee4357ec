#include "interface/callbacks.h"

#include <cstddef>
#include <cstring>
#include <cstdint>
#include <algorithm>

#include "interface/prandek_state.h"
#include "interface/zqocxctl.h"

namespace {

// The installed tables: written by the application thread that installs them,
// read by the event thread; applications install them before their first
// method, and no event comes before that.
ZQCallbackTable callbackTable{};
ZQMtrCallbackTable mtrCallbackTable{};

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
    std::memset(&callbackTable, 0, sizeof callbackTable);
    if (table) {
        // The size word decides only about the slots after Warning, each taken
        // only when the size covers it whole; the others are taken whatever
        // it says.
        std::memcpy(&callbackTable, table, kCallbacksAlwaysTaken);
        if (table->size >= offsetof(ZQCallbackTable, NVMReadComplete) + sizeof(ZQHandleCallback))
            callbackTable.NVMReadComplete = table->NVMReadComplete;
        if (table->size >= sizeof(ZQCallbackTable))
            callbackTable.MakeReadyToFlowComplete = table->MakeReadyToFlowComplete;
    }
    prandek::debugText(prandek::kCommandTextSize, "[Thread-%d] ZQSetCallBacks(0x%x, 0x%x).", prandek::threadNumber(),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(table)));
    return ZQ_RESULT_OK;
}

extern "C" ZQ_API int32_t ZQQHVMTRC(PrandekHandle* handle, const ZQMtrCallbackTable* table) {
    std::memset(&mtrCallbackTable, 0, sizeof mtrCallbackTable);
    if (table) {
        // Each slot is taken only when the size word covers it whole.
        ZQHandleCallback ZQMtrCallbackTable::*const slots[] = {
            &ZQMtrCallbackTable::MTREntered, &ZQMtrCallbackTable::MTRExited, &ZQMtrCallbackTable::MTRResponse,
            &ZQMtrCallbackTable::MTRResponseBinary};
        size_t end = offsetof(ZQMtrCallbackTable, MTREntered);
        for (auto slot : slots) {
            end += sizeof(ZQHandleCallback);
            if (table->size >= end) mtrCallbackTable.*slot = table->*slot;
        }
        mtrCallbackTable.size = table->size;
    }
    prandek::debugText(prandek::kCommandTextSize, "[Thread-%d] ZQQHVMTRC(0x%x, 0x%x).", prandek::threadNumber(),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(table)));
    return ZQ_RESULT_OK;
}

namespace prandek {

void FireConnected() { fire(callbackTable.Connected, "\n[Thread-%d] FireConnected()\n"); }
void FireDisconnected() { fire(callbackTable.Disconnected, "\n[Thread-%d] FireDisconnected()\n"); }
void FireDocComplete() {
    fire(callbackTable.DocComplete, "\n[Thread-%d] FireDocComplete() DIN=%d\n", "\n[Thread-%d] FireDocComplete() exit\n",
         currentLong(zq::PropertyId::cAppDocDIN), true);
}
void FireDocImageComplete() {
    fire(callbackTable.DocImageComplete, "\n[Thread-%d] FireDocImageComplete() docid=%d\n",
         "\n[Thread-%d] FireDocImageComplete() exit\n", currentLong(zq::PropertyId::imgDocId), true);
}
void FireDocImageSnippetComplete() {
    fire(callbackTable.DocImageSnippetComplete, "[Thread-%d] FireDocImageSnippetComplete().");
}
void FireDocReadComplete() {
    fire(callbackTable.DocReadComplete, "\n[Thread-%d] FireDocReadComplete() docid=%d\n",
         "\n[Thread-%d] FireDocReadComplete() exit\n", currentLong(zq::PropertyId::rRdrDocId), true);
}
void FireExceptionComplete() { fire(callbackTable.ExceptionComplete, "[Thread-%d] FireExceptionComplete()."); }
void FireExceptionInProgress() { fire(callbackTable.ExceptionInProgress, "[Thread-%d] FireExceptionInProgress()."); }
void FireFlowStopped() { fire(callbackTable.FlowStopped, "\n[Thread-%d] FireFlowStopped()\n"); }
void FireHopperEmpty() { fire(callbackTable.HopperEmpty, "\n[Thread-%d] FireHopperEmpty()\n"); }
void FireIdle() { fire(callbackTable.Idle, "\n[Thread-%d] FireIdle()\n"); }
void FireMachineDead() { fire(callbackTable.MachineDead, "[Thread-%d] FireMachineDead()."); }
void FireMakeReadyToFlowComplete() {
    fire(callbackTable.MakeReadyToFlowComplete, "[Thread-%d] FireMakeReadyToFlowComplete().");
}
void FireNVMReadComplete() { fire(callbackTable.NVMReadComplete, "[Thread-%d] FireNVMReadComplete()."); }
void FirePoweredDown() { fire(callbackTable.PoweredDown, "[Thread-%d] FirePoweredDown()."); }
void FirePoweredUp() { fire(callbackTable.PoweredUp, "[Thread-%d] FirePoweredUp()."); }
void FirePoweringUp() { fire(callbackTable.PoweringUp, "[Thread-%d] FirePoweringUp()."); }
void FireReadying() { fire(callbackTable.Readying, "[Thread-%d] FireReadying()."); }
void FireReadyToProcess() { fire(callbackTable.ReadyToProcess, "[Thread-%d] FireReadyToProcess()."); }
void FireWarning() { fire(callbackTable.Warning, "[Thread-%d] FireWarning()."); }

void FireStateException(const char* state, const char* method, const char* message) {
    if (!callbackTable.StateException) return;
    char cut[3][kStateTextLimit + 1];
    const char* texts[3] = {state, method, message};
    for (int i = 0; i < 3; ++i) {
        std::strncpy(cut[i], texts[i] ? texts[i] : "", kStateTextLimit);
        cut[i][kStateTextLimit] = '\0';
    }
    debugText(kOpenCloseTextSize, "[Thread-%d] FireStateException(State[%s], Method[%s], Msg[%s])", threadNumber(),
              cut[0], cut[1], cut[2]);
    callbackTable.StateException(currentHandle(), cut[0], cut[1], cut[2]);
}

void FireMTREntered() { fire(mtrCallbackTable.MTREntered, "[Thread-%d] FireMTREntered()."); }
void FireMTRExited() { fire(mtrCallbackTable.MTRExited, "[Thread-%d] FireMTRExited()."); }
void FireMTRResponse() { fire(mtrCallbackTable.MTRResponse, "[Thread-%d] FireMTRResponse()."); }
void FireMTRResponseBinary() { fire(mtrCallbackTable.MTRResponseBinary, "[Thread-%d] FireMTRResponseBinary()."); }

}  // namespace prandek
