// Script and record of the fake device manager used by Prandek's tests. The
// state lives in its own shared library, so it survives the manager library
// being loaded and unloaded by each open and close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fakemgr {

using Record = std::vector<uint8_t>;

struct Control {
    std::mutex lock;
    std::condition_variable changed;

    // Script.
    int initResult = 0;         // what manager_init returns (before creating anything)
    bool createLink = true;     // false: start without the application link
    bool readMethods = true;    // false: leave methods in the ring
    std::map<int, std::vector<Record>> replies;  // events written when a method arrives
    // Replies for one arrival each, taken in order before `replies` is used.
    std::map<int, std::deque<std::vector<Record>>> replySequence;

    // Record.
    int initCalls = 0;
    int shutdownCalls = 0;
    std::string initWriteFolder;
    std::string initConfigFolder;
    std::vector<Record> methods;
    // Threads of the process with these names that still ran when
    // manager_shutdown was called.
    std::vector<std::string> threadsAtShutdown;

    // Set by the running manager: writes one event record into the event
    // ring; false when no manager runs or the ring stayed full.
    std::function<bool(const Record&)> poster;
    std::function<void()> resumeReading;

    void reset();
    bool postEvent(const Record& record);
    void setReadMethods(bool read);
    // Waits until at least count methods were recorded.
    bool waitForMethods(size_t count, std::chrono::milliseconds timeout);
    std::vector<Record> takeMethods();
};

Control& control();

// An event record of the given id and size, id first, the rest zero.
Record eventRecord(uint32_t id, size_t size = 4);

// A record of type T (a packed event record of the link) as bytes.
template <typename T>
Record recordOf(const T& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return Record(bytes, bytes + sizeof record);
}

// Scripts the two-document session that the session tests run: power up,
// ready, flow with two documents (each answered by its image and completion
// events), flow stop, idle, power down. Document n has document id n, DIN
// 100 + n and the code line "<n>".
void scriptTwoDocumentSession();

}  // namespace fakemgr

// The same for tests written in C.
extern "C" {
void fakemgr_script_two_document_session(void);
// Copies the ids of the methods recorded so far (at most capacity) and
// returns how many were recorded.
int fakemgr_recorded_method_ids(int* ids, int capacity);
// 1 once at least count methods were recorded, 0 after timeoutMs.
int fakemgr_wait_for_methods(int count, int timeoutMs);
}

namespace fakemgr {

}  // namespace fakemgr
