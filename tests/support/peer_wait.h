// How one side of a two-thread ring test waits for the other side to move
// the ring: a short spin, then a short sleep. A sleep lets the other side run
// even when a busy program shares the processor; a yield there would hand a
// whole time slice to the busy program at every full or empty ring.
#pragma once

#include <chrono>
#include <thread>

namespace zqtest {

class PeerWait {
public:
    // The ring did not move this time.
    void operator()() {
        if (++misses_ < kSpins) return;
        misses_ = 0;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // The ring moved.
    void progressed() { misses_ = 0; }

private:
    static constexpr int kSpins = 1000;
    int misses_ = 0;
};

}  // namespace zqtest
