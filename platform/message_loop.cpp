#include "platform/message_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

using Clock = std::chrono::steady_clock;

class MessageQueue {
public:
    static std::shared_ptr<MessageQueue> current() {
        thread_local std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
        return queue;
    }

    void add(MessageWindow* window) {
        std::lock_guard<std::mutex> guard(lock_);
        windows_[window->id_] = window;
    }

    void remove(uint64_t window) {
        std::lock_guard<std::mutex> guard(lock_);
        windows_.erase(window);
        for (auto it = timers_.begin(); it != timers_.end();)
            it = it->first.first == window ? timers_.erase(it) : std::next(it);
    }

    void post(const Message& message) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            posted_.push_back(message);
        }
        changed_.notify_all();
    }

    void setTimer(uint64_t window, uint32_t timerId, uint32_t intervalMs) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto interval = std::chrono::milliseconds(intervalMs);
            timers_[{window, timerId}] = Timer{interval, Clock::now() + interval};
        }
        changed_.notify_all();
    }

    bool killTimer(uint64_t window, uint32_t timerId) {
        std::lock_guard<std::mutex> guard(lock_);
        return timers_.erase({window, timerId}) != 0;
    }

    // Next posted message, else the earliest timer that is due; waits until
    // the deadline for either.
    bool next(Message& message, Clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            if (!posted_.empty()) {
                message = posted_.front();
                posted_.pop_front();
                return true;
            }
            const auto now = Clock::now();
            auto earliest = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (earliest == timers_.end() || it->second.due < earliest->second.due) earliest = it;
            if (earliest != timers_.end() && earliest->second.due <= now) {
                earliest->second.due = now + earliest->second.interval;
                message = Message{earliest->first.first, kWmTimer, earliest->first.second, 0};
                return true;
            }
            if (now >= deadline) return false;
            auto until = deadline;
            if (earliest != timers_.end() && earliest->second.due < until) until = earliest->second.due;
            changed_.wait_until(guard, until);
        }
    }

    intptr_t dispatch(const Message& message) {
        MessageWindow::Procedure* procedure = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto it = windows_.find(message.window);
            if (it == windows_.end()) return 0;
            procedure = &it->second->procedure_;
        }
        // Windows are destroyed on their own thread, which is the one running
        // this: the procedure stays alive for the call.
        return (*procedure)(message.id, message.wParam, message.lParam);
    }

    std::thread::id owner() const { return owner_; }

private:
    struct Timer {
        std::chrono::milliseconds interval;
        Clock::time_point due;
    };

    const std::thread::id owner_ = std::this_thread::get_id();
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Message> posted_;
    std::map<uint64_t, MessageWindow*> windows_;
    std::map<std::pair<uint64_t, uint32_t>, Timer> timers_;
};

namespace {
std::atomic<uint64_t> nextWindowId{1};
}  // namespace

MessageWindow::MessageWindow(std::string name, const MessageWindow* parent, Procedure procedure)
    : queue_(MessageQueue::current()),
      id_(nextWindowId++),
      name_(std::move(name)),
      parent_(parent),
      procedure_(std::move(procedure)) {
    queue_->add(this);
}

MessageWindow::~MessageWindow() { queue_->remove(id_); }

bool MessageWindow::post(uint32_t id, uintptr_t wParam, intptr_t lParam) const {
    queue_->post(Message{id_, id, wParam, lParam});
    return true;
}

void MessageWindow::setTimer(uint32_t timerId, uint32_t intervalMs) const { queue_->setTimer(id_, timerId, intervalMs); }

bool MessageWindow::killTimer(uint32_t timerId) const { return queue_->killTimer(id_, timerId); }

bool MessageWindow::onOwnThread() const { return queue_->owner() == std::this_thread::get_id(); }

bool getMessage(Message& message, uint32_t timeoutMs) {
    message = Message{};
    if (!MessageQueue::current()->next(message, Clock::now() + std::chrono::milliseconds(timeoutMs))) {
        message = Message{};
        return false;
    }
    return message.id != kWmQuit;
}

bool peekMessage(Message& message) { return MessageQueue::current()->next(message, Clock::now()); }

intptr_t dispatchMessage(const Message& message) {
    if (message.window == 0) return 0;
    return MessageQueue::current()->dispatch(message);
}

void postQuitMessage() { MessageQueue::current()->post(Message{0, kWmQuit, 0, 0}); }

}  // namespace platform
