// Windows-like message loops: every thread that creates a window gets one
// message queue; any thread may post to a window, and the messages are
// delivered on the thread that created it, when that thread pumps.
//
// What the queue promises:
// - posted messages come out in the order they were posted;
// - a timer's message (kWmTimer, the timer id in wParam) is delivered only
//   when no posted message waits, at most once per expiry; setting a running
//   timer restarts it with the new interval;
// - kWmQuit (posted with postQuitMessage or postQuit) ends a pump: getMessage
//   answers false for it;
// - a window destroyed while messages for it wait drops them unanswered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmTimer = 0x0113;

struct Message {
    uint64_t window = 0;  // 0 for a thread message (kWmQuit)
    uint32_t id = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

class MessageQueue;

// A window without pixels: an id, a procedure and the thread it belongs to.
class MessageWindow {
public:
    using Procedure = std::function<intptr_t(uint32_t id, uintptr_t wParam, intptr_t lParam)>;

    // Creates the window on the calling thread (and that thread's queue when it
    // has none yet). The parent is remembered only.
    MessageWindow(std::string name, const MessageWindow* parent, Procedure procedure);
    ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // From any thread; false when the window's thread has ended its queue.
    bool post(uint32_t id, uintptr_t wParam = 0, intptr_t lParam = 0) const;
    // From any thread.
    void setTimer(uint32_t timerId, uint32_t intervalMs) const;
    bool killTimer(uint32_t timerId) const;

    uint64_t id() const { return id_; }
    const std::string& name() const { return name_; }
    const MessageWindow* parent() const { return parent_; }
    // True when called on the window's own thread.
    bool onOwnThread() const;

private:
    friend class MessageQueue;
    std::shared_ptr<MessageQueue> queue_;
    uint64_t id_;
    std::string name_;
    const MessageWindow* parent_;
    Procedure procedure_;
};

// The calling thread's queue: waits up to timeoutMs for the next message.
// Answers false for kWmQuit and on time-out (then message.id is 0).
bool getMessage(Message& message, uint32_t timeoutMs);
// The next message if one is due now, without waiting.
bool peekMessage(Message& message);
// Runs the window procedure of the message's window on the calling thread;
// 0 when the window is gone.
intptr_t dispatchMessage(const Message& message);
// Posts kWmQuit to the calling thread's queue.
void postQuitMessage();

}  // namespace platform
