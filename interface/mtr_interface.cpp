// The raw device-command table handed out by ZQQHVMTRI: texts and binary
// blocks exchanged with the device in MTR mode. Every entry takes the handle
// first, does not read it, and answers -1024 while no device is open.
#include <algorithm>

#include "interface/link/link_records.h"
#include "interface/prandek_state.h"
#include "interface/zqocxctl.h"
#include "platform/debug_output.h"
#include "zq/zq.h"

namespace {

// What the interface keeps of the MTR values: the holder has room for 32.
constexpr uint32_t kMtrLongsKept = 16;

// Each table entry calls this before it looks at its other arguments, so without a device even a
// size query answers ZQ_RESULT_NOT_OPEN. The message goes to the debug output only.
CZqocxCtrl* openControl() {
    CZqocxCtrl* control = prandek::control();
    if (!control) platform::debugOutput("Error: ZQOcx ptr is null\n");
    return control;
}

// Folds every copy outcome other than kCopyOk into one code, so the caller cannot tell the causes
// apart.
int32_t result(int copy) { return copy == zq::kCopyOk ? ZQ_RESULT_OK : ZQ_RESULT_BAD_ARGUMENT; }

// A null buffer or size 0 is a size query and returns the holder's maximum length, not the length
// of the current text. With a real buffer the return value is a result code instead. Negative
// sizes must be refused before the cast, which would turn -1 into 4294967295.
int32_t getText(const zq::TextHolder& holder, char* buffer, int32_t size) {
    if (!buffer || size == 0) return static_cast<int32_t>(holder.maxLength());
    if (size < 0) return ZQ_RESULT_BAD_ARGUMENT;
    return result(zq::CopyTextCut(static_cast<uint32_t>(size), holder.text(), buffer));
}

// A null text leaves the holder as it was and still counts as success.
int32_t setMtrText(zq::TextHolder& holder, const char* text) {
    if (!text) return ZQ_RESULT_OK;
    return result(holder.assign(text));
}

// Follows the same size-query rule as getText. A query or a negative size leaves lengthOut
// untouched; once a copy is tried, lengthOut is written even if the copy fails, starting from 0.
int32_t GetResponseBinary(PrandekHandle*, void* buffer, int32_t size, int32_t* lengthOut) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    return c->WithMtr([&](CZqocxCtrl::MtrValues& mtr) -> int32_t {
        if (!buffer || size == 0) return static_cast<int32_t>(mtr.binary.maxLength());
        if (size < 0) return ZQ_RESULT_BAD_ARGUMENT;
        uint32_t copied = 0;
        const int copy = zq::CopyBytesOut(static_cast<uint32_t>(size), buffer, &copied, mtr.binary);
        if (lengthOut) *lengthOut = static_cast<int32_t>(copied);
        return result(copy);
    });
}

// Fills the same holder that GetResponseBinary reads, so a stored command replaces what that call
// would return.
int32_t SetCommandBinary(PrandekHandle*, const void* data, uint32_t length) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    return c->WithMtr([&](CZqocxCtrl::MtrValues& mtr) -> int32_t {
        const int copy = zq::CopyBytesIn(zqlink::kMtrBinarySize, length, mtr.binary, data);
        // Taken from the holder after the copy rather than from the length argument, so the two
        // agree whatever the copy did.
        mtr.binaryLength = mtr.binary.length();
        return result(copy);
    });
}

int32_t GetResponseText(PrandekHandle*, char* buffer, int32_t size) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    return c->WithMtr([&](CZqocxCtrl::MtrValues& mtr) { return getText(mtr.responseText, buffer, size); });
}

int32_t SetResponseText(PrandekHandle*, const char* text) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    return c->WithMtr([&](CZqocxCtrl::MtrValues& mtr) { return setMtrText(mtr.responseText, text); });
}

int32_t GetCommandText(PrandekHandle*, char* buffer, int32_t size) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    return c->WithMtr([&](CZqocxCtrl::MtrValues& mtr) { return getText(mtr.commandText, buffer, size); });
}

// Only stores the text; Send is a separate call.
int32_t SetCommandText(PrandekHandle*, const char* text) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    return c->WithMtr([&](CZqocxCtrl::MtrValues& mtr) { return setMtrText(mtr.commandText, text); });
}

// The argument checks need no stored values and run before WithMtr. A size query returns the
// constant capacity, not how many values are held.
int32_t GetLongs(PrandekHandle*, int32_t* values, int32_t count, uint32_t* countOut) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    if (!values || count == 0) return static_cast<int32_t>(zq::kVariantLongCapacity);
    if (count < 0) return ZQ_RESULT_BAD_ARGUMENT;
    return c->WithMtr([&](CZqocxCtrl::MtrValues& mtr) -> int32_t {
        return result(zq::CopyLongsOut(mtr.longs, static_cast<uint32_t>(count), countOut, values));
    });
}

int32_t SetLongs(PrandekHandle*, const int32_t* values, uint32_t count) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    return c->WithMtr([&](CZqocxCtrl::MtrValues& mtr) -> int32_t {
        // The limit passed here is 16, smaller than the capacity GetLongs reports.
        return result(zq::CopyLongsIn(kMtrLongsKept, count, mtr.longs, values));
    });
}

// ZQ_RESULT_OK means a control was there and MtrSend was called; it says nothing about the
// device's answer.
int32_t Send(PrandekHandle*) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    c->MtrSend();
    return ZQ_RESULT_OK;
}

// Hands the caller's data straight to the control, without storing it through SetCommandBinary
// first.
int32_t SendBinary(PrandekHandle*, const void* data, uint32_t length) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    c->MtrCommandBinary(data, length);
    return ZQ_RESULT_OK;
}

int32_t Enter(PrandekHandle*) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    c->MtrEnter();
    return ZQ_RESULT_OK;
}

int32_t Exit(PrandekHandle*) {
    CZqocxCtrl* c = openControl();
    if (!c) return ZQ_RESULT_NOT_OPEN;
    c->MtrExit();
    return ZQ_RESULT_OK;
}

// Filled by position, so the order must match the members of ZQMtrInterface. Entries with the same
// signature, such as SetResponseText and SetCommandText, could be swapped without a compile error.
constexpr ZQMtrInterface kMtrInterface = {
    GetResponseBinary, SetCommandBinary, GetResponseText, SetResponseText, GetCommandText, SetCommandText,
    GetLongs,          SetLongs,         Send,            SendBinary,      Enter,          Exit,
};

}  // namespace

// Works without an open device. The table has static storage, so callers may keep the pointer
// while the library stays loaded and must not free it.
extern "C" ZQ_API const ZQMtrInterface* ZQQHVMTRI(void) { return &kMtrInterface; }
