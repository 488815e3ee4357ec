// Turning the manager's events into properties and callbacks, one event at a
// time on the event thread.
#include <cstring>

#include "interface/callbacks.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/zqocxctl.h"

using zq::PropertyId;
using namespace zqlink;

namespace {

// The ids the dispatch table has a row for; every other id is the machine
// dying.
constexpr bool isDispatchedEvent(int id) {
    return (id >= E_POWERINGUP && id <= E_DISCONNECTED) || id == 34 || id == 35 || id == E_MTRRESPONSEBINARY ||
           id == E_NVMREADCOMPLETE;
}

}  // namespace

void CZqocxCtrl::HandleEvent(int eventId, const uint8_t* record) {
    (void)record;
    switch (eventId) {
        case E_POWERINGUP:
            comms_.Trace("CZqocxCtrl::ProcessEvents E_POWERINGUP");
            prandek::FirePoweringUp();
            return;
        case E_POWEREDUP:
            comms_.Trace("CZqocxCtrl::ProcessEvents E_POWEREDUP");
            prandek::FirePoweredUp();
            return;
        case E_POWEREDDOWN:
            comms_.Trace("CZqocxCtrl::ProcessEvents E_POWEREDDOWN");
            comms_.SetOwnerProcessId(0);
            prandek::FirePoweredDown();
            return;
        default:
            if (!isDispatchedEvent(eventId)) {
                HandleUnknownEvent(eventId);
                return;
            }
            // \todo the remaining rows of the dispatch table.
            return;
    }
}
