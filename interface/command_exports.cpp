// The command exports: each writes its debug text, checks that a device is
// open and has the control object send one method. The result says only
// whether a device was open; refusals reach the application through the
// StateException and MachineDead callbacks and ZQGetLastError.
#include "interface/prandek_state.h"
#include "interface/zqocxctl.h"
#include "interface/link/link_ids.h"
#include "zq/zq.h"

using prandek::debugText;
using prandek::kCommandTextSize;
using prandek::threadNumber;
using namespace zqlink;

namespace {

// The control object when a device is open and the handle is null or one of
// ours; otherwise null, after writing the no-device text.
CZqocxCtrl* openCommandControl(const PrandekHandle* handle) {
    CZqocxCtrl* control = prandek::control();
    // A null control must be ruled out first; only then is the handle looked at.
    if (control && prandek::acceptableHandle(handle)) return control;
    debugText(kCommandTextSize, "Error: ZQOcx ptr is null\n");
    return nullptr;
}

// entry, then the method, then exit (when given).
template <typename Send>
int32_t command(PrandekHandle* handle, const char* entry, const char* exit, Send send) {
    // Written before the device check, so a call made without an open device still leaves its
    // entry line. Each entry and exit text must hold exactly one %d, for the thread number.
    debugText(kCommandTextSize, entry, threadNumber());
    CZqocxCtrl* control = openCommandControl(handle);
    if (!control) return ZQ_RESULT_NOT_OPEN;
    // Runs on the calling thread before command returns, so the callables may capture by value or
    // reference. Any refusal stays unknown here, and the result is ZQ_RESULT_OK all the same.
    send(*control);
    if (exit) debugText(kCommandTextSize, exit, threadNumber());
    return ZQ_RESULT_OK;
}

}  // namespace

extern "C" ZQ_API int32_t ZQClearTrack(PrandekHandle* handle) {
    return command(handle, "\n[Thread-%d] ZQClearTrack()\n", nullptr, [](CZqocxCtrl& c) { c.ClearTrack(); });
}

extern "C" ZQ_API int32_t ZQDisplayLine(PrandekHandle* handle) {
    return command(handle, "\n[Thread-%d] ZQDisplayLine()\n", "\n[Thread-%d] ZQDisplayLine() exit\n",
                   [](CZqocxCtrl& c) { c.DisplayLine(); });
}

// Takes effect only while a read-complete event is outstanding; each accept uses up one and adds
// one to the accepted count.
extern "C" ZQ_API int32_t ZQDocAccept(PrandekHandle* handle) {
    return command(handle, "\n[Thread-%d] ZQDocAccept()\n", "\n[Thread-%d] ZQDocAccept() exit\n",
                   [](CZqocxCtrl& c) { c.SendMethod(M_ACCEPT); });
}

// Written out instead of using command(), whose entry text can take only the thread number.
extern "C" ZQ_API int32_t ZQDocProcess(PrandekHandle* handle) {
    // The entry text names the document, so it needs the control object first.
    CZqocxCtrl* control = prandek::control();
    // Falls back to 0 when no device is open or the handle is not acceptable, so the entry line
    // can be written in either case.
    const int din = control && prandek::acceptableHandle(handle)
                        ? control->Properties().getLong(zq::PropertyId::pAppDocDIN)
                        : 0;
    debugText(kCommandTextSize, "\n[Thread-%d] ZQDocProcess() DIN=%d\n", threadNumber(), din);
    // Looks the control up again through the common check, which writes the no-device text when it
    // fails.
    control = openCommandControl(handle);
    if (!control) return ZQ_RESULT_NOT_OPEN;
    control->ProcessDocument();
    debugText(kCommandTextSize, "\n[Thread-%d] ZQDocProcess() exit\n", threadNumber());
    return ZQ_RESULT_OK;
}

extern "C" ZQ_API int32_t ZQFlowStart(PrandekHandle* handle, int32_t flowOptions) {
    // The options are captured because command() passes the callable nothing but the control
    // object.
    return command(handle, "\n[Thread-%d] ZQFlowStart()\n", nullptr,
                   [flowOptions](CZqocxCtrl& c) { c.FlowStart(flowOptions); });
}

extern "C" ZQ_API int32_t ZQFlowStop(PrandekHandle* handle) {
    return command(handle, "\n[Thread-%d] ZQFlowStop()\n", nullptr, [](CZqocxCtrl& c) { c.SendMethod(M_STOPFLOW); });
}

extern "C" ZQ_API int32_t ZQGoIdle(PrandekHandle* handle) {
    return command(handle, "\n[Thread-%d] ZQGoIdle()\n", nullptr, [](CZqocxCtrl& c) { c.GoIdle(); });
}

// Takes an idle client to kClientReadying, not straight to ready, and clears the count of
// outstanding read-complete events. The debug text names this call ZQReadyToProcess, which is the
// name to search for in a trace.
extern "C" ZQ_API int32_t ZQGoReadyToProcess(PrandekHandle* handle) {
    return command(handle, "\n[Thread-%d] ZQReadyToProcess()\n", nullptr,
                   [](CZqocxCtrl& c) { c.GoReadyToProcess(); });
}

extern "C" ZQ_API int32_t ZQImageEndOfFile(PrandekHandle* handle) {
    return command(handle, "[Thread-%d] ZQImageEndOfFile()", nullptr, [](CZqocxCtrl& c) { c.ImageEndOfFile(); });
}

extern "C" ZQ_API int32_t ZQMakeReadyToFlow(PrandekHandle* handle) {
    return command(handle, "[Thread-%d] ZQMakeReadyToFlow()", nullptr,
                   [](CZqocxCtrl& c) { c.SendMethod(M_MAKEREADYTOFLOW); });
}

// The state table allows this method in kClientMakeReadyToFlow and leaves that state unchanged.
extern "C" ZQ_API int32_t ZQMakeReadyToFlowTerminate(PrandekHandle* handle) {
    return command(handle, "[Thread-%d] ZQMakeReadyToFlowTerminate()", nullptr,
                   [](CZqocxCtrl& c) { c.SendMethod(M_MAKEREADYTOFLOWTERMINATE); });
}

// The state table refuses power-down while the client is powering up or ready to process, and the
// caller still gets ZQ_RESULT_OK.
extern "C" ZQ_API int32_t ZQPowerDown(PrandekHandle* handle) {
    return command(handle, "\n[Thread-%d] ZQPowerDown()\n", nullptr, [](CZqocxCtrl& c) { c.PowerDown(); });
}

// Returns without waiting for the machine: the state becomes kClientPoweringUp, and the PoweredUp
// callback tells the application when the client is idle.
extern "C" ZQ_API int32_t ZQPowerUp(PrandekHandle* handle) {
    return command(handle, "\n[Thread-%d] ZQPowerUp()\n", nullptr, [](CZqocxCtrl& c) { c.PowerUp(); });
}

extern "C" ZQ_API int32_t ZQReadNVMBlock(PrandekHandle* handle) {
    return command(handle, "[Thread-%d] ZQReadNVMBlock()", nullptr, [](CZqocxCtrl& c) { c.ReadNVMBlock(); });
}

extern "C" ZQ_API int32_t ZQReadStart(PrandekHandle* handle) {
    return command(handle, "[Thread-%d] ZQReadStart()", nullptr, [](CZqocxCtrl& c) { c.SendMethod(M_READSTART); });
}

extern "C" ZQ_API int32_t ZQResumeFeeding(PrandekHandle* handle) {
    return command(handle, "[Thread-%d] ZQResumeFeeding()", nullptr, [](CZqocxCtrl& c) { c.SendMethod(M_RESUME); });
}

extern "C" ZQ_API int32_t ZQSetLED(PrandekHandle* handle) {
    // Uses the control's own method, unlike the exports that send a bare id; an M_SETLED record
    // carries a data block.
    return command(handle, "[Thread-%d] ZQSetLED()", nullptr, [](CZqocxCtrl& c) { c.SetLED(); });
}

extern "C" ZQ_API int32_t ZQWriteNVMBlock(PrandekHandle* handle) {
    return command(handle, "[Thread-%d] ZQWriteNVMBlock()", nullptr, [](CZqocxCtrl& c) { c.WriteNVMBlock(); });
}
