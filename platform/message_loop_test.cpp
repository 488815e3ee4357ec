#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using platform::Message;
using platform::MessageWindow;

TEST(MessageLoop, PostedMessagesComeFirstAndInOrderFromAnyThread) {
    std::vector<uint32_t> seen;
    MessageWindow window("w", nullptr, [&](uint32_t id, uintptr_t, intptr_t) {
        seen.push_back(id);
        return intptr_t{0};
    });
    window.setTimer(1, 0);
    std::thread other([&] {
        window.post(3025);
        window.post(3026);
    });
    other.join();
    Message m;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(platform::getMessage(m, 1000));
        platform::dispatchMessage(m);
    }
    // The timer was due before the posts arrived, but waits for them.
    EXPECT_EQ(seen, (std::vector<uint32_t>{3025, 3026, platform::kWmTimer}));
    EXPECT_TRUE(window.killTimer(1));
    EXPECT_FALSE(window.killTimer(1));
    EXPECT_FALSE(platform::getMessage(m, 10));
    EXPECT_EQ(m.id, 0u);
}

TEST(MessageLoop, SettingARunningTimerRestartsItAndQuitEndsThePump) {
    MessageWindow window("w", nullptr, [](uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; });
    window.setTimer(2, 60000);
    window.setTimer(2, 5);
    Message m;
    ASSERT_TRUE(platform::getMessage(m, 2000));
    EXPECT_EQ(m.id, platform::kWmTimer);
    EXPECT_EQ(m.wParam, 2u);
    window.killTimer(2);
    platform::postQuitMessage();
    EXPECT_FALSE(platform::getMessage(m, 1000));
    EXPECT_EQ(m.id, platform::kWmQuit);
}

TEST(MessageLoop, MessagesOfADestroyedWindowAreDropped) {
    int calls = 0;
    auto window = std::make_unique<MessageWindow>("w", nullptr, [&](uint32_t, uintptr_t, intptr_t) {
        ++calls;
        return intptr_t{0};
    });
    window->post(2025);
    window.reset();
    Message m;
    ASSERT_TRUE(platform::getMessage(m, 100));
    EXPECT_EQ(platform::dispatchMessage(m), 0);
    EXPECT_EQ(calls, 0);
}

}  // namespace
