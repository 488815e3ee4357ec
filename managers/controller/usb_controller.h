// The manager's track controller: CWController behind the shell's
// ControllerInterface, with the track-command thread's context over the USB
// transport and the state machine's view of the transport's attachment.
#pragma once

#include <memory>

#include "managers/shell/controller_interface.h"

namespace kvmgr {

// The controller a start-up gets when no test installed its own.
std::unique_ptr<ControllerInterface> makeUsbController();

}  // namespace kvmgr
