// Where the manager gets its track controller from. The manager asks for one
// controller at start-up; without an installed factory it gets the
// DeferredController. Test programs install their own controller here before
// they open a device, as the manager library meets them only through this
// small shared library.
#pragma once

#include <functional>
#include <memory>

#include "managers/shell/controller_interface.h"

#define KVMGR_HOOK_API __attribute__((visibility("default")))

namespace kvmgr {

using ControllerFactory = std::function<std::unique_ptr<ControllerInterface>()>;

// Installs factory for every later start-up; an empty one restores the
// default. Returns the previous factory.
KVMGR_HOOK_API ControllerFactory setControllerFactory(ControllerFactory factory);
KVMGR_HOOK_API std::unique_ptr<ControllerInterface> makeController();

}  // namespace kvmgr
