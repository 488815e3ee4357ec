#include "managers/shell/controller_resources.h"

#include <array>
#include <optional>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/inter_thread_semaphores.h"

namespace kvmgr {

namespace {

// What wakes each worker besides the shutdown event; none for the threads
// that wait on something else (the USB transport, the print endpoint).
constexpr std::array<std::optional<InterThreadSem>, 9> kWorkerWakes = {
    InterThreadSem::Sem1TrackCommandAvail,
    std::nullopt,
    InterThreadSem::Sem1FrontRawImageAvail,
    InterThreadSem::Sem1RearRawImageAvail,
    InterThreadSem::Sem1OcrRawAvail,
    InterThreadSem::Sem1RawMicrDblDocAvail,
    InterThreadSem::Sem1MicrRawAvail,
    InterThreadSem::Sem1DoubleDocRawAvail,
    std::nullopt,
};

}  // namespace

struct ControllerResources::Impl {
    InterThreadSemaphores semaphores;
    CBufQueMgr queues;
};

ControllerResources::ControllerResources() : impl_(std::make_unique<Impl>()) {}
ControllerResources::~ControllerResources() = default;

bool ControllerResources::create(WCTrace* trace) {
    impl_->queues.setTrace(trace);
    return impl_->semaphores.create();
}

const platform::Handle* ControllerResources::workerWake(int row) const {
    if (row < 0 || row >= static_cast<int>(kWorkerWakes.size()) || !kWorkerWakes[row]) return nullptr;
    return &impl_->semaphores.get(*kWorkerWakes[row]);
}

CBufQueMgr& ControllerResources::queues() { return impl_->queues; }
const InterThreadSemaphores& ControllerResources::semaphores() const { return impl_->semaphores; }

void ControllerResources::shutdownQueues() { impl_->queues.shutdownBufQues(); }

void ControllerResources::closeSemaphores() { impl_->semaphores.close(); }

}  // namespace kvmgr
