// A controller for the tests of the manager: records every method it is
// given and answers methods with the event records the test scripts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "managers/shell/controller_interface.h"

namespace kvmgr::testing {

class TestController : public ControllerInterface {
public:
    using Record = std::vector<uint8_t>;

    bool startThreads(ManagerThreads&) override { return true; }
    void shutdown() override {
        std::lock_guard<std::mutex> guard(lock_);
        shutdownCalls++;
    }
    void postMethod(const void* record, size_t length) override {
        const auto* bytes = static_cast<const uint8_t*>(record);
        std::vector<Record> replies;
        {
            std::lock_guard<std::mutex> guard(lock_);
            methods_.emplace_back(bytes, bytes + length);
            auto it = replies_.find(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
            if (it != replies_.end()) replies = it->second;
        }
        changed_.notify_all();
        for (Record& r : replies) sendEvent(r.data(), r.size());
    }

    // Answers every later method id with these event records, in order.
    void reply(uint16_t methodId, std::vector<Record> events) {
        std::lock_guard<std::mutex> guard(lock_);
        replies_[methodId] = std::move(events);
    }

    std::vector<Record> methods() const {
        std::lock_guard<std::mutex> guard(lock_);
        return methods_;
    }
    std::vector<int> methodIds() const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<int> ids;
        for (const Record& r : methods_) ids.push_back(r[0] | (r[1] << 8));
        return ids;
    }
    // Waits until count methods arrived; false after the time-out.
    bool waitForMethods(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return methods_.size() >= count; });
    }

    int shutdownCalls = 0;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Record> methods_;
    std::map<uint16_t, std::vector<Record>> replies_;
};

// An event record of id with its write size, the rest zero.
inline std::vector<uint8_t> eventRecord(uint16_t id, size_t size) {
    std::vector<uint8_t> r(size, 0);
    r[0] = static_cast<uint8_t>(id);
    r[1] = static_cast<uint8_t>(id >> 8);
    return r;
}

}  // namespace kvmgr::testing
