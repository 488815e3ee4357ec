#include "managers/shell/controller_factory.h"

#include <mutex>

namespace kvmgr {
namespace {

std::mutex factoryLock;
ControllerFactory& installed() {
    static ControllerFactory factory;
    return factory;
}

}  // namespace

ControllerFactory setControllerFactory(ControllerFactory factory) {
    std::lock_guard<std::mutex> guard(factoryLock);
    ControllerFactory previous = std::move(installed());
    installed() = std::move(factory);
    return previous;
}

std::unique_ptr<ControllerInterface> makeController() {
    ControllerFactory factory;
    {
        std::lock_guard<std::mutex> guard(factoryLock);
        factory = installed();
    }
    std::unique_ptr<ControllerInterface> controller = factory ? factory() : nullptr;
    if (!controller) controller = std::make_unique<DeferredController>();
    return controller;
}

}  // namespace kvmgr
