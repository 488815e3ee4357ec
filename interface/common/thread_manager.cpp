#include "interface/common/thread_manager.h"

#include "platform/debug_output.h"

namespace {

// The registry's debug texts show a handle as a 32-bit number.
unsigned handleNumber(uint64_t id) { return static_cast<unsigned>(id); }

}  // namespace

ThreadManager::ThreadManager() : shutdownEvent_(platform::createEvent(true, false)) {}

ThreadManager::~ThreadManager() = default;

platform::Handle ThreadManager::CreateThread(std::string name, std::function<uint32_t()> body,
                                             platform::ThreadPriority priority, uint32_t* threadId) {
    platform::Handle thread = platform::createThread(std::move(name), std::move(body), priority, threadId);
    Entry entry;
    entry.id = platform::objectId(thread);
    entry.handle = thread.duplicate();
    threads_.push_back(std::move(entry));
    platform::debugPrintf("ThreadMgr: Creating thread #%d hdl=0x%x\n", static_cast<int>(threads_.size()),
                          handleNumber(threads_.back().id));
    return thread;
}

bool ThreadManager::Register(const platform::Handle& thread) {
    const uint64_t id = platform::objectId(thread);
    for (const Entry& entry : threads_)
        if (entry.id == id) return true;
    Entry entry;
    entry.id = id;
    entry.handle = thread.duplicate();
    threads_.push_back(std::move(entry));
    platform::debugPrintf("ThreadMgr: Registering thread #%d hdl=0x%x\n", static_cast<int>(threads_.size()),
                          handleNumber(id));
    return true;
}

bool ThreadManager::unRegister(const platform::Handle& thread) {
    const uint64_t id = platform::objectId(thread);
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->id == id) {
            threads_.erase(it);
            return true;
        }
    }
    return false;
}

void ThreadManager::WaitAll(uint32_t timeoutMs) {
    platform::debugPrintf("ThreadMgr: Waiting for %d threads to exit\n", static_cast<int>(threads_.size()));
    int number = 0;
    for (Entry& entry : threads_) {
        ++number;
        platform::debugPrintf("ThreadMgr: Waiting thread #%d hdl=0x%x\n", number, handleNumber(entry.id));
        if (!entry.handle) continue;
        const uint32_t result = platform::waitOne(entry.handle, timeoutMs);
        if (result != platform::kWaitFailed && result != platform::kWaitTimeout) entry.handle.close();
    }
}

void ThreadManager::BroadcastShutdown() { platform::setEvent(shutdownEvent_); }
