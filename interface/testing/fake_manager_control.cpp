/*
 * Holds the one script-and-record object shared by the tests and the fake manager. A test resets
 * it, fills in replies and opens the device; the manager's reader thread then looks up replies by
 * method id, appends what it read and notifies `changed`, which wakes waitForMethods. One mutex
 * guards all of it, and the callbacks the manager installs are copied under that mutex but called
 * outside it. The C functions at the end work on the same object.
 */
#include "interface/testing/fake_manager_control.h"

#include <cstring>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"

namespace fakemgr {

Control& control() {
    static Control instance;
    return instance;
}

// Leaves poster and resumeReading alone, as they belong to the running manager, which sets and
// clears them itself.
void Control::reset() {
    std::lock_guard<std::mutex> guard(lock);
    initResult = 0;
    createLink = true;
    readMethods = true;
    replies.clear();
    replySequence.clear();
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
        // Called on a copy after unlocking: the writer may wait for ring room, and the reader
        // thread needs this lock to record methods.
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

// Counts the records held now, not those ever seen. After takeMethods has removed three, a wait
// for one needs a new method to arrive.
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
    // The id has to fit, so a size of 2 still gives a record of 4 bytes.
    Record record(size < sizeof id ? sizeof id : size, 0);
    std::memcpy(record.data(), &id, sizeof id);
    return record;
}

void scriptTwoDocumentSession() {
    using namespace zqlink;
    Control& c = control();
    // Must come before the guard below, because reset() takes the same non-recursive lock.
    c.reset();

    EventPoweredUp poweredUp{};
    poweredUp.id = E_POWEREDUP;
    poweredUp.numPockets = 2;
    poweredUp.devicesFitted = kDevicesFittedImageCapable;

    auto readComplete = [](uint16_t doc) {
        EventDocReadComplete r{};
        r.id = E_DOCREADCOMPLETE;
        r.docId = doc;
        setText(r.read.reader[0].codeLine, "<" + std::to_string(doc) + ">");
        return recordOf(r);
    };
    auto images = [](uint16_t doc) {
        EventDocImageComplete r{};
        r.id = E_DOCIMAGECOMPLETE;
        r.docId = doc;
        return recordOf(r);
    };
    auto complete = [](int32_t din) {
        EventProcessDocComplete r{};
        r.id = E_PROCESSDOCCOMPLETE;
        r.appDocDin = din;
        r.stkPocket = 1;
        return recordOf(r);
    };

    std::lock_guard<std::mutex> guard(c.lock);
    c.replies[M_POWERUP] = {eventRecord(E_POWERINGUP), recordOf(poweredUp)};
    c.replies[M_READYTOPROCESS] = {eventRecord(E_READYING), eventRecord(E_READYTOPROCESS)};
    c.replies[M_STARTFLOW] = {readComplete(1)};
    // The first M_PROCESSDOC brings image and completion of document 1 with DIN 101, the second
    // those of document 2 with DIN 102. Document 2 itself is announced by the first
    // M_DOCCOMPLETEACK.
    c.replySequence[M_PROCESSDOC] = {{images(1), complete(101)}, {images(2), complete(102)}};
    c.replySequence[M_DOCCOMPLETEACK] = {{readComplete(2)}, {}};
    c.replies[M_STOPFLOW] = {eventRecord(E_FLOWSTOPPED)};
    c.replies[M_IDLE] = {eventRecord(E_IDLE)};
    c.replies[M_POWERDOWN] = {eventRecord(E_POWEREDDOWN)};
}

}  // namespace fakemgr

extern "C" void fakemgr_script_two_document_session(void) { fakemgr::scriptTwoDocumentSession(); }

// With a capacity of 2 and five recorded methods it fills two ids and returns 5, so a caller can
// tell that some were left out.
extern "C" int fakemgr_recorded_method_ids(int* ids, int capacity) {
    fakemgr::Control& c = fakemgr::control();
    std::lock_guard<std::mutex> guard(c.lock);
    for (int i = 0; i < capacity && i < static_cast<int>(c.methods.size()); ++i)
        ids[i] = zqlink::recordId(c.methods[static_cast<size_t>(i)].data());
    return static_cast<int>(c.methods.size());
}

extern "C" int fakemgr_wait_for_methods(int count, int timeoutMs) {
    return fakemgr::control().waitForMethods(static_cast<size_t>(count), std::chrono::milliseconds(timeoutMs)) ? 1
                                                                                                                 : 0;
}
