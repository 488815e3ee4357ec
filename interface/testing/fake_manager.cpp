// A device manager for Prandek's tests: creates the application link as the
// USB manager does, records every method it reads and writes the events the
// test scripts. Exports manager_init and manager_shutdown like a real one.
#include <dirent.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"
#include "interface/link/link_records.h"
#include "interface/link/link_ring.h"
#include "interface/testing/fake_manager_control.h"
#include "platform/kernel_objects.h"
#include "platform/threads.h"
#include "platform/timing.h"

using namespace zqlink;

namespace {

// Bounds how long a writer waits on a full event ring. Scripted replies are written on the reader
// thread, which manager_shutdown joins, so an endless wait here would hang the shutdown.
constexpr uint32_t kEventRoomWaitMs = 2000;

// Everything one manager_init creates, reached through `manager`. The thread and the two callbacks
// keep a raw pointer to it, so it has to stay at one address until the reader has ended.
struct Manager {
    platform::Handle guard;
    platform::Handle linkMapping;
    platform::MappedView linkView;
    platform::Handle statusMapping;
    platform::MappedView statusView;
    platform::Handle trackOut;
    platform::Handle trackIn;
    platform::Handle stop;
    platform::Handle reader;
    std::mutex eventLock;

    ZqLinkBlock* link() { return static_cast<ZqLinkBlock*>(linkView.data()); }

    // Runs on the reader thread for scripted replies and on a test's thread through the poster.
    // The lock covers the wait as well as the write, so a second writer cannot take the room the
    // first one waited for. Returns false after about two seconds of a full ring or when the ring
    // refuses the record.
    bool writeEvent(const fakemgr::Record& record) {
        std::lock_guard<std::mutex> lock(eventLock);
        LinkRing ring = LinkRing::events(link());
        for (uint32_t waited = 0; ring.full(); waited += kEventRingFullPollMs) {
            if (waited >= kEventRoomWaitMs) return false;
            platform::sleepMs(kEventRingFullPollMs);
        }
        if (!ring.tryWrite(record.data(), record.size())) return false;
        platform::setEvent(trackIn);
        return true;
    }

    // Drains the method ring one record at a time. The flag is looked at again before each record,
    // so a test that pauses reading stops it between two methods, with the rest left in the ring.
    void readMethods() {
        LinkRing ring = LinkRing::methods(link());
        for (;;) {
            {
                std::lock_guard<std::mutex> guardLock(fakemgr::control().lock);
                if (!fakemgr::control().readMethods) return;
            }
            const uint8_t* slot = ring.consumerSlot();
            if (!slot) return;
            const int id = recordId(slot);
            const size_t size = isMethodId(id) ? methodRecordSize(id) : kIdOnlyRecordSize;
            // Copied out before release(), because the application may write a new method into the
            // slot once it is released.
            fakemgr::Record method(slot, slot + size);
            ring.release();
            std::vector<fakemgr::Record> replies;
            {
                fakemgr::Control& c = fakemgr::control();
                std::lock_guard<std::mutex> guardLock(c.lock);
                c.methods.push_back(method);
                // A sequence entry is used up even when it is empty. With {{readComplete(2)}, {}}
                // the first arrival writes one event, the second writes none, and a third falls
                // back to `replies`.
                auto sequence = c.replySequence.find(id);
                if (sequence != c.replySequence.end() && !sequence->second.empty()) {
                    replies = std::move(sequence->second.front());
                    sequence->second.pop_front();
                } else if (auto it = c.replies.find(id); it != c.replies.end()) {
                    replies = it->second;
                }
                c.changed.notify_all();
            }
            // Written after the control lock is dropped, since a full ring can hold writeEvent for
            // two seconds and tests need that lock meanwhile.
            for (const fakemgr::Record& reply : replies) writeEvent(reply);
        }
    }

    uint32_t run() {
        const platform::Handle* waits[] = {&stop, &trackOut};
        for (;;) {
            const uint32_t result = platform::waitAny(waits, 100);
            if (result == platform::kWaitObject0) return 0;
            readMethods();  // on a signal, and now and then in case reading was resumed
        }
    }
};

std::unique_ptr<Manager> manager;

// Lists one name per matching thread, so duplicates stay. A thread that ends between readdir and
// the open leaves the name empty, which matches nothing.
std::vector<std::string> namedThreads() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return names;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "GetAppMsg" || name == "LogManager") names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

// A thread's handle is signalled as the last thing the thread does; the
// kernel drops its task entry a moment later. A thread that really still
// runs is still listed after that moment has long passed.
constexpr int kThreadLeaveChecks = 100;
// 100 checks of 10 ms give a leaving thread about one second.
constexpr uint32_t kThreadLeaveCheckMs = 10;

std::vector<std::string> libraryThreadsStillThere() {
    std::vector<std::string> names = namedThreads();
    for (int i = 0; i < kThreadLeaveChecks && !names.empty(); ++i) {
        platform::sleepMs(kThreadLeaveCheckMs);
        names = namedThreads();
    }
    return names;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int manager_init(const char* trkBaseWrite,
                                                                   const char* trkBaseConfig, void*, int, int) {
    fakemgr::Control& c = fakemgr::control();
    bool createLink = true;
    {
        std::lock_guard<std::mutex> lock(c.lock);
        ++c.initCalls;
        c.initWriteFolder = trkBaseWrite ? trkBaseWrite : "";
        c.initConfigFolder = trkBaseConfig ? trkBaseConfig : "";
        // The call and its folders are already recorded here, so a test can check them for a
        // scripted failure too.
        if (c.initResult != 0) return c.initResult;
        createLink = c.createLink;
    }

    platform::CreateInfo info;
    auto m = std::make_unique<Manager>();
    m->guard = platform::createEvent(true, false, kUsbManagerGuardName, &info);
    if (info.alreadyExisted) return -1011;

    if (createLink) {
        m->linkMapping = platform::createFileMapping(kZqMemorySize, kZqMemoryName);
        m->linkView = platform::MappedView::map(m->linkMapping);
        m->statusMapping = platform::createFileMapping(kTrkStatusMemorySize, kTrkStatusMemoryName);
        m->statusView = platform::MappedView::map(m->statusMapping);
        const ZqStatusRecord status = usbManagerStatusRecord();
        std::memcpy(m->statusView.data(), &status, sizeof status);
        m->trackOut = platform::createEvent(false, false, kZqTrackOutName);
        m->trackIn = platform::createEvent(false, false, kZqTrackInName);
        // The fake runs inside the test's own process, so this is the id ConnectToTrack passes to
        // openProcess.
        m->link()->managerProcessId = platform::currentProcessId();
        m->stop = platform::createEvent(true, false);
        // Moving the unique_ptr into `manager` below does not move the object, so this pointer
        // stays valid for the thread and the callbacks.
        Manager* self = m.get();
        m->reader = platform::createThread("FakeManager", [self] { return self->run(); });
        std::lock_guard<std::mutex> lock(c.lock);
        c.poster = [self](const fakemgr::Record& record) { return self->writeEvent(record); };
        // Signals the same event the application signals after writing a method, which wakes the
        // reader at once instead of at its next 100 ms timeout.
        c.resumeReading = [self] { platform::setEvent(self->trackOut); };
    }
    manager = std::move(m);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int manager_shutdown() {
    fakemgr::Control& c = fakemgr::control();
    {
        std::lock_guard<std::mutex> lock(c.lock);
        ++c.shutdownCalls;
        // Looked up with the control lock held, so other users of the control object can wait here
        // for about a second.
        c.threadsAtShutdown = libraryThreadsStillThere();
        c.poster = nullptr;
        c.resumeReading = nullptr;
    }
    // The reader exists only when the link was created; without it there is nothing to stop.
    if (manager && manager->reader) {
        platform::setEvent(manager->stop);
        // run() uses the mapped ring and the events, so the thread must have returned before
        // reset() destroys them.
        platform::waitOne(manager->reader, platform::kInfinite);
    }
    manager.reset();
    return 0;
}
