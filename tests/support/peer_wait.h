// How one side of a two-thread ring test waits for the other side to move
// the ring, and notices a ring that stopped moving: a short spin, then a
// short sleep. A sleep lets the other side run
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
    void progressed() {
        misses_ = 0;
        lastMove_ = Clock::now();
    }
    // Whether the ring has stood still for longer than limit since this side
    // last saw it move (or, before that, since the wait was made).
    bool stalledFor(std::chrono::steady_clock::duration limit) const { return Clock::now() - lastMove_ > limit; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int kSpins = 1000;
    int misses_ = 0;
    Clock::time_point lastMove_ = Clock::now();
};

}  // namespace zqtest
