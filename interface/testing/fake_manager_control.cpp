#include "interface/testing/fake_manager_control.h"

#include <cstring>

namespace fakemgr {

Control& control() {
    static Control instance;
    return instance;
}

void Control::reset() {
    std::lock_guard<std::mutex> guard(lock);
    initResult = 0;
    createLink = true;
    readMethods = true;
    replies.clear();
    initCalls = 0;
    shutdownCalls = 0;
    initWriteFolder.clear();
    initConfigFolder.clear();
    methods.clear();
    threadsAtShutdown.clear();
}

bool Control::postEvent(const Record& record) {
    std::function<bool(const Record&)> post;
    {
        std::lock_guard<std::mutex> guard(lock);
        post = poster;
    }
    return post && post(record);
}

void Control::setReadMethods(bool read) {
    std::function<void()> resume;
    {
        std::lock_guard<std::mutex> guard(lock);
        readMethods = read;
        resume = resumeReading;
    }
    if (read && resume) resume();
}

bool Control::waitForMethods(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] { return methods.size() >= count; });
}

std::vector<Record> Control::takeMethods() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Record> taken;
    taken.swap(methods);
    return taken;
}

Record eventRecord(uint32_t id, size_t size) {
    Record record(size < sizeof id ? sizeof id : size, 0);
    std::memcpy(record.data(), &id, sizeof id);
    return record;
}

}  // namespace fakemgr
